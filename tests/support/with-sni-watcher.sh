#!/usr/bin/env bash
# with-sni-watcher.sh <command> [args...]
#
# Runs <command> with a StatusNotifierWatcher and a registered StatusNotifierHost on
# the session bus (tests/support/sni-watcher.py), as a KDE, XFCE or GNOME-with-
# AppIndicator panel provides them, and stops the watcher when the command ends. Run it
# inside with-session-bus.sh: it needs DBUS_SESSION_BUS_ADDRESS of a private bus.
# The command's exit status is the script's exit status.
#
# The command gets:
#   VANTREL_SNI_WATCHER_LOG   the watcher's output: "item registered: <item>" lines
#
# Optional settings, from the environment:
#   WITH_SNI_HOST=no   the watcher runs without a host (Qt then uses XEmbed)
#
# Needs python3-dbus and python3-gi (Debian's /usr/bin/python3).
set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 <command> [args...]" >&2
    exit 2
fi
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "$0: no session bus; run me inside with-session-bus.sh" >&2; exit 2; }
host="${WITH_SNI_HOST:-yes}"
case "$host" in yes|no) ;; *) echo "$0: WITH_SNI_HOST must be yes or no" >&2; exit 2 ;; esac

base="${TMPDIR:-/tmp}"
[ -d "$base" ] && [ -w "$base" ] || base=/tmp
work="$(mktemp -d "$base/vantrel-sni.XXXXXX")" || exit 1

pids=()
. "$(dirname "${BASH_SOURCE[0]}")/wrapper-common.sh"

stop_started_at_exit

options=()
[ "$host" = yes ] || options+=(--no-host)
: >"$work/watcher.log"
/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/sni-watcher.py" "${options[@]}" >"$work/watcher.log" 2>&1 </dev/null &
watcher_pid=$!
pids+=("$watcher_pid")
watcher_ready() {
    alive "$watcher_pid" || return 0   # stop waiting; reported below
    grep -q '^ready$' "$work/watcher.log"
}
wait_until 150 watcher_ready && alive "$watcher_pid" ||
    fail "the StatusNotifierWatcher did not start: $(cat "$work/watcher.log")"
export VANTREL_SNI_WATCHER_LOG="$work/watcher.log"

run_wrapped_command "$@"
