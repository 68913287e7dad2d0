# Sourced by scripts that need the development Keycloak: start_keycloak LOG starts it on
# a free pair of loopback ports in the background (it boots in a minute or two, so start
# it early), wait_keycloak waits until it is ready and exports KEYCLOAK_URL. The caller's
# EXIT trap should run stop_keycloak.
start_keycloak() {
  kc_port=$(python3 -c '
import socket
for port in range(18180, 18980, 2):
    try:
        pair = [socket.create_server(("127.0.0.1", p)) for p in (port, port + 1)]
    except OSError:
        continue
    print(port)
    break')
  kc_log=$1
  "$root/devstack/keycloak/keycloak.sh" "$kc_port" > "$kc_log" 2>&1 &
  kc_pid=$!
}

wait_keycloak() {
  printf '\n=== %s ===\n' "waiting for Keycloak on 127.0.0.1:$kc_port"
  for _ in $(seq 1 300); do
    curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null && break
    kill -0 "$kc_pid" 2>/dev/null || { cat "$kc_log"; echo "Keycloak did not start" >&2; return 1; }
    sleep 2
  done
  curl -sf "http://127.0.0.1:$((kc_port + 1))/health/ready" >/dev/null || { tail -50 "$kc_log"; return 1; }
  export KEYCLOAK_URL="http://127.0.0.1:$kc_port"
}

stop_keycloak() {
  [ -n "${kc_pid:-}" ] || return 0
  kill "$kc_pid" 2>/dev/null || true
  wait "$kc_pid" 2>/dev/null || true
}
