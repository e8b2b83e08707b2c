# Shared by the service wrappers in this folder; sourced, not run.

# stop <pid> or stop -<process group>: asks, then insists after three seconds.
stop() {
    local tries
    kill -TERM -- "$1" 2>/dev/null || return 0
    kill -CONT -- "$1" 2>/dev/null   # a test may have paused the process
    for ((tries = 0; tries < 30; tries++)); do
        kill -0 -- "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "$1" 2>/dev/null
}

# Stops what the wrapper started (its array `pids`, newest first) and removes its
# `work` folder; stop_started_at_exit makes that happen however the wrapper ends.
stop_started() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop "${pids[i]}"
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$work"
}
stop_started_at_exit() {
    trap stop_started EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

fail() {
    echo "$0: $*" >&2
    exit 1
}

# waits up to $1 tenths of a second for the command "${@:2}" to succeed
wait_until() {
    local tries="$1"
    shift
    while ! "$@"; do
        ((tries-- > 0)) || return 1
        sleep 0.1
    done
}

alive() { kill -0 "$1" 2>/dev/null; }
has_line() { [ -s "$1" ] && [ -n "$(head -n 1 "$1")" ]; }

# Runs the wrapped command "$@" and exits with its status. It runs in the
# background so that a signal to the wrapper stops it too (the EXIT trap runs at
# once instead of after the command).
run_wrapped_command() {
    local command_pid status
    "$@" &
    command_pid=$!
    pids+=("$command_pid")
    wait "$command_pid"
    status=$?
    unset 'pids[-1]'   # reaped: its pid must not be signalled again
    exit "$status"
}
