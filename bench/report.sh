#!/usr/bin/env bash
# The owner's report (--report) at a chain's scale, whole processes,
# against a throwaway cluster that this script starts and removes: a
# journal of ROWS rows over two years from 100 counters, made by
# bench/report_data.py in the shapes the program writes them, with the
# records left and their counts; then, each RUNS times, warm:
#   start    the program started on the database and ended at once (no
#            input): the connection and the tables' look, the fixed cost;
#   day      --report of today;
#   month    --report of the last 30 days, today among them;
#   day csv  --report --csv of today.
# Prints medians and ranges (min-max) of wall-clock times in
# milliseconds, and the plan of every statement of a day's and a month's
# report, as the server ran them (auto_explain, with ANALYZE and BUFFERS).
#
# Usage: bench/report.sh [build folder] [runs] [rows] [churn]
# churn: the fraction of rows that are each adds, deletes and edits
# (default 0.001: records live some months); a small one (0.00001: they
# live through the two years) makes the check sum most of the journal.
# The work folder is made under $PROKAT_BENCH_DIR, else the current
# folder. The server's programs are taken from $PG_BIN, else the newest
# /usr/lib/postgresql/*/bin; $PROKAT_BENCH_SERVER adds settings of the
# server ("-c shared_buffers=1GB"), which otherwise has its defaults. Run
# as root, the server runs as
# $PROKAT_BENCH_PGUSER (default nobody), which must be able to reach the
# work folder.
set -euo pipefail

build=${1:-build}
runs=${2:-11}
rows=${3:-10000000}
churn=${4:-0.001}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/cluster.sh
. "$here/cluster.sh"
# shellcheck source=bench/measure.sh
. "$here/measure.sh"
prokat=$(realpath "$build/prokat")
cluster_find report.sh
work=$(mktemp -d "$(realpath "${PROKAT_BENCH_DIR:-.}")/prokat-report.XXXXXX")
chmod 755 "$work"

stop() {
    cluster_stop 2> /dev/null || true
    rm -rf "$work"
}
trap stop EXIT
cluster_init "$work/cluster"
# The server's defaults but for its place and the log that takes the
# plans; UTC, the days of report_data.py.
cluster_start '' "-c timezone=UTC -c log_line_prefix='' ${PROKAT_BENCH_SERVER:-}"
psql -qc "CREATE DATABASE prokat"
conninfo="dbname=prokat"
cd "$work"
export LC_ALL=C.UTF-8

sql() { psql -d prokat -qAtc "$1"; }

# The tables, made by the program's first start, then the shop.
"$prokat" --database "$conninfo" < /dev/null > /dev/null
t0=$(now)
for what in journal texnika; do
    python3 "$here/report_data.py" "$what" "$rows" 730 100 5000 "$churn" 1 | psql -d prokat -qc "COPY $what FROM STDIN"
done
sql "SELECT setval(pg_get_serial_sequence('texnika', 'id'), max(id)) FROM texnika" > /dev/null
sql "VACUUM ANALYZE"
loaded=$((($(now) - t0) / 1000000))

today=$(date -u +%d.%m.%Y)
first=$(date -u -d '29 days ago' +%d.%m.%Y)
start() { "$prokat" --database "$conninfo" < /dev/null > /dev/null; }
day() { "$prokat" --database "$conninfo" --report > /dev/null; }
month() { "$prokat" --database "$conninfo" --report "$first" "$today" > /dev/null; }
day_csv() { "$prokat" --database "$conninfo" --report --csv > /dev/null; }
# One untimed run, then runs timed ones.
measure() {
    local what=$1 cmd=$2 i ts=()
    $cmd
    for ((i = 0; i < runs; ++i)); do ts+=("$(time_it $cmd)"); done
    printf '%-9s %s\n' "$what" "$(printf '%s\n' "${ts[@]}" | stats)"
}

echo "journal $(sql "SELECT count(*) FROM journal") rows ($(sql "SELECT pg_size_pretty(pg_table_size('journal'))"), indexes $(sql "SELECT pg_size_pretty(pg_indexes_size('journal'))")), $(sql "SELECT count(DISTINCT counter) FROM journal") counters, $(sql "SELECT count(*) FROM texnika") records ($(sql "SELECT count(*) FROM journal WHERE kind = 'rent' AND record IN (SELECT id FROM texnika)") rentals of them), churn $churn, loaded in $loaded s"
echo "shared_buffers $(sql "SHOW shared_buffers"), work_mem $(sql "SHOW work_mem") (the report's 64MB), max_parallel_workers_per_gather $(sql "SHOW max_parallel_workers_per_gather")"
echo "today $(sql "SELECT count(*) FROM journal WHERE at >= current_date") rows, the month $(sql "SELECT count(*) FROM journal WHERE at >= current_date - 29") rows; $runs runs, $(nproc) cores, $(uname -r), $("$pgbin/postgres" --version), $(date -u '+%F %H:%M') UTC"
measure start start
measure day day
measure month month
measure "day csv" day_csv

# The plans, as the server ran the program's own statements.
for what in day month; do
    : > "$pgdir/log.plans"
    before=$(stat -c %s "$pgdir/log")
    PGOPTIONS="-c session_preload_libraries=auto_explain -c auto_explain.log_min_duration=0 -c auto_explain.log_analyze=on -c auto_explain.log_buffers=on -c auto_explain.log_timing=on" $what
    sleep 1
    echo
    echo "plans of the $what's report:"
    tail -c +$((before + 1)) "$pgdir/log" | grep -v '^\(LOG\|STATEMENT\|DETAIL\|CONTEXT\):  \(connection\|disconnection\)' | sed 's/^LOG:  duration: /-- /'
done
