#!/bin/sh
# Runs a command on a private X display (Xvfb) with openbox as its window manager, as a desktop
# user would have it, and stops both afterwards whatever the command does.
# Usage: with_display.sh COMMAND [ARGS...]
set -u

# Listing a test binary's cases needs no display.
for argument in "$@"; do
  case "$argument" in --gtest_list_tests) exec "$@" ;; esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/brackwen-display.XXXXXX") || exit 1
xvfb_pid=""
openbox_pid=""
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$openbox_pid" ] && wait "$openbox_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# -displayfd lets the server pick a free display number, so parallel runs never collide.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
tries=0
while [ ! -s "$work/display" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "with_display.sh: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
unset WAYLAND_DISPLAY
# No session bus, accessibility bus or settings daemon here: tell the libraries not to look.
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
GSETTINGS_BACKEND=memory
NO_AT_BRIDGE=1
GDK_BACKEND=x11
export DBUS_SESSION_BUS_ADDRESS GSETTINGS_BACKEND NO_AT_BRIDGE GDK_BACKEND

openbox --sm-disable --config-file /etc/xdg/openbox/rc.xml >"$work/openbox.log" 2>&1 &
openbox_pid=$!
tries=0
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$openbox_pid" 2>/dev/null; then
    echo "with_display.sh: openbox did not start" >&2
    cat "$work/openbox.log" >&2
    exit 1
  fi
  sleep 0.1
done

"$@"
status=$?
exit "$status"
