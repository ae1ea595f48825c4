#!/usr/bin/env bash
# A rental's time in the database mode over a link with a delay each way
# (default 25 ms, so a round trip of 50 ms), for this build and, when
# given, an older one, beside psql's UPDATE over the same link.
#
# The link: bench/netns.sh's three network namespaces, a client's, a
# server's and the network's, wirefilter delaying every frame by MS ms in
# each direction. PostgreSQL (initdb in the work folder, run as
# $PROKAT_BENCH_PGUSER, default nobody) runs in the server's namespace
# and listens on its address there, taking every role of the link's
# subnet without a password; the clients run in the client's namespace.
# Everything is stopped and removed at the end.
#
# Timed there, alternately (the order turned each round), each run after
# one untimed run of the same command:
#   rent     printf '3 1 1\n' | prokat --database ... (listing, rental),
#            start to end of the whole process;
#   list     printf '2\n' | prokat --database ...: the rental's own cost
#            is rent - list;
#   UPDATE   psql -c "UPDATE texnika SET count_rent = count_rent + 1
#            WHERE id = 1", psql -c 'SELECT 1', and psql -c '\q' (it
#            connects and sends no statement) for the connection's own
#            cost: the UPDATE's own is UPDATE - \q, and UPDATE - SELECT 1
#            what it costs beyond a statement's round trip;
#   pty      the program at a pseudo-terminal (bench/pty_rentals.py):
#            Enter after "3" to the prompt for the record's number (the
#            listing), and Enter after the quantity to the menu drawn
#            again (the rental's change).
# Prints medians and ranges (min-max) in milliseconds.
#
# Usage: bench/delayed_rental.sh [build folder] [older build folder] [runs] [N] [MS]
# N records (default 1000) in each program's database, made by its own
# --import; an older release refuses the newer tables, so it has its
# own. Run as root; needs ip, vde_switch and wirefilter (Debian:
# vde-switch, vde-wirefilter) and python3. The work folder is made under
# $PROKAT_BENCH_DIR, else /var/tmp.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=bench/measure.sh
. "$here/measure.sh"

# Inside the client's namespace: the timed runs.
if [[ ${1:-} == --measure ]]; then
    shift
    prokat=$1 old=$2 runs=$3 host=$4
    new_db="host=$host dbname=prokat user=postgres sslmode=disable"
    old_db="host=$host dbname=prokat_v1 user=postgres sslmode=disable"
    psql=$PG_BIN/psql
    # Timed as measure.sh times, its output left out.
    time_it() {
        local t0 t1
        t0=$(now)
        "$@" > /dev/null 2>&1
        t1=$(now)
        echo $((t1 - t0))
    }
    rent() { printf '3 1 1\n' | "$1" --database "$2"; }
    list() { printf '2\n' | "$1" --database "$2"; }
    update() { "$psql" -qAt -d "$new_db" -c "UPDATE texnika SET count_rent = count_rent + 1 WHERE id = 1"; }
    select1() { "$psql" -qAt -d "$new_db" -c "SELECT 1"; }
    connect() { "$psql" -qAt -d "$new_db" -c '\q'; }
    pty() { python3 "$here/pty_rentals.py" 1 "$1" --database "$2"; }
    kinds=("new_rent rent $prokat $new_db" "new_list list $prokat $new_db"
        "psql_update update" "psql_select select1" "psql_connect connect" "new_pty pty $prokat $new_db")
    if [[ -n $old ]]; then
        kinds+=("old_rent rent $old $old_db" "old_list list $old $old_db" "old_pty pty $old $old_db")
    fi
    for ((i = 0; i < runs; ++i)); do
        for ((k = 0; k < ${#kinds[@]}; ++k)); do
            # shellcheck disable=SC2206
            words=(${kinds[$(((k + i) % ${#kinds[@]}))]})
            # The arguments hold blanks (the connection strings): the
            # command and the program alone are split, the rest kept whole.
            name=${words[0]} fn=${words[1]}
            args=()
            if ((${#words[@]} > 2)); then
                full=${kinds[$(((k + i) % ${#kinds[@]}))]}
                args=("${words[2]}" "${full#* * * }")
            fi
            if [[ $fn == pty ]]; then
                echo "$name $(pty "${args[@]}")"
            else
                "$fn" "${args[@]}" > /dev/null 2>&1
                echo "$name $(time_it "$fn" "${args[@]}")"
            fi
        done
    done
    exit 0
fi

build=${1:-build}
oldbuild=${2:-}
runs=${3:-15}
n=${4:-1000}
ms=${5:-25}
((EUID == 0)) || { echo "delayed_rental.sh: run as root (namespaces, taps)" >&2; exit 2; }
for tool in ip vde_switch wirefilter python3; do
    command -v "$tool" > /dev/null || { echo "delayed_rental.sh: no $tool" >&2; exit 2; }
done
prokat=$(realpath "$build/prokat")
gen=$(realpath "$build/bench/prokat_bench")
old=
[[ -n $oldbuild ]] && old=$(realpath "$oldbuild/prokat")
# shellcheck source=bench/cluster.sh
. "$here/cluster.sh"
cluster_find delayed_rental.sh
work=$(mktemp -d "$(realpath "${PROKAT_BENCH_DIR:-/var/tmp}")/prokat-delay.XXXXXX")
chmod 755 "$work"

srv_ip=10.213.77.1 cli_ip=10.213.77.2
# shellcheck source=bench/netns.sh
. "$here/netns.sh"
cleanup() {
    cluster_stop 2> /dev/null || true
    netns_down
    rm -rf "$work"
}
trap cleanup EXIT

# The namespaces and the delayed link.
netns_up pkd$$ "$srv_ip" "$cli_ip" "$work"
netns_delay "$ms"

# The server, in its namespace.
cluster_in=(ip netns exec "$srv")
cluster_init "$work/cluster"
echo "host all all $srv_ip/24 trust" >> "$pgdir/data/pg_hba.conf"
cluster_start "$srv_ip"
export LC_ALL=C.UTF-8 HOME=$work/home PG_BIN=$pgbin
mkdir -p "$HOME"
cd "$work"
"$gen" --write-data "$n" > /dev/null
"$pgbin/psql" -qc "CREATE DATABASE prokat"
"$prokat" --database "dbname=prokat" --import texnika.txt > /dev/null
if [[ -n $old ]]; then
    "$pgbin/psql" -qc "CREATE DATABASE prokat_v1"
    "$old" --database "dbname=prokat_v1" --import texnika.txt > /dev/null
fi

# The link's round trip, seen by a TCP client in the client's namespace.
rtt=$(netns_rtt "$srv_ip")
echo "records $n, delay $ms ms each way; TCP connect (one round trip) from the client's namespace: $rtt"
echo "$runs runs each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r), $("$pgbin/postgres" --version), $(date -u '+%F %H:%M') UTC"

ip netns exec "$cli" env -u PGHOST -u PGPORT "$self" --measure "$prokat" "$old" "$runs" "$srv_ip" > "$work/times"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

col() { awk -v k="$1" -v c="${2:-2}" '$1 == k {print $c}' "$work/times"; }
# The difference of two figures run by run (the i-th of each), then its stats.
diff_stats() { paste <(col "$1" "${3:-2}") <(col "$2" "${4:-2}") | awk '{print $1 - $2}' | stats 0; }

for who in new old; do
    [[ $who == old && -z $old ]] && continue
    echo "$who program:"
    echo "  rent (3 1 1), whole process       $(col "${who}_rent" | stats 0)"
    echo "  listing (2), whole process        $(col "${who}_list" | stats 0)"
    echo "  rent - listing, run by run        $(diff_stats "${who}_rent" "${who}_list")"
    echo "  pty: Enter to the listing's prompt $(col "${who}_pty" 2 | stats 0)"
    echo "  pty: Enter to the menu after the rental $(col "${who}_pty" 3 | stats 0)"
done
echo "psql:"
echo "  UPDATE, whole process             $(col psql_update | stats 0)"
echo "  SELECT 1, whole process           $(col psql_select | stats 0)"
echo "  \\q (connection alone), whole     $(col psql_connect | stats 0)"
echo "  UPDATE - \\q, run by run           $(diff_stats psql_update psql_connect)"
echo "  SELECT 1 - \\q, run by run         $(diff_stats psql_select psql_connect)"
echo "  UPDATE - SELECT 1, run by run     $(diff_stats psql_update psql_select)"
