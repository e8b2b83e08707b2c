#!/usr/bin/env bash
# with-session-bus.sh <command> [args...]
#
# Runs <command> against a private D-Bus session bus with a real notification
# server on it, and stops everything it started when the command ends. The
# command's exit status is the script's exit status.
#
# The command gets:
#   DBUS_SESSION_BUS_ADDRESS  the private bus (a unix socket in a temporary directory)
#   DISPLAY                   the private X display (Xvfb) the server draws on;
#                             unset when there is no server
#
# Optional settings, from the environment:
#   WITH_SESSION_BUS_SERVER=none  start the bus only, with no notification server
#                                 (the bus has no service files, so none is activated)
#   WITH_SESSION_BUS_SERVER=notify-osd
#                                 notify-osd instead of dunst: a server without the
#                                 "actions" capability
#   WITH_SESSION_BUS_MARKUP=no    the server shows bodies as plain text and does
#                                 not claim the "body-markup" capability
#   WITH_SESSION_BUS_MENU=<program>  dunst's context menu (`dunstctl context`) runs
#                                 <program> in place of dmenu: it gets the actions'
#                                 lines on its input and prints the one chosen
#   WITH_SESSION_BUS_TIMEOUT=<s>  seconds a notification stays on screen (default 1;
#                                 0: until it is clicked or closed)
#
# Needs dbus-daemon and dbus-send (dbus), Xvfb (xvfb) and dunst (or notify-osd). Listens on unix
# sockets only; picks a free display number from :90 up.
set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 <command> [args...]" >&2
    exit 2
fi

server="${WITH_SESSION_BUS_SERVER:-dunst}"
markup="${WITH_SESSION_BUS_MARKUP:-full}"
timeout="${WITH_SESSION_BUS_TIMEOUT:-1}"
case "$server" in dunst|notify-osd|none) ;; *) echo "$0: WITH_SESSION_BUS_SERVER must be dunst, notify-osd or none" >&2; exit 2 ;; esac
case "$markup" in full|no) ;; *) echo "$0: WITH_SESSION_BUS_MARKUP must be full or no" >&2; exit 2 ;; esac
case "$timeout" in ''|*[!0-9]*) echo "$0: WITH_SESSION_BUS_TIMEOUT must be a whole number of seconds" >&2; exit 2 ;; esac

# A unix socket path is limited to about 100 bytes, so fall back to /tmp when
# TMPDIR is deep.
base="${TMPDIR:-/tmp}"
[ ${#base} -le 60 ] || base=/tmp
work="$(mktemp -d "$base/vantrel-bus.XXXXXX")" || exit 1

pids=()          # started daemons, stopped in reverse order
command_pid=""   # the command, leader of its own process group

. "$(dirname "${BASH_SOURCE[0]}")/wrapper-common.sh"

cleanup() {
    local i
    # The whole group, so that anything the command started goes too.
    [ -z "$command_pid" ] || stop "-$command_pid"
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop "${pids[i]}"
    done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM


# --- the bus: its own configuration, so it listens on our socket only and
# activates no service from the machine's service directories.
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=1 >"$work/address" 2>"$work/bus.log" </dev/null &
bus_pid=$!
pids+=("$bus_pid")
wait_until 100 has_line "$work/address" || fail "dbus-daemon did not start: $(cat "$work/bus.log")"
DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/address")"
export DBUS_SESSION_BUS_ADDRESS
unset DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE

if [ "$server" != none ]; then
    # --- an X display for the server. Xvfb takes the display number atomically (lock
    # file and socket) and reports it on -displayfd once it accepts clients, so
    # a number in use, even by a run started at the same moment, just fails.
    xvfb_settled() { has_line "$work/display" || ! alive "$xvfb_pid"; }
    display=""
    for ((n = 90; n < 190; n++)); do
        [ -e "/tmp/.X$n-lock" ] && continue
        : >"$work/display"
        Xvfb ":$n" -nolisten tcp -screen 0 800x600x24 -displayfd 3 3>"$work/display" \
            >"$work/xvfb.log" 2>&1 </dev/null &
        xvfb_pid=$!
        if wait_until 100 xvfb_settled && has_line "$work/display"; then
            display=":$(head -n 1 "$work/display")"
            pids+=("$xvfb_pid")
            break
        fi
        kill -KILL "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    done
    [ -n "$display" ] || fail "no free X display for Xvfb: $(cat "$work/xvfb.log")"
    export DISPLAY="$display"

    if [ "$server" = dunst ]; then
        # --- the notification server, with settings of its own rather than the
        # user's; it shows a notification for $timeout second(s) and keeps no history.
        cat >"$work/dunstrc" <<EOF
[global]
    monitor = 0
    follow = none
    markup = $markup
    history_length = 0
$([ -n "${WITH_SESSION_BUS_MENU:-}" ] && printf '    dmenu = %s\n' "$WITH_SESSION_BUS_MENU")
[urgency_low]
    timeout = $timeout
[urgency_normal]
    timeout = $timeout
[urgency_critical]
    timeout = $timeout
EOF
        XDG_CONFIG_HOME="$work" dunst -config "$work/dunstrc" >"$work/dunst.log" 2>&1 </dev/null &
        dunst_pid=$!
        pids+=("$dunst_pid")
    else
        # notify-osd takes no settings; it draws on the same private display.
        notify_osd="$(ls /usr/lib/*/notify-osd 2>/dev/null | head -n 1)"
        [ -x "$notify_osd" ] || fail "notify-osd is not installed"
        "$notify_osd" >"$work/dunst.log" 2>&1 </dev/null &
        dunst_pid=$!
        pids+=("$dunst_pid")
    fi
    owned() {
        alive "$dunst_pid" || return 0   # stop waiting; reported below
        dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null |
            grep -q true
    }
    wait_until 150 owned && alive "$dunst_pid" ||
        fail "$server did not take org.freedesktop.Notifications: $(cat "$work/dunst.log")"
else
    unset DISPLAY   # nothing of the user's desktop, either
fi

# The command runs in the background, in a process group of its own: a signal
# to this script then runs the EXIT trap at once, and the trap can stop the
# command together with everything it started.
set -m
"$@" &
command_pid=$!
set +m
wait "$command_pid"
exit $?
