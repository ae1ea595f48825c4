#!/usr/bin/env bash
# Round trips of the database mode at the wire, command by command, for
# this build and, when given, an older one: each program talks to a
# throwaway cluster (tests/db/cluster) through the fault proxy
# (tests/tools/faultproxy), whose "stats" counts the flights, the bursts
# of messages a client sent since it last heard from the server.
#
# For each command the program is started with its input on a pipe that
# is kept open; once its menu is on the screen the proxy's counts are
# read (start-up: the connection's start-up and authentication, the
# checks of the tables) and reset, then the command's input is written
# and the pipe closed, and the counts read again at the program's end.
# The end itself (libpq's Terminate message, where one is sent) would be
# a flight of its own: it is measured alone (no command) and taken off
# each command's figure.
# psql -c 'SELECT 1' through the same proxy gives the connection's own
# flights (its total less the query's and the Terminate's).
#
# Usage: bench/round_trips.sh [build folder] [older build folder] [runs]
# Each program gets a database of its own (an older release refuses the
# newer tables), made with 20 records by its own --import. Run as root
# (the cluster runs the server as prokat-test) or as a user that may
# run PostgreSQL.
set -euo pipefail

build=${1:-build}
old=${2:-}
runs=${3:-3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prokat=$(realpath "$build/prokat")
gen=$(realpath "$build/bench/prokat_bench")
proxy=$(realpath "$build/tests/faultproxy")
oldprokat=
[[ -n $old ]] && oldprokat=$(realpath "$old/prokat")

work=$(mktemp -d "${TMPDIR:-/tmp}/prokat-rt.XXXXXX")
chmod 755 "$work"
state=$work/cluster.state
fp_pid=
cleanup() {
    if [[ -n $fp_pid ]]; then
        echo quit >&4 2> /dev/null || true
        wait "$fp_pid" 2> /dev/null || true
    fi
    [[ -f $state ]] && "$here/tests/db/cluster" stop "$state" > /dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

"$here/tests/db/cluster" start "$state" "$work" > "$work/cluster.log"
# shellcheck disable=SC1090
. "$state"
pgbin=$PROKAT_TEST_PGBIN
socket=$PGHOST/.s.PGSQL.$PGPORT

# Its commands and answers through two pipes, open on fds 4 and 5 (in
# subshells too).
mkfifo "$work/proxy.in" "$work/proxy.out"
"$proxy" 0 "$socket" < "$work/proxy.in" > "$work/proxy.out" 2> "$work/proxy.log" &
fp_pid=$!
exec 4> "$work/proxy.in" 5< "$work/proxy.out"
read -r word port <&5
[[ $word == port ]] || { echo "round_trips.sh: the proxy did not start" >&2; exit 1; }
ask() {  # a command to the proxy; its answer on standard output
    echo "$1" >&4
    local answer
    read -r answer <&5
    echo "$answer"
}
flights() { ask stats | awk '{print $6}'; }

export HOME=$work/home LC_ALL=C.UTF-8
mkdir -p "$HOME"
cd "$work"
"$gen" --write-data 20 > /dev/null
# Through the proxy, which reaches the socket, where the server trusts
# its superuser: no password, no TLS (which the proxy would refuse).
conninfo() { echo "host=127.0.0.1 port=$port user=$PGUSER dbname=$1 sslmode=disable gssencmode=disable"; }

# One run: the program, its database, the command's input ("" for none).
# Prints "START COMMAND": the flights up to the menu and after it.
one() {
    local bin=$1 db=$2 input=$3 fifo=$work/in out=$work/out pid start
    rm -f "$fifo"
    mkfifo "$fifo"
    ask "stats reset" > /dev/null
    "$bin" --database "$(conninfo "$db")" < "$fifo" > "$out" 2>&1 &
    pid=$!
    exec 3> "$fifo"
    for ((i = 0; i < 1000; ++i)); do
        grep -q '5 Редактировать данные' "$out" 2> /dev/null && break
        sleep 0.01
    done
    grep -q '5 Редактировать данные' "$out" || { echo "round_trips.sh: no menu from $bin" >&2; cat "$out" >&2; exit 1; }
    # The menu is shown once start-up is through: nothing more is sent
    # until input comes.
    sleep 0.2
    start=$(flights)
    ask "stats reset" > /dev/null
    [[ -n $input ]] && printf '%s\n' "$input" >&3
    exec 3>&-
    wait "$pid" || true
    # What the end may still send (a Terminate) reaches the proxy.
    sleep 0.2
    echo "$start $(flights)"
}

# "median (min-max)" of whole numbers on standard input, or the one value.
range() { sort -n | awk '{a[NR] = $1} END {m = a[int((NR + 1) / 2)]; printf (a[1] == a[NR]) ? "%d" : "%d (%d-%d)", m, a[1], a[NR]}'; }

commands=(
    "end|"
    "listing (2)|2"
    "rental (3 1 1)|3 1 1"
    "add (1 ...)|1 Пылесос Германия Bosch BGS05 2020"
    "delete (4 2)|4 2"
    "edit (5 1 ...)|5 1 Утюг Китай Philips GC1740 2019"
)

declare -A result
programs=(new)
[[ -n $oldprokat ]] && programs+=(old)
for p in "${programs[@]}"; do
    bin=$prokat
    [[ $p == old ]] && bin=$oldprokat
    "$pgbin/psql" -qAtc "CREATE DATABASE rt_$p"
    "$bin" --database "$(conninfo "rt_$p")" --import texnika.txt > /dev/null
done
psql_total=() psql_two=()
for ((r = 0; r < runs; ++r)); do
    ask "stats reset" > /dev/null
    PGSSLMODE=disable PGGSSENCMODE=disable "$pgbin/psql" -h 127.0.0.1 -p "$port" -d rt_new -qAtc 'SELECT 1' > /dev/null
    sleep 0.2
    psql_total+=("$(flights)")
    ask "stats reset" > /dev/null
    PGSSLMODE=disable PGGSSENCMODE=disable "$pgbin/psql" -h 127.0.0.1 -p "$port" -d rt_new -qAt -c 'SELECT 1' -c 'SELECT 2' > /dev/null
    sleep 0.2
    psql_two+=("$(flights)")
    # Alternately, each command with each program in turn.
    for c in "${commands[@]}"; do
        for p in "${programs[@]}"; do
            bin=$prokat
            [[ $p == old ]] && bin=$oldprokat
            read -r s n <<< "$(one "$bin" "rt_$p" "${c#*|}")"
            result[$p,start]+="$s "
            result[$p,${c%%|*}]+="$n "
        done
    done
done

nums() { tr ' ' '\n' | grep -v '^$'; }
# The command's own flights: each run's less the median of the end alone.
own() {
    local p=$1 c=$2 end
    end=$(echo "${result[$p,end]}" | nums | range | cut -d' ' -f1)
    echo "${result[$p,$c]}" | nums | awk -v e="$end" '{print $1 - e}' | range
}

echo "flights (client-to-server round trips) through the fault proxy, $runs runs each, $(date -u '+%F %H:%M') UTC"
echo "psql, whole: -c 'SELECT 1' $(printf '%s\n' "${psql_total[@]}" | range), -c 'SELECT 1' -c 'SELECT 2' $(printf '%s\n' "${psql_two[@]}" | range) (the connection's start-up, a flight a query, psql's Terminate)"
printf '%-34s %10s %10s\n' "" "new" "$([[ -n $oldprokat ]] && echo old)"
row() {
    local label=$1 v_new=$2 v_old=""
    [[ -n $oldprokat ]] && v_old=$3
    printf '%-34s %10s %10s\n' "$label" "$v_new" "$v_old"
}
row "start-up to the menu" \
    "$(echo "${result[new,start]}" | nums | range)" "$(echo "${result[old,start]:-}" | nums | range)"
row "end of input" \
    "$(echo "${result[new,end]}" | nums | range)" "$(echo "${result[old,end]:-}" | nums | range)"
for c in "${commands[@]:1}"; do
    k=${c%%|*}
    o=""
    [[ -n $oldprokat ]] && o=$(own old "$k")
    row "$k" "$(own new "$k")" "$o"
done
