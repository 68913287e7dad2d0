#!/usr/bin/env bash
# Sets everything up, builds zelbra Desktop and runs it. Without a display (a server,
# a container) it starts a virtual one, saves a screenshot of the window and prints
# where it is.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pids=()
livekit_down=()
trap 'kill "${pids[@]}" 2>/dev/null || true; [ ${#livekit_down[@]} -eq 0 ] || "${livekit_down[@]}" 2>/dev/null || true' EXIT INT TERM
# Keycloak's start (a minute or two) and livekit-server's build (a few minutes on a new
# machine, mostly fetching Go modules) go on beside the app's build instead of after it.
ZELBRA_SETUP_SKIP_LIVEKIT_SERVER=1 "$root/scripts/setup.sh"
mkdir -p "$root/build"
kc_port=8180
kc_pid=""
if [ -z "${VITE_KEYCLOAK_URL:-}" ] && ! curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null; then
  echo "run: starting the local identity server (Keycloak) beside the build"
  "$root/devstack/keycloak/keycloak.sh" "$kc_port" > "$root/build/keycloak.log" 2>&1 &
  kc_pid=$!
  pids+=("$kc_pid")
fi
livekit_build=""
if [ -z "${LIVEKIT_SERVER:-}" ] && [ -z "${VITE_BACKEND_URL:-}" ] && [ -z "${LIVEKIT_URL:-}" ]; then
  "$root/scripts/fetch-livekit-server.sh" > "$root/build/livekit-server.path" 2> "$root/build/livekit-server-build.log" &
  livekit_build=$!
fi
# With the local back end, the window's panel links go to its stand-in panel pages.
backend_port=8080
# Only the app and the next version's build (the update the local back end offers): the
# tests are the test command's business. Configured as that command configures, so
# neither build undoes the other's.
export ZELBRA_TARGETS="zelbra-desktop zelbra-desktop-next"
if [ -z "${VITE_BACKEND_URL:-}" ]; then
  panel="http://127.0.0.1:$backend_port/panel"
  "$root/scripts/build.sh" -DZELBRA_BUILD_TESTS=ON -DZELBRA_PANEL_URL="$panel" \
    -DZELBRA_PRIVACY_POLICY_URL="$panel/polityka-prywatnosci"
else
  "$root/scripts/build.sh" -DZELBRA_BUILD_TESTS=ON -DZELBRA_PANEL_URL= -DZELBRA_PRIVACY_POLICY_URL=
fi
if [ -n "$livekit_build" ]; then
  if wait "$livekit_build"; then
    LIVEKIT_SERVER=$(cat "$root/build/livekit-server.path")
    export LIVEKIT_SERVER
  else
    tail -5 "$root/build/livekit-server-build.log" >&2
  fi
fi
# shellcheck source=/dev/null
. "$root/build/versions.env"
devstack="$root/build/devstack"
mkdir -p "$devstack"
# The app runs from an install layout so it can update itself; every run starts again
# from the version just built.
app=$("$root/devstack/updates/install-layout.sh" --binary "$root/build/zelbra-desktop" \
  --version "$ZELBRA_VERSION" --root "$devstack/install")
export NO_AT_BRIDGE=1

# The local identity server, unless VITE_KEYCLOAK_URL points elsewhere.
if [ -z "${VITE_KEYCLOAK_URL:-}" ]; then
  if [ -n "$kc_pid" ]; then
    for i in $(seq 1 300); do
      curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null && break
      kill -0 "$kc_pid" 2>/dev/null || { tail -30 "$root/build/keycloak.log"; echo "run: Keycloak did not start" >&2; exit 1; }
      [ $((i % 10)) -eq 0 ] && echo "run: still waiting for Keycloak ($((i * 2)) s)"
      sleep 2
    done
  fi
  export VITE_KEYCLOAK_URL="http://127.0.0.1:$kc_port"
  echo "run: identity server at $VITE_KEYCLOAK_URL; sign in as ola / ola-haslo (or jan / jan-haslo)"
fi

# The lesson rooms' LiveKit server, unless LIVEKIT_URL names another one (with
# LIVEKIT_API_KEY / LIVEKIT_API_SECRET). WebRTC ignores loopback, so the server runs in a
# network namespace of its own behind a veth pair in 10.77.0.0/30 that exists only on
# this machine; the app and this machine's browser reach it at 10.77.0.2.
livekit_note=""
if [ -z "${VITE_BACKEND_URL:-}" ] && [ -z "${LIVEKIT_URL:-}" ]; then
  # A key pair of this run's own (livekit-server's devkey / secret is known to everyone, and
  # every local user reaches 10.77.0.2), handed to the server and the back end through the
  # environment, never on a command line. Set both variables to choose the pair.
  if [ -z "${LIVEKIT_API_KEY:-}" ] || [ -z "${LIVEKIT_API_SECRET:-}" ]; then
    LIVEKIT_API_KEY=zk$(python3 -c 'import secrets; print(secrets.token_hex(6))')
    LIVEKIT_API_SECRET=$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')
  fi
  export LIVEKIT_API_KEY LIVEKIT_API_SECRET
  livekit_ns=("$root/devstack/livekit/livekit-ns.sh")
  livekit_opts=(--name dev --state-dir "$devstack/livekit")
  "${livekit_ns[@]}" down "${livekit_opts[@]}" >/dev/null 2>&1 || true  # a run that was killed
  if LIVEKIT_URL=$("${livekit_ns[@]}" up "${livekit_opts[@]}" 2> "$devstack/livekit-up.log"); then
    livekit_down=("${livekit_ns[@]}" down "${livekit_opts[@]}")
    export LIVEKIT_URL
    echo "run: LiveKit server at $LIVEKIT_URL (log: $devstack/livekit/livekit.log)"
  else
    LIVEKIT_URL=""
    livekit_note="No LiveKit server was started: $(tail -1 "$devstack/livekit-up.log")
Lessons open without a room. To use another server, run again with LIVEKIT_URL=ws://HOST:7880
and its LIVEKIT_API_KEY / LIVEKIT_API_SECRET."
    echo "run: $livekit_note" >&2
  fi
fi

# The local development back end, unless VITE_BACKEND_URL points elsewhere. Its database
# file keeps the computer's pairing across runs.
# It also serves a signed release of the next version, so the window's update bar has
# something to install (signed with a throw-away key kept in build/devstack/update-key).
if [ -z "${VITE_BACKEND_URL:-}" ]; then
  "$root/devstack/updates/make-release.sh" --binary "$root/build/zelbra-desktop-next" \
    --version "$ZELBRA_NEXT_VERSION" --key-dir "$devstack/update-key" --out "$devstack/updates" \
    --base-url "http://127.0.0.1:$backend_port/updates"
  # The control API impersonates the platform: a secret of this run's own unless one is set.
  ZELBRA_DEV_CONTROL_SECRET=${ZELBRA_DEV_CONTROL_SECRET:-$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')}
  export ZELBRA_DEV_CONTROL_SECRET
  # The teacher's console, a page the back end serves under /console/.
  (cd "$root/devstack/console" && npm run --silent build >/dev/null)
  exec {backend_fd}< <("$root/devstack/backend/run.sh" --port "$backend_port" --keycloak-url "$VITE_KEYCLOAK_URL" \
    --db "$devstack/backend.sqlite3" --updates-dir "$devstack/updates" \
    --console-dir "$root/devstack/console/dist" \
    ${LIVEKIT_URL:+--livekit-url "$LIVEKIT_URL"} 2> "$devstack/backend.log")
  pids+=($!)
  read -r -t 60 line <&$backend_fd || { tail -30 "$devstack/backend.log"; echo "run: the back end did not start" >&2; exit 1; }
  export VITE_BACKEND_URL="${line##* }"
  export ZELBRA_UPDATE_MANIFEST_URL="$VITE_BACKEND_URL/updates/latest.json"
  ZELBRA_UPDATE_PUBLIC_KEY=$(base64 -w0 "$devstack/update-key/minisign.pub")
  export ZELBRA_UPDATE_PUBLIC_KEY
  echo "run: development back end at $VITE_BACKEND_URL (teacher page: $VITE_BACKEND_URL/, control secret $ZELBRA_DEV_CONTROL_SECRET)"
  echo "run: the teacher's console (watch and drive the student's screen): $VITE_BACKEND_URL/console/"
  echo "run: zelbra $ZELBRA_VERSION runs from $devstack/install; the back end offers $ZELBRA_NEXT_VERSION as an update"
  if [ -n "${LIVEKIT_URL:-}" ]; then
    cat <<MSG
run: to try a lesson, sign in in the app (ola / ola-haslo), then in the teacher's console
     $VITE_BACKEND_URL/console/ type the control secret, open a lesson for "ola" (the console
     joins its room and shows the screen), ask for control, and allow it in the app's window.
     Another LiveKit client joins as the teacher with a token from
     POST $VITE_BACKEND_URL/control/sessions/<lesson id>/teacher-token (header X-Zelbra-Dev-Secret).
MSG
  fi
  [ -z "$livekit_note" ] || echo "run: $livekit_note"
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
