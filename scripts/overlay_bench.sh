#!/usr/bin/env bash
# The overlay on the tests' Xvfb and PulseAudio (tests/support/desktop.sh):
# bench/overlay_bench's X11 cases without and with a compositing manager
# (xcompmgr), then the whole program's CPU share, measured over 10 s each
# after 2 s in the state:
#   - the assistant with no session, the overlay hidden, the wake word off,
#     and the same on the console shell;
#   - the developer preview listening (quiet: the overlay visible, steady);
#   - the developer preview speaking a reply (waves and caption moving);
#   - the same at scale 2 (Xft.dpi 192, a 1016 × 472 frame).
# Beside each share: the median time of one UI step that presents a frame and
# of one that finds it unchanged, from bench/overlay_bench in the same look.
# Last, on the Xwayland of a headless KDE session (KWin) that the bench starts
# itself: the overlay window's geometry changes and frames put each second,
# listening to silence, to a loud voice, and speaking.
# The machine's load is printed first: the shares mean little on a busy one.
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

echo "-- load: $(uptime)"
echo "-- overlay_bench, no compositing manager (the shaped path)"
"$build/bench/overlay_bench" --benchmark_filter='X11|Present|ui_step' 2>/dev/null | grep -E '^(BM_|ui_step)'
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

# The median of one UI step of overlay_bench's case NAME, in microseconds.
step_median() {
  "$build/bench/overlay_bench" --benchmark_filter="^ui_step/$1\$" 2>/dev/null |
    sed -n 's/.*median_us=\([0-9.k]*\).*/\1/p' | sed 's/\([0-9.]*\)k$/\1e3/' |
    awk '{ printf "%.0f", $1 }'
}

# LABEL PID [LOOK]: the CPU share over 10 s, and with LOOK (hidden,
# listening, speaking) the medians of its UI steps.
measure() {
  local label=$1 pid=$2 look=${3:-}
  local before after steps=""
  sleep 2  # the steady state: start-up and the entry into the state are over
  before=$(cpu "$pid")
  sleep 10
  after=$(cpu "$pid")
  if [ "$look" = hidden ]; then
    steps="  (UI step: $(step_median hidden) us)"
  elif [ -n "$look" ]; then
    steps="  (UI step presenting a frame: $(step_median "${look}_present") us, unchanged: $(step_median "${look}_unchanged") us)"
  fi
  awk -v l="$label" -v b="$before" -v a="$after" -v s="$steps" 'BEGIN { printf "%-48s %5.1f %% of one core%s\n", l, (a - b) * 10, s }'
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
measure "no session, overlay hidden, wake word off" "$idle" hidden
kill "$idle"; wait "$idle" 2>/dev/null || true
# The same loop on the console shell: what the overlay adds to it.
run_assistant 1
measure "the same on the console shell" "$idle"
kill "$idle"; wait "$idle" 2>/dev/null || true

"$exe" --dev-ui >"$work/dev.out" 2>"$work/dev.err" &
dev=$!; pids+=($dev)
wait_for "$work/dev.out" "state: listening (quiet)"
measure "visible, listening quietly (dev preview)" "$dev" listening
for _ in 1 2 3; do xdotool key alt+space; done
wait_for "$work/dev.out" "state: ai speaking + caption"
measure "visible, speaking with a caption (dev preview)" "$dev" speaking
kill "$dev"; wait "$dev" 2>/dev/null || true

echo "-- the same at scale 2 (Xft.dpi 192)"
echo "Xft.dpi: 192" | xrdb -merge
"$exe" --dev-ui >"$work/dev2.out" 2>"$work/dev2.err" &
dev=$!; pids+=($dev)
wait_for "$work/dev2.out" "state: listening (quiet)"
for _ in 1 2 3; do xdotool key alt+space; done
wait_for "$work/dev2.out" "state: ai speaking + caption"
measure "scale 2, speaking with a caption (dev preview)" "$dev" speaking

echo "-- on KWin's Xwayland: the window's geometry changes and frames each second"
"$build/bench/overlay_bench" --benchmark_filter='xwayland_look' 2>/dev/null | grep -E '^xwayland_look'
