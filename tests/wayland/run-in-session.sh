#!/bin/bash
# Runs a command inside a fresh headless GNOME session: a private session bus, PipeWire
# and WirePlumber, and mutter on one virtual monitor; the desktop portal starts on demand
# through the bus. Afterwards everything the session started is ended and its runtime
# directory removed, also when the command fails or this script gets a signal or is
# killed outright.
#
#   tests/wayland/run-in-session.sh COMMAND [ARGS...]
#
# The command gets WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=GNOME,
# XDG_SESSION_TYPE=wayland, GSETTINGS_BACKEND=memory, DBUS_SESSION_BUS_ADDRESS and
# ZELBRA_WAYLAND_MONITOR of the session, and no DISPLAY, so nothing reaches an X server
# by accident.
#
# Environment:
#   ZELBRA_WAYLAND_MONITOR  the virtual monitor's size, WIDTHxHEIGHT (default 1280x800)
#   ZELBRA_WAYLAND_LOGS     a directory to keep the session's logs in; without it they
#                           go into the runtime directory and are removed with it
#   ZELBRA_WAYLAND_XWAYLAND 1: mutter also runs Xwayland, and the command gets its
#                           DISPLAY, for X11 programs on the Wayland desktop
#
# The keyboard layout is Polish (a US layout with Polish letters on AltGr), so keysyms
# such as zabovedot can be typed through mutter's remote-desktop API.
#
# Exit status: the command's; 1 when the session could not be started.
set -u

readonly display_name=wayland-zelbra
readonly setup_timeout_s=20

# ---------------------------------------------------------------------------------------
# Ending a session. Every process of the session has its runtime directory in its
# environment: the bus, PipeWire, mutter, and what the bus activated (the portals, the
# document store, a keyring), also those that left the process tree.

session_pids() {
  local runtime=$1 environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    grep -qzxF "XDG_RUNTIME_DIR=$runtime" "$environ" 2>/dev/null && echo "$pid"
  done
}

# Sends the signal to the session's processes until none is left, for at most `tries`
# tenths of a second; prints every pid it signalled.
signal_until_gone() {
  local runtime=$1 signal=$2 tries=$3 pids
  while [ "$tries" -gt 0 ]; do
    pids=$(session_pids "$runtime")
    [ -z "$pids" ] && return 0
    echo "$pids"
    # shellcheck disable=SC2086 # one pid per word
    kill "-$signal" $pids 2>/dev/null
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# The bus starts its services as orphans, so the system's init reaps them, a little
# later: wait for that too, so the session is really gone when the script ends.
wait_until_reaped() {
  local pid tries
  for pid in "$@"; do
    for tries in $(seq 30); do
      [ -e "/proc/$pid" ] || break
      sleep 0.1
    done
  done
}

# Asks politely for 5 s, then kills.
end_session_processes() {
  local runtime=$1 signalled
  signalled=$(signal_until_gone "$runtime" TERM 50 || signal_until_gone "$runtime" KILL 20)
  # shellcheck disable=SC2046,SC2086 # one pid per word
  wait_until_reaped $(echo $signalled | tr ' ' '\n' | sort -u)
  signalled=$(session_pids "$runtime")
  [ -z "$signalled" ] || echo "run-in-session.sh: processes of the session did not end:" $signalled >&2
}

# The document portal mounts a FUSE file system in the runtime directory; a killed one
# leaves it behind, and rm cannot go through it.
unmount_document_store() {
  local mount_point=$1/doc
  grep -qF " $mount_point " /proc/self/mounts || return 0
  fusermount3 -u -z "$mount_point" 2>/dev/null || fusermount -u -z "$mount_point" 2>/dev/null ||
    umount -l "$mount_point" 2>/dev/null ||
    echo "run-in-session.sh: could not unmount $mount_point" >&2
}

end_session() {
  local runtime=$1
  [ -d "$runtime" ] || return 0
  end_session_processes "$runtime"
  unmount_document_store "$runtime"
  rm -rf --one-file-system "$runtime"
}

# Internal mode: a watcher outside this script's process tree, so that it survives when
# the test runner kills the tree at a timeout; it ends the session if the script could
# not.
if [ "${1:-}" = --end-session-after ]; then
  watched=$2 runtime=$3
  while kill -0 "$watched" 2>/dev/null && [ -d "$runtime" ]; do sleep 1; done
  end_session "$runtime"
  exit 0
fi

if [ $# -eq 0 ]; then
  echo "usage: run-in-session.sh COMMAND [ARGS...]" >&2
  exit 2
fi

monitor=${ZELBRA_WAYLAND_MONITOR:-1280x800}
if ! [[ $monitor =~ ^[1-9][0-9]{1,4}x[1-9][0-9]{1,4}$ ]]; then
  echo "run-in-session.sh: ZELBRA_WAYLAND_MONITOR must be WIDTHxHEIGHT, e.g. 1280x800 (got '$monitor')" >&2
  exit 2
fi

# /tmp, not TMPDIR: socket paths must stay short.
runtime=$(mktemp -d /tmp/zelbra-wayland.XXXXXX) || exit 1
chmod 700 "$runtime"
logs=${ZELBRA_WAYLAND_LOGS:-$runtime}
mkdir -p "$logs" || exit 1

watcher=$(setsid "$0" --end-session-after "$$" "$runtime" </dev/null >/dev/null 2>&1 & echo $!)

show_logs() {
  local log
  for log in mutter.log session-bus.log; do
    [ -s "$logs/$log" ] || continue
    echo "---- run-in-session.sh: the end of $log ----" >&2
    tail -n 40 "$logs/$log" >&2
  done
}

command_pid=
status=1
finish() {
  trap - EXIT TERM INT HUP
  [ -n "$command_pid" ] && kill -TERM "$command_pid" 2>/dev/null
  [ "$status" -ne 0 ] && show_logs
  end_session "$runtime"
  kill "$watcher" 2>/dev/null
  exit "$status"
}
trap finish EXIT
trap 'status=143; exit' TERM
trap 'status=130; exit' INT
trap 'status=129; exit' HUP

fail_setup() {
  echo "run-in-session.sh: $1" >&2
  status=1
  exit
}

# Waits until a check passes, while the process it depends on still runs.
wait_until() {
  local what=$1 pid=$2 tries
  shift 2
  for tries in $(seq $((setup_timeout_s * 10))); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail_setup "$what: the process ended"
    sleep 0.1
  done
  fail_setup "$what: not ready after ${setup_timeout_s} s"
}

bus_name_has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

mutter_is_ready() {
  [ -S "$runtime/$display_name" ] && bus_name_has_owner org.gnome.Mutter.RemoteDesktop &&
    bus_name_has_owner org.gnome.Mutter.ScreenCast
}

# Xwayland, when anything starts it, needs the shared X socket directory.
prepare_x11_socket_dir() {
  mkdir -p /tmp/.X11-unix 2>/dev/null
  [ "$(stat -c %a /tmp/.X11-unix 2>/dev/null)" = 1777 ] || chmod 1777 /tmp/.X11-unix 2>/dev/null ||
    echo "run-in-session.sh: /tmp/.X11-unix is not mode 1777; Xwayland may fail" >&2
}

# mutter without a shell keeps the "us" layout unless localed on the system bus names
# another. The session gives it no system bus, and an "us" of its own that is the Polish
# layout (US with Polish letters on AltGr): mutter looks in $XDG_CONFIG_HOME/xkb before
# the system's XKB files.
prepare_polish_keyboard() {
  mkdir -p "$1/xkb/symbols"
  cat >"$1/xkb/symbols/us" <<'EOF'
default partial alphanumeric_keys modifier_keys
xkb_symbols "basic" {
    include "pl(basic)"
};
EOF
}

prepare_x11_socket_dir

# The session's programs get homes of their own, so nothing of the user's desktop
# (monitor layout, keyrings, PipeWire state) is read or changed.
for dir in home config data cache state; do mkdir -p "$runtime/$dir"; done
prepare_polish_keyboard "$runtime/config"
session_home=(HOME="$runtime/home" XDG_CONFIG_HOME="$runtime/config" XDG_DATA_HOME="$runtime/data"
  XDG_CACHE_HOME="$runtime/cache" XDG_STATE_HOME="$runtime/state")

unset DISPLAY WAYLAND_SOCKET
export XDG_RUNTIME_DIR=$runtime
export WAYLAND_DISPLAY=$display_name
export XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_TYPE=wayland
export GSETTINGS_BACKEND=memory
export ZELBRA_WAYLAND_MONITOR=$monitor
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus

# The bus starts with the session's environment (WAYLAND_DISPLAY and the rest), which
# is then the activation environment of the portals: no update needed.
env "${session_home[@]}" dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
  >"$logs/session-bus.log" 2>&1 &
bus_pid=$!
wait_until "the session bus" "$bus_pid" bus_name_has_owner org.freedesktop.DBus

env "${session_home[@]}" pipewire >"$logs/pipewire.log" 2>&1 &
pipewire_pid=$!
wait_until "PipeWire" "$pipewire_pid" test -S "$runtime/pipewire-0"
env "${session_home[@]}" wireplumber >"$logs/wireplumber.log" 2>&1 &

x11_flag=--no-x11
[ "${ZELBRA_WAYLAND_XWAYLAND:-}" = 1 ] && x11_flag=
# Without animations, a new window's first pictures are final ones.
# shellcheck disable=SC2086 # no flag at all when empty
env "${session_home[@]}" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$runtime/no-system-bus" \
  MUTTER_DEBUG_DISABLE_ANIMATIONS=1 \
  mutter --headless --wayland $x11_flag --wayland-display="$display_name" --virtual-monitor "$monitor" \
  >"$logs/mutter.log" 2>&1 &
mutter_pid=$!
wait_until "mutter" "$mutter_pid" mutter_is_ready
if [ -z "$x11_flag" ]; then
  wait_until "Xwayland" "$mutter_pid" grep -q "Using public X11 display" "$logs/mutter.log"
  DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$logs/mutter.log" | head -n 1)
  # Xwayland lets in only who holds mutter's cookie.
  XAUTHORITY=$(find "$runtime" -maxdepth 1 -name '.mutter-Xwaylandauth.*' | head -n 1)
  export DISPLAY XAUTHORITY
fi

# In the background with stdin passed on, so the traps above run as soon as a signal
# comes.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=
exit "$status"
