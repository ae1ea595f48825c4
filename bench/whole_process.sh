#!/usr/bin/env bash
# Whole-process figures of the program, each beside plain system tools
# doing the same I/O, run alternately in the same folder:
#   - started on a data file of N records with the input "3 1 1" (the list,
#     rent one unit of record 1, save, end of input), against cat, sync
#     and mv doing the same read, durable write and rename; and against
#     that plus cat copying the program's screen bytes to /dev/null;
#   - started on an empty data file with no input, against /bin/true.
# Prints medians of wall-clock times (microseconds) and the ratios, and the
# program's peak resident memory from /usr/bin/time.
#
# Usage: bench/whole_process.sh [build folder] [runs] [N]
# The work folder is made under $PROKAT_BENCH_DIR, else the current folder.
set -euo pipefail

build=${1:-build}
runs=${2:-7}
n=${3:-1000000}
prokat=$(realpath "$build/prokat")
gen=$(realpath "$build/bench/prokat_bench")
work=$(mktemp -d "${PROKAT_BENCH_DIR:-.}/prokat-whole.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C.UTF-8

now() { local t=$EPOCHREALTIME; echo "${t/./}"; }  # microseconds, no fork
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

# Each prints its own wall-clock time in microseconds.
run_program() {
    local t0 t1
    t0=$(now)
    printf '3 1 1\n' | "$prokat" > /dev/null
    t1=$(now)
    echo $((t1 - t0))
}
run_tools() {
    local t0 t1
    t0=$(now)
    cat texnika.txt > texnika.new && sync texnika.new && mv texnika.new texnika.txt && sync .
    t1=$(now)
    echo $((t1 - t0))
}
run_tools_screen() {
    local t0 t1
    t0=$(now)
    cat texnika.txt > texnika.new && sync texnika.new && mv texnika.new texnika.txt && sync .
    cat screen.out > /dev/null
    t1=$(now)
    echo $((t1 - t0))
}
run_startup() {
    local t0 t1
    t0=$(now)
    "$prokat" < /dev/null > /dev/null
    t1=$(now)
    echo $((t1 - t0))
}
run_true() {
    local t0 t1
    t0=$(now)
    /bin/true < /dev/null > /dev/null
    t1=$(now)
    echo $((t1 - t0))
}

"$gen" --write-data "$n"
printf '3 1 1\n' | "$prokat" > screen.out  # the screen bytes, and a warm-up
sync
run_tools > /dev/null

prog=() tools=() screen=() ratios=()
for ((i = 0; i < runs; ++i)); do
    if ((i % 2)); then
        p=$(run_program); t=$(run_tools); s=$(run_tools_screen)
    else
        s=$(run_tools_screen); t=$(run_tools); p=$(run_program)
    fi
    prog+=("$p") tools+=("$t") screen+=("$s") ratios+=("$(ratio "$p" "$t")")
done
rss=$(printf '3 1 1\n' | /usr/bin/time -f %M "$prokat" 2>&1 > /dev/null | tail -1)
bytes=$(stat -c %s texnika.txt)

: > texnika.txt
up=() tr=()
for ((i = 0; i < 4 * runs; ++i)); do
    up+=("$(run_startup)") tr+=("$(run_true)")
done

mp=$(printf '%s\n' "${prog[@]}" | median)
mt=$(printf '%s\n' "${tools[@]}" | median)
ms=$(printf '%s\n' "${screen[@]}" | median)
mr=$(printf '%s\n' "${ratios[@]}" | median)
mu=$(printf '%s\n' "${up[@]}" | median)
mtr=$(printf '%s\n' "${tr[@]}" | median)
echo "records $n, data file $bytes bytes, screen $(stat -c %s screen.out) bytes, $runs runs"
echo "program '3 1 1'        median ${mp} us"
echo "cat+sync+mv+sync .     median ${mt} us   ratio $(ratio "$mp" "$mt") (median of paired ratios $mr)"
echo "  + cat of the screen  median ${ms} us   ratio $(ratio "$mp" "$ms")"
echo "program peak RSS       ${rss} KiB = $(ratio "$((rss * 1024))" "$bytes") x the data file"
echo "start-up, empty file   median ${mu} us   (/bin/true: ${mtr} us)"
