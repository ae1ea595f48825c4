#!/usr/bin/env bash
# The database mode without its server, and its return.
#
# The link: bench/netns.sh's three network namespaces, a client's, a
# server's and the network's, wirefilter delaying each frame MS ms each
# way, black-holed by nftables for the cut. PostgreSQL (initdb in the
# work folder, run as $PROKAT_BENCH_PGUSER, default nobody) listens on the
# server's address and on a socket in the work folder. Everything is
# stopped and removed at the end.
#
#   offline  N records (default 10,000): a listing online once, which
#            keeps the copy; then at a pseudo-terminal (pty_rentals.py)
#            ROUNDS rentals while the server refuses (stopped: a reset at
#            once), ROUNDS while the link is black-holed (the server up),
#            and ROUNDS of the file mode on the same records (a data file
#            in a folder); each round timed from "3" to the menu again:
#            the listing part ("3" to the prompt for the number, which in
#            the database mode begins with the short try of the server)
#            and the change (the quantity's Enter to the menu: the rental
#            kept, or the data file saved). Beside them, the short try
#            alone: a libpq connection with connect_timeout 3, as the
#            program's (psql -c '' timed), refused and black-holed. The
#            delay is OFFLINE_MS (default 0: the switch and the filter
#            alone).
#   send     1,000 pending rentals (PENDING) written to the pending file
#            directly (16-byte magic, 128-byte entries: see
#            src/server/pending.cpp), one unit each on records 1, 2, 3
#            ... in turn, then the program started online with no input
#            and timed to its end (it sends them at start, then ends at
#            the end of its input), beside the same start with no pending
#            file; over the delay MS (default 25). The flights of one such
#            start are counted once by the fault proxy (tests' faultproxy,
#            "stats") in the client's namespace before the server.
#   listing  100,000 records (LISTING_N), online over the socket: the
#            program's listing ("2") with the state folder writable
#            (the copy written) and with it unwritable (a read-only tmpfs:
#            no copy), alternately, each after an untimed run, and the
#            copy's size.
#
# Usage: bench/offline.sh [build folder] [runs] [MS]
# Prints medians and ranges (min-max) in milliseconds. Run as root; needs
# ip, nft, vde_switch, wirefilter, python3. The work folder is made under
# $PROKAT_BENCH_DIR, else /var/tmp.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
runs=${2:-10}
ms=${3:-25}
offline_ms=${OFFLINE_MS:-0}
n=${OFFLINE_N:-10000}
pending=${PENDING:-1000}
listing_n=${LISTING_N:-100000}
((EUID == 0)) || { echo "offline.sh: run as root (namespaces, taps)" >&2; exit 2; }
for tool in ip nft vde_switch wirefilter python3; do
    command -v "$tool" > /dev/null || { echo "offline.sh: no $tool" >&2; exit 2; }
done
prokat=$(realpath "$build/prokat")
gen=$(realpath "$build/bench/prokat_bench")
proxy=$(realpath "$build/tests/faultproxy")
# shellcheck source=bench/cluster.sh
. "$here/cluster.sh"
# shellcheck source=bench/measure.sh
. "$here/measure.sh"
cluster_find offline.sh
work=$(mktemp -d "$(realpath "${PROKAT_BENCH_DIR:-/var/tmp}")/prokat-offline.XXXXXX")
chmod 755 "$work"

srv_ip=10.213.79.1 cli_ip=10.213.79.2
# shellcheck source=bench/netns.sh
. "$here/netns.sh"
mounted=
cleanup() {
    [[ -n $mounted ]] && umount "$mounted" 2> /dev/null || true
    cluster_stop immediate 2> /dev/null || true
    netns_down
    rm -rf "$work"
}
trap cleanup EXIT

netns_up pko$$ "$srv_ip" "$cli_ip" "$work"

cluster_in=(ip netns exec "$srv")
cluster_init "$work/cluster"
echo "host all all $srv_ip/24 trust" >> "$pgdir/data/pg_hba.conf"
server_start() { cluster_start "$srv_ip"; }
server_stop() { cluster_stop; }
server_start
export LC_ALL=C.UTF-8 PG_BIN=$pgbin
psql=$pgbin/psql
cd "$work"

col() { awk -v c="$2" '{print $c}' "$1"; }
in_cli() { ip netns exec "$cli" env -u PGHOST -u PGPORT "$@"; }
db="host=$srv_ip dbname=prokat user=postgres sslmode=disable"

echo "$runs runs each, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r), $("$pgbin/postgres" --version), $(date -u '+%F %H:%M') UTC"

# OFFLINE_PARTS: "link" (offline and send), "listing", or both (default).
parts=${OFFLINE_PARTS:-link listing}
if [[ $parts == *link* ]]; then
# --- offline: a rental without the server, against the file mode's.
mkdir -p "$work/off/home" "$work/file"
(cd "$work/file" && "$gen" --write-data "$n" > /dev/null)
"$psql" -qc "CREATE DATABASE prokat"
"$prokat" --database "dbname=prokat" --import "$work/file/texnika.txt" > /dev/null
netns_delay "$offline_ms"
export XDG_STATE_HOME=$work/off/state HOME=$work/off/home
printf '2\n' | in_cli "$prokat" --database "$db" > /dev/null
ls "$XDG_STATE_HOME/prokat/" | grep -q '^listing-' || { echo "offline.sh: no copy of the listing kept" >&2; exit 1; }
inventory=$("$psql" -d prokat -qAtc "SELECT inventory FROM prokat_schema")
echo "offline: $n records, delay $offline_ms ms each way, copy $(stat -c %s "$XDG_STATE_HOME"/prokat/listing-*) bytes"
try_once() { in_cli "$psql" -qAt -d "$db connect_timeout=3" -c '' > /dev/null 2>&1 || true; }
for mode in refused blackhole; do
    if [[ $mode == refused ]]; then server_stop; else server_start; netns_cut; fi
    rm -f "$XDG_STATE_HOME/prokat/pending-$inventory"
    in_cli python3 "$here/pty_rentals.py" "$runs" "$prokat" --database "$db" > "$work/off_$mode"
    for ((i = 0; i < runs; ++i)); do t0=$(now); try_once; t1=$(now); echo $((t1 - t0)); done > "$work/try_$mode"
    # A 32-byte header, then 136 bytes a change.
    kept=$(( ($(stat -c %s "$XDG_STATE_HOME/prokat/pending-$inventory") - 32) / 136 ))
    echo "  $mode: rentals kept $kept of $runs"
    echo "    short try alone (libpq connect, connect_timeout 3)  $(stats 0 < "$work/try_$mode")"
    echo "    \"3\" to the number's prompt (try + copy + listing)  $(col "$work/off_$mode" 1 | stats 0)"
    echo "    quantity's Enter to the menu (rental kept, fsync)   $(col "$work/off_$mode" 2 | stats 0)"
    echo "    whole command, \"3\" to the menu                     $(col "$work/off_$mode" 3 | stats 0)"
done
netns_mend
(cd "$work/file" && HOME=$work/off/home python3 "$here/pty_rentals.py" "$runs" "$prokat" > "$work/off_file")
echo "  file mode, the same records in a data file:"
echo "    \"3\" to the number's prompt (listing)              $(col "$work/off_file" 1 | stats 0)"
echo "    quantity's Enter to the menu (the file saved)       $(col "$work/off_file" 2 | stats 0)"
echo "    whole command, \"3\" to the menu                     $(col "$work/off_file" 3 | stats 0)"
rm -rf "$XDG_STATE_HOME"

# --- send: 1,000 pending rentals over the delayed link.
netns_delay "$ms"
export XDG_STATE_HOME=$work/send/state HOME=$work/send/home
mkdir -p "$HOME" "$XDG_STATE_HOME/prokat"
records=$("$psql" -d prokat -qAtc "SELECT count(*) FROM texnika")
write_pending() {
    python3 - "$XDG_STATE_HOME/prokat/pending-$inventory" "$pending" "$records" "$work/file/texnika.txt" <<'EOF'
import os, struct, sys, uuid
path, count, records, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
image = open(data, "rb").read()
out = bytearray(b"prokat pending 1")
for i in range(count):
    record = i % records  # ids 1.. of the import, in its order
    entry = bytearray(128)
    entry[0:16] = uuid.uuid4().bytes
    entry[16] = ord("r")
    entry[20:24] = struct.pack("<i", 1)
    entry[24:32] = struct.pack("<q", record + 1)
    entry[32:128] = image[record * 96:(record + 1) * 96]
    out += entry
tmp = path + ".new"
with open(tmp, "wb") as f:
    f.write(out)
    f.flush()
    os.fsync(f.fileno())
os.rename(tmp, path)
EOF
}
sum_before=$("$psql" -d prokat -qAtc "SELECT sum(count_rent) FROM texnika")
journal_before=$("$psql" -d prokat -qAtc "SELECT count(*) FROM journal")
rtt=$(netns_rtt "$srv_ip")
echo "send: $pending pending rentals, $records records, delay $ms ms each way; TCP connect (one round trip): $rtt"
start_only() { in_cli "$prokat" --database "$db" < /dev/null > "$work/send.out" 2>&1; }
for ((i = 0; i < runs; ++i)); do
    write_pending
    t0=$(now); start_only; t1=$(now)
    [[ -e $XDG_STATE_HOME/prokat/pending-$inventory ]] && { echo "offline.sh: the pending rentals were not all sent" >&2; cat "$work/send.out" >&2; exit 1; }
    grep -q "Передано на сервер изменений, сохранённых на этом рабочем месте: $pending" "$work/send.out" ||
        { echo "offline.sh: the program did not say $pending sent" >&2; cat "$work/send.out" >&2; exit 1; }
    echo $((t1 - t0)) >> "$work/send_with"
    t0=$(now); start_only; t1=$(now)
    echo $((t1 - t0)) >> "$work/send_none"
done
sum_after=$("$psql" -d prokat -qAtc "SELECT sum(count_rent) FROM texnika")
journal_after=$("$psql" -d prokat -qAtc "SELECT count(*) FROM journal")
echo "  table: $((sum_after - sum_before)) units and $((journal_after - journal_before)) journal rows more, for $((runs * pending)) rentals"
paste "$work/send_with" "$work/send_none" | awk '{print $1 - $2}' > "$work/send_diff"
echo "  start with $pending pending to its end      $(stats 0 < "$work/send_with")"
echo "  start with none to its end                  $(stats 0 < "$work/send_none")"
echo "  the difference, run by run                  $(stats 0 < "$work/send_diff")"
# The flights, once, at the fault proxy in the client's namespace.
mkfifo "$work/proxy.in" "$work/proxy.out"
in_cli "$proxy" 0 "$srv_ip:5432" < "$work/proxy.in" > "$work/proxy.out" 2> "$work/proxy.log" &
exec 4> "$work/proxy.in" 5< "$work/proxy.out"
read -r word port <&5
[[ $word == port ]] || { echo "offline.sh: the proxy did not start" >&2; exit 1; }
ask() { echo "$1" >&4; local a; read -r a <&5; echo "$a"; }
flights() { ask stats | awk '{print $6}'; }
pdb="host=127.0.0.1 port=$port dbname=prokat user=postgres sslmode=disable gssencmode=disable"
in_cli "$prokat" --database "$pdb" < /dev/null > /dev/null 2>&1
ask "stats reset" > /dev/null
in_cli "$prokat" --database "$pdb" < /dev/null > /dev/null 2>&1
none=$(flights)
write_pending
ask "stats reset" > /dev/null
in_cli "$prokat" --database "$pdb" < /dev/null > /dev/null 2>&1
with=$(flights)
echo "  flights at the proxy: start with $pending pending $with, with none $none"
exec 4>&- 5<&-
wait
rm -rf "$XDG_STATE_HOME"
fi

# --- listing: the online listing with and without the copy written.
if [[ $parts == *listing* ]]; then
"$psql" -qc "CREATE DATABASE big"
mkdir -p "$work/big/home"
(cd "$work/big" && "$gen" --write-data "$listing_n" > /dev/null)
"$prokat" --database "dbname=big" --import "$work/big/texnika.txt" > /dev/null
"$psql" -d big -qc "VACUUM ANALYZE texnika"
export HOME=$work/big/home
# A state folder where nothing can be written, also by root: a read-only
# tmpfs. The program works there, and says once that it kept no copy.
mkdir "$work/big/ro"
mount -t tmpfs -o ro,size=1m tmpfs "$work/big/ro"
mounted=$work/big/ro
list_with() { printf '2\n' | XDG_STATE_HOME=$work/big/state "$prokat" --database "dbname=big" > /dev/null; }
list_without() { printf '2\n' | XDG_STATE_HOME=$work/big/ro "$prokat" --database "dbname=big" > /dev/null; }
list_with
list_without
for ((i = 0; i < runs; ++i)); do
    for side in $( ((i % 2)) && echo "with without" || echo "without with"); do
        "list_$side"
        t0=$(now); "list_$side"; t1=$(now)
        echo $((t1 - t0)) >> "$work/list_$side"
    done
done
paste "$work/list_with" "$work/list_without" | awk '{printf "%.4f\n", $1 / $2}' | sort -g > "$work/list_ratio"
echo "listing: $listing_n records over the socket, copy $(stat -c %s "$work/big/state/prokat/"listing-*) bytes"
echo "  copy written (state folder writable)        $(stats 0 < "$work/list_with")"
echo "  no copy (state folder on a read-only tmpfs) $(stats 0 < "$work/list_without")"
echo "  ratio, run by run: $(awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f (%.3f-%.3f)", m, a[1], a[NR]}' "$work/list_ratio")"
# At a terminal, as the operator sees it: "3" to the prompt for the
# number, the listing on the screen (the copy is written meanwhile), each
# side in a program of its own, rounds taken in turn.
for side in with without; do
    state=$work/big/state
    [[ $side == without ]] && state=$work/big/ro
    XDG_STATE_HOME=$state python3 "$here/pty_rentals.py" "$runs" "$prokat" --database "dbname=big" |
        awk '{print $1}' > "$work/pty_$side"
done
echo "  at a terminal, \"3\" to the number's prompt, copy written  $(stats 0 < "$work/pty_with")"
echo "  at a terminal, \"3\" to the number's prompt, no copy       $(stats 0 < "$work/pty_without")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
