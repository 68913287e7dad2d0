#!/usr/bin/env bash
# Runs livekit-server in a network namespace of its own, joined to this machine by a veth
# pair in a private /30. WebRTC skips loopback interfaces, so the server needs a real
# (virtual) link; the namespace has no default route, so its traffic stays on this machine.
#
#   livekit-ns.sh up   [--name N] [--subnet 10.77.A.B/30] [--state-dir DIR] [--timeout S]
#   livekit-ns.sh down [--name N] [--state-dir DIR]
#   livekit-ns.sh run  [same options as up]      # up, then down on exit or Ctrl-C
#   livekit-ns.sh kill  [--name N] [--state-dir DIR]   # SIGKILL the server, keep the namespace
#   livekit-ns.sh start [--name N] [--state-dir DIR] [--timeout S]   # the server again, after kill
#
# `up` prints the server's URL (ws://10.77.A.B+2:7880) as the only line on standard output
# and leaves the server running; the URL, the namespace, the log and the server's pid are
# kept in the state directory for `down`. The host end of the pair gets the first address
# of the /30, the namespace end the second. Needs root (network namespaces and veth links).
#
# Environment: LIVEKIT_SERVER (the binary; default: scripts/fetch-livekit-server.sh),
# LIVEKIT_API_KEY / LIVEKIT_API_SECRET (the server's key pair; without them `up` makes up
# a pair of its own and keeps it in the state directory's keys.env, readable by root only).
# The pair goes to the server in its configuration file, never on a command line, and
# never the well-known devkey / secret: the server is reachable by every local user.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
me=livekit-ns

die() { echo "$me: $*" >&2; exit 1; }
usage() { sed -n '5,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 1 ] || usage
cmd=$1; shift
name=dev subnet=10.77.0.0/30 state_base=/run/zelbra-livekit state_dir="" timeout=20
while [ $# -gt 0 ]; do
  case $1 in
    --name) name=${2-}; shift 2 || usage ;;
    --subnet) subnet=${2-}; shift 2 || usage ;;
    --state-dir) state_dir=${2-}; shift 2 || usage ;;
    --timeout) timeout=${2-}; shift 2 || usage ;;
    *) usage ;;
  esac
done
case $cmd in up|down|run|kill|start) ;; *) usage ;; esac

# The name ends up in interface names (15 characters at most) and paths.
[[ $name =~ ^[a-z0-9]{1,10}$ ]] || die "--name must be 1 to 10 lower-case letters or digits"
[[ $timeout =~ ^[0-9]{1,3}$ ]] && [ "$timeout" -gt 0 ] || die "--timeout must be a whole number of seconds"
ns=zlk-$name
host_if=zlk-$name
state_dir=${state_dir:-$state_base/$name}

# --- take it down ------------------------------------------------------------------------
down() {
  local pid
  if [ -f "$state_dir/pid" ]; then
    pid=$(cat "$state_dir/pid")
    stop_pid "$pid"
  fi
  if ip netns list 2>/dev/null | grep -qx "$ns\( (id: [0-9]*)\)\?"; then
    # Anything else still running in the namespace was started by this script's server.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$pid"; done
    ip netns delete "$ns" || true
  fi
  # Deleting the namespace destroys its end of the pair and with it this one; a pair
  # left from a half-done start may still be here.
  ip link show "$host_if" >/dev/null 2>&1 && ip link delete "$host_if" 2>/dev/null || true
  rm -f "$state_dir/pid" "$state_dir/url" "$state_dir/livekit.yaml" "$state_dir/keys.env"
}

stop_pid() {
  local pid=$1 i
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi

# --- the server ---------------------------------------------------------------------------
find_server() {
  server=${LIVEKIT_SERVER:-}
  if [ -z "$server" ]; then
    server=$("$root/scripts/fetch-livekit-server.sh") || die "no livekit-server: scripts/fetch-livekit-server.sh failed"
  fi
  [ -x "$server" ] || die "livekit-server not found at $server (run scripts/fetch-livekit-server.sh)"
}

# Starts the server in the namespace with the state directory's configuration and waits
# until it answers.
start_server() {
  log=$state_dir/livekit.log
  # Its own session: Ctrl-C in the caller's terminal must not reach it behind `down`'s back.
  setsid ip netns exec "$ns" "$server" --dev --config "$state_dir/livekit.yaml" --bind "$ns_ip" --node-ip "$ns_ip" \
    >>"$log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$state_dir/pid"
  deadline=$((SECONDS + timeout))
  until curl -fsS --max-time 1 -o /dev/null "http://$ns_ip:7880/" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || die "livekit-server exited during start-up; its log: $log"
    [ $SECONDS -lt $deadline ] || die "livekit-server did not answer on http://$ns_ip:7880 within ${timeout}s; its log: $log"
    sleep 0.2
  done
}

if [ "$cmd" = kill ]; then
  [ -f "$state_dir/pid" ] || die "no server named $name is running"
  pid=$(cat "$state_dir/pid")
  [[ $pid =~ ^[0-9]+$ ]] || die "bad pid file $state_dir/pid"
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && die "livekit-server $pid did not end"
  rm -f "$state_dir/pid"
  exit 0
fi

if [ "$cmd" = start ]; then
  [ -f "$state_dir/url" ] && [ -f "$state_dir/livekit.yaml" ] || die "namespace $ns is not up (use up)"
  [ ! -f "$state_dir/pid" ] || die "the server named $name is running already"
  url=$(cat "$state_dir/url")
  [[ $url =~ ^ws://(10\.77\.[0-9]+\.[0-9]+):7880$ ]] || die "bad URL in $state_dir/url"
  ns_ip=${BASH_REMATCH[1]}
  find_server
  start_server
  echo "$url"
  exit 0
fi

# --- bring it up -------------------------------------------------------------------------
[[ $subnet =~ ^10\.77\.([0-9]{1,3})\.([0-9]{1,3})/30$ ]] \
  || die "--subnet must be a /30 in 10.77.0.0/16, such as 10.77.0.0/30"
third=$((10#${BASH_REMATCH[1]})) fourth=$((10#${BASH_REMATCH[2]}))
[ "$third" -le 255 ] && [ "$fourth" -le 252 ] && [ $((fourth % 4)) -eq 0 ] \
  || die "--subnet $subnet is not the start of a /30 (the last number must be a multiple of 4)"
host_ip=10.77.$third.$((fourth + 1))
ns_ip=10.77.$third.$((fourth + 2))
url=ws://$ns_ip:7880

if [ "$(id -u)" -ne 0 ]; then
  die "cannot create network namespaces: this needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN)"
fi
command -v ip >/dev/null || die "the ip tool (iproute2) is missing"
command -v curl >/dev/null || die "curl is missing"

find_server

random_text() { tr -dc 'A-Za-z0-9' </dev/urandom | head -c "$1" || true; }
api_key=${LIVEKIT_API_KEY:-}
api_secret=${LIVEKIT_API_SECRET:-}
if [ -z "$api_key" ] && [ -z "$api_secret" ]; then
  api_key=zk$(random_text 12)
  api_secret=$(random_text 43)
  made_up_keys=1
fi
[ -n "$api_key" ] && [ -n "$api_secret" ] || die "set both LIVEKIT_API_KEY and LIVEKIT_API_SECRET, or neither"
[[ $api_key =~ ^[A-Za-z0-9_-]+$ ]] || die "LIVEKIT_API_KEY may hold only letters, digits, - and _"
[[ $api_secret =~ ^[A-Za-z0-9_-]+$ ]] || die "LIVEKIT_API_SECRET may hold only letters, digits, - and _"
# livekit-server --dev stands for this pair; anyone could sign with it.
[ "$api_key" != devkey ] && [ "$api_secret" != secret ] \
  || die "refusing livekit-server's well-known key pair (devkey / secret): every local user could sign with it"
[ ${#api_secret} -ge 32 ] || die "LIVEKIT_API_SECRET must be at least 32 characters long"

mkdir -p "$state_dir"
chmod 700 "$state_dir"

# From here on a failure takes down whatever was made.
trap 'down' EXIT

# Two starts at once must not both take the same subnet or name.
exec 9>"$state_base.lock"
flock -w 30 9 || die "timed out waiting for another start to finish"
if ip netns list | grep -q "^$ns\b"; then
  trap - EXIT
  die "namespace $ns exists already (take it down first: $0 down --name $name)"
fi
if [ -n "$(ip -4 route show "10.77.$third.$fourth/30")" ] || [ -n "$(ip -4 -o addr show to "10.77.$third.$fourth/30")" ]; then
  trap - EXIT
  die "subnet $subnet is in use on this machine; choose another with --subnet"
fi
ip netns add "$ns" 2>/dev/null \
  || die "cannot create network namespace $ns: this needs root with CAP_SYS_ADMIN and CAP_NET_ADMIN"
ip link add "$host_if" type veth peer name lk0 netns "$ns"
ip addr add "$host_ip/30" dev "$host_if"
ip link set "$host_if" up
ip -n "$ns" link set lo up
ip -n "$ns" addr add "$ns_ip/30" dev lk0
ip -n "$ns" link set lk0 up
flock -u 9

# The server hands clients its STUN servers, and public ones unless told otherwise: its
# own TURN server (UDP 3478, which also answers STUN binding requests) is offered instead.
config=$state_dir/livekit.yaml
(umask 077; cat >"$config" <<EOF
port: 7880
bind_addresses: ["$ns_ip"]
rtc:
  tcp_port: 7881
  udp_port: 7882
  use_external_ip: false
  stun_servers: ["$ns_ip:3478"]
turn:
  enabled: true
  udp_port: 3478
# Subscribers render each frame as soon as it is decoded (the playout-delay header
# extension with min = max = 0): a shared screen is read, not watched as a film, and
# the receiver's smoothing buffer only adds to how late the teacher sees a change.
room:
  playout_delay:
    enabled: true
    min: 0
    max: 0
keys:
  "$api_key": "$api_secret"
EOF
)
if [ -n "${made_up_keys:-}" ]; then
  (umask 077; printf 'LIVEKIT_API_KEY=%s\nLIVEKIT_API_SECRET=%s\n' "$api_key" "$api_secret" >"$state_dir/keys.env")
  echo "$me: made up a key pair for this server: $state_dir/keys.env" >&2
fi

start_server
echo "$url" >"$state_dir/url"
echo "$url"

if [ "$cmd" = up ]; then
  trap - EXIT
  exit 0
fi

# run: stay until the server ends or we are told to stop; the EXIT trap takes it down.
trap 'exit 130' INT TERM
echo "$me: livekit-server running in namespace $ns (log: $log); Ctrl-C stops it" >&2
while kill -0 "$pid" 2>/dev/null; do sleep 1; done
