#!/usr/bin/env bash
# Runs a local Keycloak with the "zelbra" realm (devstack/keycloak/zelbra-realm.json)
# on 127.0.0.1, in memory, so every start begins from the realm file.
#   devstack/keycloak/keycloak.sh [http-port]      (default 8180; management port + 1)
#   devstack/keycloak/keycloak.sh --fetch-only     (only download and unpack)
# The distribution comes from Maven Central through Maven and is unpacked once into
# .cache/. Keycloak needs Java 21 or later (scripts/find-java.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
version=${KEYCLOAK_VERSION:-26.4.7}
port=${1:-8180}
[ "$port" = "--fetch-only" ] && port=8180
management_port=$((port + 1))
cache="$root/.cache"
dist="$cache/keycloak-$version"

ensure_dist() {
  [ -x "$dist/bin/kc.sh" ] && return
  mkdir -p "$cache"
  local archive="$HOME/.m2/repository/org/keycloak/keycloak-quarkus-dist/$version/keycloak-quarkus-dist-$version.tar.gz"
  if [ ! -f "$archive" ]; then
    echo "keycloak: fetching keycloak-quarkus-dist $version with Maven" >&2
    mvn -q -B dependency:get -Dartifact="org.keycloak:keycloak-quarkus-dist:$version:tar.gz" -Dtransitive=false >&2
  fi
  tar -xzf "$archive" -C "$cache"
}

ensure_dist
[ "${1:-}" = "--fetch-only" ] && exit 0
JAVA_HOME=$("$root/scripts/find-java.sh") || { echo "keycloak: no Java 21 or later found (run scripts/setup.sh)" >&2; exit 1; }
export JAVA_HOME
mkdir -p "$dist/data/import"
cp "$root/devstack/keycloak/zelbra-realm.json" "$dist/data/import/zelbra-realm.json"

# Development-stack administrator; override for anything shared.
export KC_BOOTSTRAP_ADMIN_USERNAME=${KEYCLOAK_ADMIN_USER:-admin}
export KC_BOOTSTRAP_ADMIN_PASSWORD=${KEYCLOAK_ADMIN_PASSWORD:-admin}
exec "$dist/bin/kc.sh" start-dev --db=dev-mem --http-host=127.0.0.1 --http-port="$port" \
  --http-management-port="$management_port" --health-enabled=true --import-realm \
  --hostname-strict=false --log-level=WARN,org.keycloak.services:INFO
