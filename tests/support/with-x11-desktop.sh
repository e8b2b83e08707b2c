#!/usr/bin/env bash
# with-x11-desktop.sh <command> [args...]
#
# Runs <command> on a private X11 desktop: an Xvfb server (1280x800, 24-bit)
# with the openbox window manager, whose EWMH support (client list, window
# pids, active window, desktops) is what the code under test talks to. Stops
# everything it started when the command ends; the command's exit status is
# the script's exit status.
#
# The command gets:
#   DISPLAY   the private display
#
# Optional settings, from the environment:
#   VANTREL_WITH_TRAY=1   also start trayer as the system-tray host, and wait
#                         until its panel is on screen
#   VANTREL_X11_SCREEN    the screen's size, WIDTHxHEIGHT (default 1280x800); a
#                         test at 200 % scale takes a screen twice that size
#
# Needs Xvfb (xvfb), openbox, xdpyinfo and xprop (x11-utils), and for the tray
# trayer and xdotool. Listens on unix sockets only; picks a free display
# number from :91 up.
set -u

if [ $# -lt 1 ]; then
    echo "usage: $0 <command> [args...]" >&2
    exit 2
fi

with_tray="${VANTREL_WITH_TRAY:-0}"
case "$with_tray" in 0|1) ;; *) echo "$0: VANTREL_WITH_TRAY must be 0 or 1" >&2; exit 2 ;; esac

base="${TMPDIR:-/tmp}"
[ -d "$base" ] && [ -w "$base" ] || base=/tmp
work="$(mktemp -d "$base/vantrel-x11.XXXXXX")" || exit 1

pids=()   # started processes, stopped in reverse order
. "$(dirname "${BASH_SOURCE[0]}")/wrapper-common.sh"

stop_started_at_exit


for tool in Xvfb openbox xdpyinfo xprop; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
if [ "$with_tray" = 1 ]; then
    for tool in trayer xdotool; do
        command -v "$tool" >/dev/null || fail "$tool is not installed"
    done
fi

# --- the X server. Xvfb takes the display number atomically (lock file and
# socket) and reports it on -displayfd once it accepts clients, so a number
# taken by a run started at the same moment just makes this attempt fail and
# the next number is tried. xdpyinfo then confirms the server answers.
# -noreset: by default the server resets whenever its last client leaves (here
# xdpyinfo), and a client connecting during the reset is turned away.
xvfb_settled() { has_line "$work/display" || ! alive "$xvfb_pid"; }
display=""
for ((n = 91; n < 191; n++)); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$work/display"
    Xvfb ":$n" -screen 0 "${VANTREL_X11_SCREEN:-1280x800}x24" -nolisten tcp -noreset -displayfd 3 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 </dev/null &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    if wait_until 100 xvfb_settled && has_line "$work/display" &&
        wait_until 50 xdpyinfo -display ":$n" >/dev/null 2>&1; then
        display=":$n"
        break
    else
        kill -KILL "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        unset 'pids[-1]'
    fi
done
[ -n "$display" ] || fail "no free X display for Xvfb: $(cat "$work/xvfb.log")"
export DISPLAY="$display"

# --- the window manager, with settings of its own rather than the user's or
# the machine's: two desktops, focus follows activation, no session manager.
# It is ready once it has set the EWMH check window on the root.
cat >"$work/openbox.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus>
    <focusNew>yes</focusNew>
    <followMouse>no</followMouse>
  </focus>
  <placement><policy>Smart</policy></placement>
  <desktops>
    <number>2</number>
    <firstdesk>1</firstdesk>
    <popupTime>0</popupTime>
  </desktops>
</openbox_config>
EOF
XDG_CONFIG_HOME="$work" XDG_CACHE_HOME="$work" XDG_DATA_HOME="$work" \
    openbox --sm-disable --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1 </dev/null &
openbox_pid=$!
pids+=("$openbox_pid")
wm_ready() {
    alive "$openbox_pid" || return 0   # stop waiting; reported below
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}
wait_until 150 wm_ready && alive "$openbox_pid" ||
    fail "openbox did not start on $DISPLAY: $(cat "$work/openbox.log" "$work/xvfb.log")"

# --- the system-tray host. The tray selection (_NET_SYSTEM_TRAY_S0) cannot be
# read with the command-line tools at hand; trayer takes it while building its
# panel, before it maps the panel, so a visible trayer window means it is there.
if [ "$with_tray" = 1 ]; then
    trayer --edge top --align right --widthtype request --height 24 \
        --SetDockType true --SetPartialStrut true --transparent false \
        >"$work/trayer.log" 2>&1 </dev/null &
    trayer_pid=$!
    pids+=("$trayer_pid")
    tray_ready() {
        alive "$trayer_pid" || return 0   # stop waiting; reported below
        [ -n "$(xdotool search --onlyvisible --class trayer 2>/dev/null)" ]
    }
    wait_until 150 tray_ready && alive "$trayer_pid" ||
        fail "trayer did not start: $(cat "$work/trayer.log")"
fi

run_wrapped_command "$@"
