#!/usr/bin/env bash
# Starts or stops the private X server and sound server of the desktop tests.
#   desktop.sh start DIR   Xvfb on a free display, PulseAudio with the null
#                          sinks "speaker" and "mic", in a private HOME and
#                          XDG_RUNTIME_DIR; writes DIR/desktop.env for the tests
#   desktop.sh sound DIR   only PulseAudio, for a test that needs a sound
#                          server of its own (to lose it mid-stream)
#   desktop.sh stop DIR    stops what start left, by the process ids it recorded
set -euo pipefail

action=${1:?usage: desktop.sh start|sound|stop DIR}
dir=${2:?usage: desktop.sh start|sound|stop DIR}
wait_seconds=20

log() { echo "desktop: $*"; }

# True when the recorded pid still runs the program we started (pids recycle).
ours() {
    local pid=$1 name=$2
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q "$name"
}

stop_one() {
    local file=$1 name=$2
    [ -f "$file" ] || return 0
    local pid
    pid=$(cat "$file")
    if ours "$pid" "$name"; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            ours "$pid" "$name" || break
            sleep 0.1
        done
        if ours "$pid" "$name"; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
        log "stopped $name ($pid)"
    fi
    rm -f "$file"
}

stop_all() {
    stop_one "$dir/pulseaudio.pid" pulseaudio
    stop_one "$dir/xvfb.pid" Xvfb
    if [ -f "$dir/runtime_dir" ]; then
        rm -rf "$(cat "$dir/runtime_dir")"
        rm -f "$dir/runtime_dir"
    fi
    rm -f "$dir/desktop.env"
}

# Waits until "$@" succeeds or the time is up.
wait_for() {
    local what=$1
    shift
    for _ in $(seq $((wait_seconds * 10))); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    log "$what did not come up in ${wait_seconds}s"
    return 1
}

display_written() { [ -s "$dir/display" ] && grep -q '^[0-9][0-9]*$' "$dir/display"; }

start_xvfb() {
    rm -f "$dir/display"
    # -displayfd picks a free display, so parallel runs never collide.
    # -noreset: when the last client leaves, a resetting server refuses the
    # next test's connection for a moment.
    Xvfb -displayfd 3 -screen 0 1512x982x24 -nolisten tcp -noreset \
        3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    if ! wait_for Xvfb display_written; then
        cat "$dir/xvfb.log"
        return 1
    fi
    display=":$(cat "$dir/display")"
    log "Xvfb on $display (pid $(cat "$dir/xvfb.pid"))"
}

# The pulse socket path must stay under the 108-byte limit of a unix socket.
make_runtime_dir() {
    runtime="$dir/run"
    if [ ${#runtime} -gt 80 ]; then
        runtime=$(mktemp -d /tmp/vocora-desktop.XXXXXX)
    fi
    mkdir -p "$runtime"
    chmod 700 "$runtime"
    echo "$runtime" >"$dir/runtime_dir"
}

session_env=()
set_session_env() {
    session_env=(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u PULSE_SERVER
        HOME="$home" XDG_RUNTIME_DIR="$runtime")
}
in_session() { "${session_env[@]}" "$@"; }

start_pulseaudio() {
    mkdir -p "$home/.config/pulse"
    # A test must never spawn a second server behind the harness's back.
    echo "autospawn = no" >"$home/.config/pulse/client.conf"
    set_session_env
    # Started straight from this shell (env execs it), so $! is its own pid.
    "${session_env[@]}" pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no --load=module-native-protocol-unix \
        --load="module-null-sink sink_name=speaker" --load="module-null-sink sink_name=mic" \
        </dev/null >"$dir/pulseaudio.log" 2>&1 &
    echo $! >"$dir/pulseaudio.pid"
    if ! wait_for PulseAudio in_session pactl info; then
        cat "$dir/pulseaudio.log"
        return 1
    fi
    in_session pactl set-default-sink speaker
    in_session pactl set-default-source mic.monitor
    log "PulseAudio at $runtime/pulse/native (pid $(cat "$dir/pulseaudio.pid"))"
}

write_env() {
    {
        [ -z "${display:-}" ] || echo "DISPLAY=$display"
        echo "HOME=$home"
        echo "XDG_RUNTIME_DIR=$runtime"
        echo "PULSE_SERVER=unix:$runtime/pulse/native"
    } >"$dir/desktop.env.tmp"
    mv "$dir/desktop.env.tmp" "$dir/desktop.env"
}

prepare() {
    mkdir -p "$dir"
    stop_all # leftovers of an aborted run
    home="$dir/home"
    rm -rf "$home"
    mkdir -p "$home"
    make_runtime_dir
}

case "$action" in
start)
    prepare
    if ! start_xvfb || ! start_pulseaudio; then
        stop_all
        exit 1
    fi
    write_env
    ;;
sound)
    prepare
    if ! start_pulseaudio; then
        stop_all
        exit 1
    fi
    write_env
    ;;
stop)
    stop_all
    ;;
*)
    echo "usage: desktop.sh start|sound|stop DIR" >&2
    exit 2
    ;;
esac
