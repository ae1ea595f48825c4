#!/usr/bin/env bash
# Whole-process figures of the database mode at N records, each beside
# the same work done by PostgreSQL's own client, psql, run alternately
# against a throwaway cluster that this script starts and removes:
#   listing  the program with the input "2" (connect, read the inventory,
#            list it, end) against psql's COPY (SELECT ...) TO STDOUT
#            (FORMAT binary) of the same rows to /dev/null;
#   import   --import of the data file into the emptied table against
#            psql's \copy of the same rows (text format) into it;
#   export   --export of the inventory against that COPY to /dev/null
#            followed by the data file's durable save done by hand (cat,
#            sync, mv, sync of the folder);
#   rent     the program with "3 1 1" (listing, then one rental) against
#            the program's listing alone: the difference is the UPDATE;
#   memory   the peak resident memory of the listing in the database mode
#            against the file mode's listing of the same data file.
# Each timed run follows the same command run once, untimed (warm); the
# table is emptied and checkpointed before each import, untimed.
# Prints medians and ranges of wall-clock times in milliseconds and the
# median and range of the paired ratios.
#
# Usage: bench/database.sh [build folder] [runs] [N]
# The work folder is made under $PROKAT_BENCH_DIR, else the current
# folder, and must be on a disk, not a tmpfs. The server's programs are
# taken from $PG_BIN, else the newest /usr/lib/postgresql/*/bin. The data
# file is made by $PROKAT_BENCH_GEN when set (another build's
# bench/prokat_bench, for a build without it such as an older release),
# else by the build's own. Run as root, the server runs as
# $PROKAT_BENCH_PGUSER (default nobody), which must be able to reach the
# work folder.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
n=${3:-1000000}
prokat=$(realpath "$build/prokat")
gen=$(realpath "${PROKAT_BENCH_GEN:-$build/bench/prokat_bench}")
pgbin=${PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2> /dev/null | sort -V | tail -1)}
[[ -x $pgbin/initdb ]] || { echo "database.sh: no PostgreSQL server programs (set PG_BIN)" >&2; exit 2; }
work=$(mktemp -d "$(realpath "${PROKAT_BENCH_DIR:-.}")/prokat-db.XXXXXX")
chmod 755 "$work"
case $(stat -f -c %T "$work") in
tmpfs | ramfs)
    echo "database.sh: $work is on a tmpfs, where sync costs nothing; set PROKAT_BENCH_DIR to a folder on a disk" >&2
    rm -rf "$work"
    exit 2
    ;;
esac

# The cluster: its data, its socket and its log in the work folder, no
# TCP port at all.
as_server=()
if ((EUID == 0)); then
    owner=${PROKAT_BENCH_PGUSER:-nobody}
    as_server=(runuser -u "$owner" --)
fi
pgdir=$work/cluster
mkdir "$pgdir"
((EUID == 0)) && chown "$owner" "$pgdir"
stop() {
    "${as_server[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -m fast -w stop > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap stop EXIT
"${as_server[@]}" "$pgbin/initdb" -D "$pgdir/data" -U postgres -E UTF8 --locale=C.UTF-8 -A trust > "$pgdir/initdb.log"
"${as_server[@]}" "$pgbin/pg_ctl" -D "$pgdir/data" -l "$pgdir/log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$pgdir' -p 5432" start > /dev/null
export PGHOST=$pgdir PGPORT=5432 PGUSER=postgres PGDATABASE=postgres
psql -qc "CREATE DATABASE prokat"
conninfo="dbname=prokat"

cd "$work"
export LC_ALL=C.UTF-8

now() { local t=$EPOCHREALTIME; echo "${t/./}"; }  # microseconds, no fork
# "median (min-max)" in ms of microsecond figures on standard input.
stats() { sort -n | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%8.1f ms (%.1f-%.1f)", m / 1000, a[1] / 1000, a[NR] / 1000}'; }
# "median (min-max)" of ratios on standard input.
rstats() { sort -g | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, a[1], a[NR]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }

columns="name, country, year, marka, model, count_rent"
copy_out="COPY (SELECT id, $columns FROM texnika ORDER BY id) TO STDOUT (FORMAT binary)"
sql() { psql -d prokat -qAtc "$1"; }
empty() { sql "TRUNCATE texnika" && sql "CHECKPOINT"; }

listing() { printf '2\n' | "$prokat" --database "$conninfo" > /dev/null; }
listing_base() { psql -d prokat -c "$copy_out" > /dev/null; }
import() { "$prokat" --database "$conninfo" --import texnika.txt > /dev/null; }
import_base() { psql -d prokat -qc "\\copy texnika($columns) FROM 'rows.txt'"; }
export_() { "$prokat" --database "$conninfo" --export out.txt --force > /dev/null; }
export_base() {
    psql -d prokat -c "$copy_out" > /dev/null
    cat texnika.txt > out.new && sync out.new && mv out.new out.txt && sync .
}
rent() { printf '3 1 1\n' | "$prokat" --database "$conninfo" > /dev/null; }
time_it() {
    local t0 t1
    t0=$(now)
    "$@"
    t1=$(now)
    echo $((t1 - t0))
}

# Runs a program command and its baseline in alternating order and prints
# one line; prep, when given, runs untimed before every timed run (and
# then no untimed warm run is made).
pair() {
    local what=$1 prog=$2 base=$3 prep=${4:-} p b i
    local ps=() bs=() rs=()
    for ((i = 0; i < runs; ++i)); do
        for side in $(((i % 2)) && echo "prog base" || echo "base prog"); do
            local cmd=$prog
            [[ $side == base ]] && cmd=$base
            if [[ -n $prep ]]; then $prep; else $cmd; fi
            if [[ $side == prog ]]; then p=$(time_it $cmd); else b=$(time_it $cmd); fi
        done
        ps+=("$p") bs+=("$b") rs+=("$(ratio "$p" "$b")")
    done
    printf '%-8s program %s   baseline %s   ratio %s\n' "$what" \
        "$(printf '%s\n' "${ps[@]}" | stats)" "$(printf '%s\n' "${bs[@]}" | stats)" \
        "$(printf '%s\n' "${rs[@]}" | rstats)"
}

# The data, the tables (made by the program's first start) and the same
# rows as psql's text format.
"$gen" --write-data "$n"
"$prokat" --database "$conninfo" < /dev/null > /dev/null
import
sql "COPY (SELECT $columns FROM texnika ORDER BY id) TO STDOUT" > rows.txt
sync

echo "records $n, data file $(stat -c %s texnika.txt) bytes, $runs runs, $(nproc) cores, $(uname -r), $("$pgbin/postgres" --version), $(date -u '+%F %H:%M') UTC"
pair import import import_base empty
sql "VACUUM ANALYZE texnika"
pair listing listing listing_base
pair export export_ export_base
cmp -s texnika.txt out.txt || { echo "database.sh: the export differs from the data file" >&2; exit 1; }
pair rent rent listing
db=$(printf '2\n' | /usr/bin/time -f %M "$prokat" --database "$conninfo" 2>&1 > /dev/null | tail -1)
file=$(printf '2\n' | /usr/bin/time -f %M "$prokat" 2>&1 > /dev/null | tail -1)
echo "memory   listing peak RSS: database $db KiB, file $file KiB, difference $((db - file)) KiB = $(ratio "$(((db - file) * 1024))" "$n") bytes a record (goal: at most 8)"
