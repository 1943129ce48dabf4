#!/usr/bin/env bash
# Runs the sound-path bench (bench/sound_path) and the loop's sound bench
# (bench/sound_loop) on a private PulseAudio and on a private PipeWire
# (pipewire, wireplumber and pipewire-pulse on a bus of their own), each with
# a steady microphone; a server that cannot start is skipped with a line
# saying so.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
bench="$build/bench/sound_path"
loop_bench="$build/bench/sound_loop"
work=$(mktemp -d /tmp/vocora-sound-bench.XXXXXX)
pids=()

stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
trap 'stop_all; bash "$here/tests/support/desktop.sh" stop "$work/pulse" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

wait_for() {
    for _ in $(seq 100); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

pulseaudio_run() {
    if ! bash "$here/tests/support/desktop.sh" sound "$work/pulse" >"$work/pulse.log" 2>&1; then
        echo "PulseAudio: skipped, the server did not start"
        return
    fi
    (
        set -a
        . "$work/pulse/desktop.env"
        set +a
        pactl load-module module-sine-source source_name=sine rate=48000 >/dev/null
        pactl set-default-source sine
        "$bench" PulseAudio
        "$loop_bench"
    )
    bash "$here/tests/support/desktop.sh" stop "$work/pulse" >/dev/null
}

pipewire_run() {
    for tool in pipewire wireplumber pipewire-pulse dbus-daemon sox pacat; do
        if ! command -v "$tool" >/dev/null; then
            echo "PipeWire: skipped, $tool is not installed"
            return
        fi
    done
    local run="$work/pw/run"
    mkdir -p "$run" "$work/pw/home"
    chmod 700 "$run"
    export XDG_RUNTIME_DIR="$run" HOME="$work/pw/home"
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus" PULSE_SERVER="unix:$run/pulse/native"
    unset DISPLAY WAYLAND_DISPLAY
    dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
        >"$work/dbus.log" 2>&1 &
    pids+=($!)
    wait_for test -S "$run/bus" || true
    pipewire >"$work/pipewire.log" 2>&1 &
    pids+=($!)
    wait_for test -S "$run/pipewire-0" || true
    wireplumber >"$work/wireplumber.log" 2>&1 &
    pids+=($!)
    pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
    pids+=($!)
    if ! wait_for pactl info; then
        echo "PipeWire: skipped, pipewire-pulse did not answer"
        stop_all
        return
    fi
    pactl load-module module-null-sink sink_name=speaker >/dev/null
    pactl load-module module-null-sink sink_name=mic >/dev/null
    # PipeWire has no sine source: a sine played into "mic" is what its
    # monitor hears, steadily. pacat asks for 2 s of latency by default,
    # which runs the graph at its largest quantum (2048 frames, 43 ms) and
    # holds every capture's first audio back by a cycle or two; 21 ms is
    # PipeWire's default quantum, at which a microphone's graph runs.
    sox -n -t raw -r 48000 -c 2 -e float -b 32 - synth 600 sine 440 vol 0.3 2>/dev/null |
        pacat --device=mic --format=float32le --rate=48000 --channels=2 --latency-msec=21 &
    pids+=($!)
    pactl set-default-sink speaker
    pactl set-default-source mic.monitor
    sleep 1
    "$bench" PipeWire
    "$loop_bench"
    stop_all
}

pulseaudio_run
(pipewire_run)
