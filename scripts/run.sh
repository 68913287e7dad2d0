#!/usr/bin/env bash
# Sets everything up, builds zelbra Desktop and runs it. Without a display (a server,
# a container) it starts a virtual one, saves a screenshot of the window and prints
# where it is.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DZELBRA_BUILD_TESTS=ON
app="$root/build/zelbra-desktop"
export NO_AT_BRIDGE=1

# The app keeps secrets in the session's Secret Service: make sure there is a session bus.
run_app() {
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then "$app"; else dbus-run-session -- "$app"; fi
}

if [ -n "${DISPLAY:-}" ]; then
  run_app
  exit $?
fi

shots="$root/build/screenshots"
mkdir -p "$shots"
exec {fd}<> <(:)
Xvfb -displayfd $fd -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
read -r -t 15 number <&$fd || { echo "run: the virtual display did not start" >&2; exit 1; }
export DISPLAY=":$number"
trap 'kill $app_pid $xvfb 2>/dev/null || true' EXIT INT TERM

run_app &
app_pid=$!
for _ in $(seq 1 60); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"zelbra"'; then break; fi
  sleep 0.5
done
sleep 2  # let the page draw
import -window root "$shots/main-window.png"
cat <<MSG

No display was available, so zelbra Desktop runs on the virtual display $DISPLAY.
Screenshot of the window: $shots/main-window.png
Take another one:         DISPLAY=$DISPLAY import -window root shot.png
Stop the app:             Ctrl+C

MSG
wait $app_pid
