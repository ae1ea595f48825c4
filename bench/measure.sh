# shellcheck shell=bash
# The benches' clock and figures, sourced by them.
#
#   now                  the wall clock in microseconds (no fork)
#   time_it CMD...       runs CMD and prints its wall-clock time in
#                        microseconds
#   stats [WIDTH]        "median (min-max)" in ms of the microsecond
#                        figures on standard input, the median WIDTH wide
#                        (default 8)
#   rstats               "median (min-max)" of the ratios on standard input
#   ratio A B            A / B to four places
#   pair WHAT PROG BASE [PREP]
#                        runs the commands PROG and BASE $runs times in
#                        alternating order and prints one line: WHAT (8
#                        wide), the stats of each and of their ratios; each
#                        timed run follows PREP, or, without one, the same
#                        command run once untimed (warm)

now() { local t=$EPOCHREALTIME; echo "${t/./}"; }

time_it() {
    local t0 t1
    t0=$(now)
    "$@"
    t1=$(now)
    echo $((t1 - t0))
}

stats() {
    sort -n | awk -v w="${1:-8}" '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%" w ".1f ms (%.1f-%.1f)", m / 1000, a[1] / 1000, a[NR] / 1000}'
}

rstats() { sort -g | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.2f (%.2f-%.2f)", m, a[1], a[NR]}'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }

pair() {
    local what=$1 prog=$2 base=$3 prep=${4:-} p b i side cmd
    local ps=() bs=() rs=()
    for ((i = 0; i < runs; ++i)); do
        for side in $( ((i % 2)) && echo "prog base" || echo "base prog"); do
            cmd=$prog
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
