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
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT INT TERM

# The local identity server, unless VITE_KEYCLOAK_URL points elsewhere.
if [ -z "${VITE_KEYCLOAK_URL:-}" ]; then
  kc_port=8180
  if ! curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null; then
    echo "run: starting the local identity server (Keycloak); this takes a minute or two"
    mkdir -p "$root/build"
    "$root/devstack/keycloak/keycloak.sh" "$kc_port" > "$root/build/keycloak.log" 2>&1 &
    pids+=($!)
    for i in $(seq 1 300); do
      curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null && break
      kill -0 "${pids[-1]}" 2>/dev/null || { tail -30 "$root/build/keycloak.log"; echo "run: Keycloak did not start" >&2; exit 1; }
      [ $((i % 10)) -eq 0 ] && echo "run: still waiting for Keycloak ($((i * 2)) s)"
      sleep 2
    done
  fi
  export VITE_KEYCLOAK_URL="http://127.0.0.1:$kc_port"
  echo "run: identity server at $VITE_KEYCLOAK_URL; sign in as ola / ola-haslo (or jan / jan-haslo)"
fi

# The local development back end, unless VITE_BACKEND_URL points elsewhere. Its database
# file keeps the computer's pairing across runs.
if [ -z "${VITE_BACKEND_URL:-}" ]; then
  mkdir -p "$root/build/devstack"
  exec {backend_fd}< <("$root/devstack/backend/run.sh" --port 8080 --keycloak-url "$VITE_KEYCLOAK_URL" \
    --db "$root/build/devstack/backend.sqlite3" 2> "$root/build/devstack/backend.log")
  pids+=($!)
  read -r -t 60 line <&$backend_fd || { tail -30 "$root/build/devstack/backend.log"; echo "run: the back end did not start" >&2; exit 1; }
  export VITE_BACKEND_URL="${line##* }"
  echo "run: development back end at $VITE_BACKEND_URL (teacher page: $VITE_BACKEND_URL/, control secret zelbra-dev-control)"
fi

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
pids+=($!)
read -r -t 15 number <&$fd || { echo "run: the virtual display did not start" >&2; exit 1; }
export DISPLAY=":$number"
run_app &
app_pid=$!
pids+=($app_pid)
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
