#!/usr/bin/env bash
# Hundreds of counters on one server, through PgBouncer and straight to
# the server, beside other work; a counter's own memory and CPU; many
# large listings at once. Against a throwaway cluster (tests/db/cluster)
# and pgbouncer (tests/db/pooler: pool_mode = transaction, its default
# pool size of 20; max_client_conn raised to fit the counters), both
# removed at the end.
#
#   load     COUNTERS copies of the program (bench/pooler_load.py), each
#            listing RECORDS records and renting one at random after a
#            think time of 1 s, for SECONDS, while pgbench -c 8 runs TPC-B
#            on the same server and update_probe times one bare UPDATE
#            round trip every 100 ms by the same path; SHOW POOLS read
#            every second. First through the pooler, then straight to
#            the server (max_connections 400). Then the journal's rentals
#            of each counter against the driver's count, and the table's
#            sum against all rentals.
#   memory   the resident memory of one counter after a listing of 1,000
#            and of 100,000 records, in the database mode and in the file
#            mode on the same records; its CPU over 10 s at the menu.
#   listing  the listing of 100,000 records (connect, list, end; output to
#            a file) by one counter alone, 3 times, then by 50 at once;
#            every output compared with the one alone's.
#
# Usage: bench/pooler.sh [build folder] [COUNTERS] [SECONDS] [RECORDS]
# (defaults: build 300 120 1000). Work folder under $PROKAT_BENCH_DIR,
# else the current folder. Prints the figures.
set -euo pipefail

build=${1:-build}
counters=${2:-300}
seconds=${3:-120}
records=${4:-1000}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tests=$here/../tests/db
prokat=$(realpath "$build/prokat")
gen=$(realpath "${PROKAT_BENCH_GEN:-$build/bench/prokat_bench}")
work=$(mktemp -d "$(realpath "${PROKAT_BENCH_DIR:-.}")/prokat-pool.XXXXXX")
chmod 755 "$work"
cleanup() {
  "$tests/pooler" stop "$work/pool" > /dev/null 2>&1 || true
  "$tests/cluster" stop "$work/env" > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$tests/cluster" start "$work/env" "$work" > /dev/null
# shellcheck disable=SC1091
. "$work/env"
psql -XAtq -c "ALTER SYSTEM SET max_connections = 400" -c "ALTER SYSTEM SET shared_buffers = '256MB'"
"$tests/cluster" halt "$work/env" && "$tests/cluster" resume "$work/env"
"$tests/pooler" start "$work/pool" "$work/env" max_client_conn=1000 > /dev/null
# shellcheck disable=SC1091
. "$work/pool"
g++ -O2 -o "$work/update_probe" "$here/update_probe.cpp" -I"$(pg_config --includedir)" -lpq

# An inventory of n records from a generated data file, in database db.
inventory() {
  local db=$1 n=$2
  mkdir -p "$work/$db"
  (cd "$work/$db" && "$gen" --write-data "$n" > /dev/null)
  psql -XAtq -c "CREATE DATABASE $db"
  "$prokat" --database "host=$PGHOST port=$PGPORT dbname=$db" --import "$work/$db/texnika.txt" > /dev/null
}
inventory shop "$records"
inventory big 100000
pgbench -q -i -s 10 tpcb > /dev/null 2>&1 || psql -XAtq -c "CREATE DATABASE tpcb" && pgbench -q -i -s 10 tpcb > /dev/null 2>&1

pooled="host=127.0.0.1 port=$PROKAT_POOLER_PORT dbname=shop user=prokat password=$PROKAT_TEST_PASSWORD sslmode=disable"
direct="host=127.0.0.1 port=$PGPORT dbname=shop user=prokat password=$PROKAT_TEST_PASSWORD sslmode=disable"

# One run: the counters, pgbench, the probe and (through the pooler) SHOW POOLS.
run() {
  local name=$1 conninfo=$2
  local before
  before=$(psql -XAtq -d shop -c "SELECT sum(count_rent) FROM texnika")
  pgbench -c 8 -j 8 -T $((seconds + 20)) tpcb > "$work/$name.pgbench" 2>&1 &
  local bench=$!
  "$work/update_probe" "$conninfo" $((seconds + 10)) 100 1 > "$work/$name.probe" &
  local probe=$!
  if [[ $name == pooled ]]; then
    (for _ in $(seq $((seconds + 10))); do
       "$tests/pooler" admin "$work/pool" "SHOW POOLS" | grep '^shop|' || true
       sleep 1
     done > "$work/$name.pools") &
  fi
  python3 "$here/pooler_load.py" "$prokat" "$conninfo" "$counters" "$seconds" "$records" "${name:0:1}" "$work/$name.json"
  wait "$probe" "$bench"
  wait
  psql -XAtq -d shop -c "SELECT counter, count(*), sum(quantity) FROM journal WHERE kind = 'rent' AND counter LIKE '${name:0:1}%' GROUP BY 1" > "$work/$name.journal"
  echo "$before $(psql -XAtq -d shop -c "SELECT sum(count_rent) FROM texnika")" > "$work/$name.sums"
}

report() {
  local name=$1
  python3 - "$work" "$name" "$seconds" <<'EOF'
import json, sys
work, name, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
d = json.load(open("%s/%s.json" % (work, name)))
def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))] if v else 0
t = d["times_us"]
probe = [int(x) for x in open("%s/%s.probe" % (work, name)) if x.strip().isdigit()]
failed = sum(1 for x in open("%s/%s.probe" % (work, name)) if x.startswith("failed"))
journal = {}
for line in open("%s/%s.journal" % (work, name)):
    c, n, q = line.strip().split("|")
    journal[c] = int(n)
driver = d["rentals"]
lost = sum(max(0, driver[c] - journal.get(c, 0)) for c in driver)
doubled = sum(max(0, journal.get(c, 0) - driver[c]) for c in driver)
before, after = [int(x) for x in open("%s/%s.sums" % (work, name)).read().split()]
total = sum(driver.values())
print("%s: %d counters, %d rentals in %d s: %.1f rentals/s; journal: %d lost, %d doubled; table's sum %+d against %d rentals"
      % (name, len(driver), total, seconds, total / seconds, lost, doubled, after - before, total))
print("  rental (Enter to the key wait): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
      % (pct(t, 50) / 1e3, pct(t, 99) / 1e3, max(t) / 1e3))
print("  bare UPDATE round trip, %d samples (%d failed): p50 %.2f ms, p99 %.2f ms, max %.2f ms; rental p99 / UPDATE p99 = %.2f"
      % (len(probe), failed, pct(probe, 50) / 1e3, pct(probe, 99) / 1e3, max(probe) / 1e3, pct(t, 99) / max(1, pct(probe, 99))))
tr = d["troubles"]
print("  troubles on the counters' screens: %d%s" % (len(tr), (": " + "; ".join(sorted(set(x.split(": ", 1)[1] for x in tr)))[:300]) if tr else ""))
try:
    waiting = [int(l.split("|")[3]) for l in open("%s/%s.pools" % (work, name)) if l.strip()]
    maxwait = [int(l.split("|")[13]) * 1000000 + int(l.split("|")[14]) for l in open("%s/%s.pools" % (work, name)) if l.strip()]
    print("  SHOW POOLS every 1 s, %d samples: cl_waiting median %d, max %d; maxwait max %.1f ms"
          % (len(waiting), pct(waiting, 50), max(waiting), max(maxwait) / 1e3))
except (FileNotFoundError, ValueError, IndexError):
    pass
EOF
  grep -E '^tps' "$work/$name.pgbench" | head -n 1 | sed 's/^/  pgbench -c 8 (TPC-B, scale 10): /'
}

run pooled "$pooled"
run direct "$direct"
echo "== $(date -u +%F) $(nproc) cores, $(pgbouncer --version | head -n 1), $(postgres --version 2> /dev/null || "$PROKAT_TEST_PGBIN/postgres" --version)"
report pooled
report direct

# A counter's memory after a listing, and its CPU at the menu.
python3 - "$prokat" "host=$PGHOST port=$PGPORT" "$work" "$records" <<'EOF'
import os, subprocess, sys, time
prokat, conn, work, records = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
def status(pid):
    f = dict(l.split(":", 1) for l in open("/proc/%d/status" % pid))
    return int(f["VmRSS"].split()[0]), int(f["VmHWM"].split()[0])
def one(args, cwd, listed):
    p = subprocess.Popen([prokat] + args, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         env=dict(os.environ, LC_ALL="C.UTF-8"))
    seen = b""
    def until(t):
        nonlocal seen
        while t not in seen:
            c = os.read(p.stdout.fileno(), 1 << 20)
            if not c: raise SystemExit("ended")
            seen += c
            seen = seen[-4096:]
    until("5 Редактировать данные".encode())
    p.stdin.write(b"2\n"); p.stdin.flush()
    until("Для выхода нажмите".encode())
    rss, hwm = status(p.pid)
    p.stdin.write(b"\n"); p.stdin.flush()
    until("5 Редактировать данные".encode())
    cpu = 0
    if listed:
        t0 = sum(int(x) for x in open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()[11:13])
        time.sleep(10)
        cpu = sum(int(x) for x in open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()[11:13]) - t0
    p.stdin.close(); p.stdout.read(); p.wait()
    return rss, hwm, cpu
for db, n in (("shop", records), ("big", "100000")):
    d = one(["--database", conn + " dbname=" + db], work, db == "shop")
    f = one([], os.path.join(work, db), False)
    print("memory at %s records, after a listing: database mode VmRSS %d KiB (peak %d), file mode %d KiB (peak %d)"
          % (n, d[0], d[1], f[0], f[1]))
    if db == "shop":
        print("CPU of a database-mode counter at the menu over 10 s: %d clock ticks (1/%d s)" % (d[2], os.sysconf("SC_CLK_TCK")))
EOF

# The listing of 100,000 records: one alone, then 50 at once.
big="host=$PGHOST port=$PGPORT dbname=big"
list_once() {  # output file; prints the wall milliseconds
  local t0 t1
  t0=$(date +%s%N)
  printf '2\n\n' | LC_ALL=C.UTF-8 "$prokat" --database "$big" > "$1" 2>&1
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}
alone=()
for i in 1 2 3; do alone+=("$(list_once "$work/alone.$i")"); done
cmp -s "$work/alone.1" "$work/alone.2" && cmp -s "$work/alone.1" "$work/alone.3" || echo "the listings alone differ"
for i in $(seq 50); do list_once "$work/many.$i" > "$work/many.$i.ms" & done
wait
same=0
for i in $(seq 50); do cmp -s "$work/alone.1" "$work/many.$i" && same=$((same + 1)); done
grep -c "Наименование техники" "$work/alone.1" | sed 's/^/records in the listing: /'
python3 - "$work" "${alone[@]}" <<'EOF'
import sys, statistics
work, alone = sys.argv[1], [int(x) for x in sys.argv[2:]]
many = sorted(int(open("%s/many.%d.ms" % (work, i)).read()) for i in range(1, 51))
print("listing of 100,000 (connect, list, end): alone min/median/max %d/%d/%d ms; 50 at once min/median/max %d/%d/%d ms"
      % (min(alone), statistics.median(alone), max(alone), many[0], statistics.median(many), many[-1]))
EOF
echo "outputs of the 50 identical to the one alone's: $same of 50"
