#!/usr/bin/env bash
# Runs the desktop tests (Xvfb, KWin and mutter) again and again on two
# cores while the other cores are kept busy, the way a small CI machine runs
# them, and prints each test's failures. Exits non-zero when any round failed.
#
#   scripts/desktop_rounds.sh [options] [BUILD]      (BUILD: build)
#     -n ROUNDS   how many rounds (10)
#     -c CPUS     the cores the tests run on, as taskset takes them (0,1)
#     -r REGEX    only the desktop tests whose names match (all)
#     -l FILE     take this flock around each round, to share the desktop
#                 with other runs that take it
#     -q          no busy loops on the other cores: for a machine whose other
#                 work keeps them busy already
#
# Each round's ctest output is in BUILD/desktop-rounds/round-N.log.
set -euo pipefail

rounds=10 cpus=0,1 regex='' lock='' load=1
while getopts 'n:c:r:l:q' opt; do
    case "$opt" in
    n) rounds=$OPTARG ;;
    c) cpus=$OPTARG ;;
    r) regex=$OPTARG ;;
    l) lock=$OPTARG ;;
    q) load= ;;
    *) sed -n '2,14p' "$0" >&2 && exit 2 ;;
    esac
done
shift $((OPTIND - 1))
build=$(cd "${1:-build}" && pwd)
out="$build/desktop-rounds"
rm -rf "$out"
mkdir -p "$out"

# "0,1" or "2-5,8" as one core a line.
expand() {
    local IFS=, part
    for part in $1; do
        if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}

# One busy loop on each core the tests do not run on.
busy=()
stop_busy() {
    for pid in "${busy[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    busy=()
}
trap stop_busy EXIT
if [ -n "$load" ]; then
    pinned=" $(expand "$cpus" | tr '\n' ' ') "
    for ((core = 0; core < $(nproc --all); ++core)); do
        if [[ $pinned != *" $core "* ]]; then
            taskset -c "$core" sh -c 'while :; do :; done' &
            busy+=($!)
        fi
    done
    echo "busy loops on ${#busy[@]} cores"
fi

args=(ctest -L desktop --output-on-failure --timeout 600)
[ -z "$regex" ] || args+=(-R "$regex")
declare -A failed=()
failing_rounds=0
for ((round = 1; round <= rounds; ++round)); do
    started=$(date +%s)
    status=0
    if [ -n "$lock" ]; then
        (cd "$build" && flock "$lock" taskset -c "$cpus" "${args[@]}") >"$out/round-$round.log" 2>&1 ||
            status=$?
    else
        (cd "$build" && taskset -c "$cpus" "${args[@]}") >"$out/round-$round.log" 2>&1 || status=$?
    fi
    summary=$(grep -E '^[0-9]+% tests passed' "$out/round-$round.log" || echo "no summary")
    echo "round $round: $summary, $(($(date +%s) - started)) s"
    if [ "$status" -ne 0 ]; then
        failing_rounds=$((failing_rounds + 1))
        # Lines such as "  7 - ui/Name (Failed)" under "The following tests FAILED:".
        named=0
        while read -r name; do
            [ -n "$name" ] || continue
            echo "  failed: $name"
            failed[$name]="${failed[$name]:-} $round"
            named=$((named + 1))
        done < <(sed -n '/The following tests FAILED:/,$p' "$out/round-$round.log" |
            sed -n 's/^[[:space:]]*[0-9]* - \(.*\)$/\1/p')
        [ "$named" -gt 0 ] || echo "  ctest failed with $status, no test named (see $out/round-$round.log)"
    fi
done

echo "== $rounds rounds on cores $cpus: $failing_rounds with failures"
for name in "${!failed[@]}"; do
    echo "$name: failed in rounds${failed[$name]}"
done
[ "$failing_rounds" -eq 0 ]
