#!/usr/bin/env bash
# One launcher per folder: the Linux launcher, or the Windows executable under Wine. Checked from
# outside: with a launcher running and the keyboard taken away from its window, a second start
# from the same folder ends at once with status 0, opens no second window and (Linux) gives the
# first window the keyboard; under Wine the first window is minimised before, and the second
# start restores it and makes it the foreground window (seen from the Windows side by
# tests/e2e/window_probe.c); a launcher started from another folder runs beside it; the first
# still closes with status 0.
#   single_instance.sh linux LAUNCHER
#   single_instance.sh wine BUILD_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 linux LAUNCHER | wine BUILD_DIR" >&2; exit 2; }
mode=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

start_xvfb
game="$E2E_DIR/game"
other="$E2E_DIR/other"
case $mode in
  linux)
    program=kestrelwind
    cp "$2" "$E2E_DIR/program"
    launch=(./kestrelwind)
    ;;
  wine)
    program=Kestrelwind.exe
    wine_launcher "$2" "$E2E_DIR/program"
    ;;
  *) fail "unknown mode $mode" ;;
esac
for dir in "$game" "$other"; do
  mkdir -p "$dir"
  cp "$E2E_DIR/program" "$dir/$program"
  write_closed_settings "$dir"
done

windows_named() { xdotool search --onlyvisible --name '^Kestrelwind$' 2>/dev/null | wc -l; }

start_launcher "$game" "${launch[@]}"
first_pid=$LAUNCHER_PID
wait_for_window Kestrelwind 90
first_window=$WIN_ID
wait_until 60 "the enabled (gold) primary button" window_pixel_is $BUTTON_X $BUTTON_Y $GOLD

# The keyboard goes to the root window: nobody's.
root=$(xwininfo -root | awk '/Window id:/ { print $4; exit }')
xdotool windowfocus "$root"
[ "$(xdotool getwindowfocus)" != "$((first_window))" ] || fail "could not take the keyboard from the window"

if [ "$mode" = wine ]; then
  require_tools x86_64-w64-mingw32-gcc
  probe="$E2E_DIR/window_probe.dll"
  x86_64-w64-mingw32-gcc -shared -O2 -o "$probe" "$(dirname "${BASH_SOURCE[0]}")/window_probe.c" \
    2>"$E2E_DIR/probe.build.log" || fail "the window probe did not build (see probe.build.log)"
  probe_path=$(env "${WINE_ENV[@]}" "$WINE" winepath -w "$probe" 2>/dev/null)
  # probe ENTRY: the probe's line about the launcher's window.
  probe() {
    env "${WINE_ENV[@]}" timeout 60 "$WINE" rundll32.exe "$probe_path,$1" Kestrelwind ||
      fail "rundll32 could not run the window probe's $1"
    tail -n 1 "$probe.log"
  }
  [ "$(probe minimise_window)" = minimised ] || fail "the probe did not minimise the window"
  minimised() { [ "$(probe report_window)" = "iconic 1 foreground 0" ]; }
  wait_until 10 "the window minimised and not in the foreground" minimised
fi

# The second start from the same folder.
LAUNCHER_PID=""
(cd "$game" && exec env -i PATH=/usr/bin:/bin HOME="$E2E_DIR/home" DISPLAY="$DISPLAY" "${LAUNCH_ENV[@]}" \
  timeout -k 5 60 "${launch[@]}") >"$E2E_DIR/second.out" 2>"$E2E_DIR/second.err" &
second_pid=$!
E2E_PIDS+=("$second_pid")
second_status=0
wait "$second_pid" || second_status=$?
forget_pid "$second_pid"
[ "$second_status" -eq 0 ] || fail "the second start ended with status $second_status"
alive "$first_pid" || fail "the first launcher ended"
[ "$(windows_named)" -eq 1 ] || fail "$(windows_named) launcher windows after the second start"
focused() { [ "$(xdotool getwindowfocus)" = "$((first_window))" ]; }
LAUNCHER_PID=$first_pid
# Wine moves the X keyboard focus to a borderless window only through a window manager, and
# this X server has none: there the Windows side of the hand-over (SetForegroundWindow) cannot
# be seen from outside.
if [ "$mode" = linux ]; then
  wait_until 10 "the first window to take the keyboard" focused
  log "the second start ended with 0 and the first window has the keyboard"
else
  restored() { [ "$(probe report_window)" = "iconic 0 foreground 1" ]; }
  wait_until 10 "the first window restored and in the foreground" restored
  log "the second start ended with 0 and the first window is restored, in the foreground"
fi

# Another folder is another launcher.
start_launcher "$other" "${launch[@]}"
other_pid=$LAUNCHER_PID
two_windows() { [ "$(windows_named)" -eq 2 ]; }
wait_until 90 "a window for the launcher of another folder" two_windows
stop_pid "$other_pid"
forget_pid "$other_pid"

LAUNCHER_PID=$first_pid
WIN_ID=$first_window
find_window_by_id() {
  local info
  info=$(xwininfo -id "$first_window" 2>/dev/null) || return 1
  WIN_X=$(awk '/Absolute upper-left X:/ { print $4 }' <<<"$info")
  WIN_Y=$(awk '/Absolute upper-left Y:/ { print $4 }' <<<"$info")
  WIN_W=$(awk '/Width:/ { print $2 }' <<<"$info")
  WIN_H=$(awk '/Height:/ { print $2 }' <<<"$info")
}
find_window_by_id
close_window
wait_for_exit 60
[ "$LAUNCHER_STATUS" -eq 0 ] || fail "exit status $LAUNCHER_STATUS after the close control"
