#!/usr/bin/env bash
# Builds livekit-server for the tests and the development stack, once per machine: the
# binary is kept in the user's cache (outside the checkout), so fresh clones and CI runs
# on the same machine reuse it. Later server versions replace Go modules and do not
# build with `go install`, hence the pin. Prints the binary's path.
set -euo pipefail

version=v1.13.5
cache=${ZELBRA_DEV_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelbra-dev}
dir=$cache/livekit-server-$version
binary=$dir/livekit-server

if [ -x "$binary" ] && "$binary" --version 2>/dev/null | grep -q "${version#v}"; then
  echo "$binary"
  exit 0
fi
if ! command -v go >/dev/null; then
  for candidate in /usr/local/go/bin/go /usr/lib/go/bin/go; do
    [ -x "$candidate" ] && PATH=$(dirname "$candidate"):$PATH && break
  done
fi
command -v go >/dev/null || { echo "fetch-livekit-server: Go is needed to build livekit-server" >&2; exit 1; }

echo "fetch-livekit-server: building livekit-server $version (a few minutes, once)" >&2
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
GOBIN=$tmp GOFLAGS=-mod=mod go install "github.com/livekit/livekit-server/cmd/server@$version" >&2
mv "$tmp/server" "$binary"
"$binary" --version >&2
echo "$binary"
