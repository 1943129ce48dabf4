#!/usr/bin/env bash
# The overlay on the tests' Xvfb and PulseAudio (tests/support/desktop.sh):
# bench/overlay_bench's X11 cases without and with a compositing manager
# (xcompmgr), then the whole program's CPU share, measured over 10 s each:
#   - the assistant with no session, the overlay hidden, the wake word off,
#     and the same on the console shell;
#   - the developer preview listening (quiet: the overlay visible, steady);
#   - the developer preview speaking a reply (waves and caption moving).
# Usage: overlay_bench.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
exe="$here/target/Vocora.app/Contents/MacOS/Vocora"
work=$(mktemp -d)
harness="$work/desktop"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  bash "$here/tests/support/desktop.sh" stop "$harness" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/tests/support/desktop.sh" start "$harness" >/dev/null
set -a; . "$harness/desktop.env"; set +a
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export TMPDIR="$work"

echo "-- overlay_bench, no compositing manager (the shaped path)"
"$build/bench/overlay_bench" --benchmark_filter='X11|Present' 2>/dev/null | grep -E '^BM_'
echo "-- overlay_bench under xcompmgr (the blended path)"
xcompmgr 2>/dev/null & comp=$!; pids+=($comp)
sleep 1  # xcompmgr takes the _NET_WM_CM_S0 selection when it starts
"$build/bench/overlay_bench" --benchmark_filter='Present' 2>/dev/null | grep -E '^BM_'
kill "$comp"; wait "$comp" 2>/dev/null || true
echo "-- whole program, CPU share over 10 s (no compositing manager, scale 1)"
tick=$(getconf CLK_TCK)

# CPU seconds (user + system) of a process so far.
cpu() { awk -v t="$tick" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }

# Waits (bounded) until FILE holds TEXT.
wait_for() {
  for _ in $(seq 1 600); do grep -qF "$2" "$1" && return 0; sleep 0.1; done
  echo "timed out waiting for: $2" >&2; return 1
}

measure() {
  local label=$1 pid=$2
  local before after
  before=$(cpu "$pid")
  sleep 10
  after=$(cpu "$pid")
  awk -v l="$label" -v b="$before" -v a="$after" 'BEGIN { printf "%-45s %5.1f %% of one core\n", l, (a - b) * 10 }'
}

# The assistant, idle. Its first start writes the default settings, whose
# wake word is on: switch it off and start again.
run_assistant() {
  HOME="$work/home" VOCORA_OPENAI_API_KEY=bench-key VOCORA_CONSOLE_UI=${1:-} "$exe" \
    >"$work/idle.out" 2>"$work/idle.err" &
  idle=$!; pids+=($idle)
  wait_for "$work/idle.out" "waiting for Option+Space"
}
run_assistant
kill "$idle"; wait "$idle" 2>/dev/null || true
sed -i 's/"wake_word": true/"wake_word": false/' "$work/home/.local/share/vocora-zelt/settings.json"
run_assistant
measure "no session, overlay hidden, wake word off" "$idle"
kill "$idle"; wait "$idle" 2>/dev/null || true
# The same loop on the console shell: what the overlay adds to it.
run_assistant 1
measure "the same on the console shell" "$idle"
kill "$idle"; wait "$idle" 2>/dev/null || true

"$exe" --dev-ui >"$work/dev.out" 2>"$work/dev.err" &
dev=$!; pids+=($dev)
wait_for "$work/dev.out" "state: listening (quiet)"
measure "visible, listening quietly (dev preview)" "$dev"
for _ in 1 2 3; do xdotool key alt+space; done
wait_for "$work/dev.out" "state: ai speaking + caption"
measure "visible, speaking with a caption (dev preview)" "$dev"
