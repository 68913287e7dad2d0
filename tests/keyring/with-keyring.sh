#!/bin/sh
# Runs a command against a throwaway gnome-keyring: a private session bus
# (dbus-run-session), a home and XDG directories in a fresh temporary directory, and
# a login keyring created and unlocked with a random password (handed to the command
# as ZELBRA_KEYRING_TEST_PASSWORD). The developer's own bus and keyring are never
# touched. Under xvfb-run the Secret Service can show its unlock prompt.
#
#   tests/keyring/with-keyring.sh COMMAND [ARGS...]
#
# Exit status: the command's, or 77 (skipped) when dbus-run-session or
# gnome-keyring-daemon is not installed.
set -eu

if [ "${ZELBRA_KEYRING_WRAPPED:-}" != 1 ]; then
  for tool in dbus-run-session gnome-keyring-daemon dbus-send; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "with-keyring.sh: $tool not found, skipping" >&2
      exit 77
    fi
  done
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelbra-keyring.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
  chmod 700 "$tmp/run"
  status=0
  env HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
      XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" ZELBRA_KEYRING_WRAPPED=1 \
      dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi

# Inside the private session bus from here on.
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT

# Wait for the daemon to own the Secret Service name, so the tests never trigger bus
# activation of a second, locked daemon.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "with-keyring.sh: gnome-keyring-daemon did not start" >&2
    cat "$XDG_RUNTIME_DIR/keyring.log" >&2
    exit 1
  fi
  sleep 0.1
done

status=0
# The throwaway keyring's password, for the test that answers the unlock prompt.
ZELBRA_KEYRING_TEST_PASSWORD=$password ZELBRA_KEYRING_TEST_SESSION=1 "$@" || status=$?
exit "$status"
