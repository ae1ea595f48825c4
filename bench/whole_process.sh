#!/usr/bin/env bash
# Whole-process figures of the program at N records, each beside the bare
# cost of the same work, run alternately in the same folder:
#   load     the program started with no input (start, load, end)
#            against `prokat_bench --read`: one read of the data file into
#            fresh huge-page memory, as fast as this machine reads it;
#   listing  the program with the input "2" (load, list, end) against that
#            read plus a copy of the program's screen bytes to /dev/null,
#            and against `prokat_bench --list`: the read and the benchmark's
#            reference generator making the same listing bytes (checked);
#   rent     the program with "3 1 1" (load, list, rent one unit of record
#            1, save, end) against the read, the copy of its screen, and
#            cat, sync and mv doing the save's durable write and rename;
#   start-up the program on an empty data file against /bin/true.
# Warm runs: each timed run follows the same command run once, untimed.
# Cold runs (load only): each timed run follows a pause of $PROKAT_PAUSE
# seconds (default 6), after which this machine has handed freed memory
# back to its host, so that fresh pages cost more.
# Prints medians and ranges of wall-clock times in milliseconds, the
# median of the paired ratios, and the program's peak resident memory.
#
# Usage: bench/whole_process.sh [build folder] [runs] [N]
# The work folder is made under $PROKAT_BENCH_DIR, else the current
# folder; it must be on a disk, not a tmpfs, where sync costs nothing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/measure.sh
. "$here/measure.sh"

build=${1:-build}
runs=${2:-7}
n=${3:-1000000}
pause=${PROKAT_PAUSE:-6}
prokat=$(realpath "$build/prokat")
gen=$(realpath "$build/bench/prokat_bench")
work=$(mktemp -d "${PROKAT_BENCH_DIR:-.}/prokat-whole.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
case $(stat -f -c %T .) in
tmpfs | ramfs)
    echo "whole_process.sh: $work is on a tmpfs, where sync costs nothing; set PROKAT_BENCH_DIR to a folder on a disk" >&2
    exit 2
    ;;
esac
export LC_ALL=C.UTF-8

# Each command, timed by time_it.
load() { "$prokat" < /dev/null > /dev/null; }
load_base() { "$gen" --read texnika.txt > /dev/null; }
listing() { printf '2\n' | "$prokat" > /dev/null; }
listing_base() { "$gen" --read texnika.txt list.out > /dev/null; }
listing_ref() { "$gen" --list texnika.txt > /dev/null; }
rent() { printf '3 1 1\n' | "$prokat" > /dev/null; }
rent_base() {
    "$gen" --read texnika.txt rent.out > /dev/null
    cat texnika.txt > texnika.new && sync texnika.new && mv texnika.new texnika.txt && sync .
}
startup() { "$prokat" < /dev/null > /dev/null; }
startup_base() { /bin/true < /dev/null > /dev/null; }
# A pair's line names the command and whether its runs were warm (each
# after the same command, untimed) or cold (each after the pause).
cool() { sleep "$pause"; }
warm() { pair "$(printf '%-9s warm' "$1")" "$2" "$3"; }
cold() { pair "$(printf '%-9s cold' "$1")" "$2" "$3" cool; }

"$gen" --write-data "$n"
printf '2\n' | "$prokat" > list.out       # the screens the baselines copy
# The program's screen is the menu, the listing, the key prompt and the
# menu again: the reference must make that listing (before the rental
# below changes the file).
"$gen" --list texnika.txt > ref.out
key=$(printf 'Для выхода нажмите любую клавишу' | wc -c)
menu=$((($(stat -c %s list.out) - $(stat -c %s ref.out) - key) / 2))
cmp -s -i "$menu:0" -n "$(stat -c %s ref.out)" list.out ref.out ||
    { echo "whole_process.sh: the reference's listing differs from the program's" >&2; exit 1; }
rm ref.out
printf '3 1 1\n' | "$prokat" > rent.out
sync

echo "records $n, data file $(stat -c %s texnika.txt) bytes, $runs runs, $(nproc) cores, $(uname -r), $(date -u '+%F %H:%M') UTC"
warm load load load_base
cold load load load_base
warm listing listing listing_base
warm list/ref listing listing_ref
warm rent rent rent_base
rss=$(printf '3 1 1\n' | /usr/bin/time -f %M "$prokat" 2>&1 > /dev/null | tail -1)
bytes=$(stat -c %s texnika.txt)
echo "peak RSS  $rss KiB = $(ratio "$((rss * 1024))" "$bytes") x the data file (goal: 1.05 x + 4 MiB = $(((bytes * 105 / 100 + 4194304) / 1024)) KiB)"
: > texnika.txt
runs=$((4 * runs)) warm start-up startup startup_base
