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
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/cluster.sh
. "$here/cluster.sh"
# shellcheck source=bench/measure.sh
. "$here/measure.sh"

build=${1:-build}
runs=${2:-5}
n=${3:-1000000}
prokat=$(realpath "$build/prokat")
gen=$(realpath "${PROKAT_BENCH_GEN:-$build/bench/prokat_bench}")
cluster_find database.sh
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
stop() {
    cluster_stop 2> /dev/null || true
    rm -rf "$work"
}
trap stop EXIT
cluster_init "$work/cluster"
cluster_start ''
psql -qc "CREATE DATABASE prokat"
conninfo="dbname=prokat"

cd "$work"
export LC_ALL=C.UTF-8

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
