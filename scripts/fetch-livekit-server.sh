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
# The server's module needs Go 1.26. A machine without one (Debian 12 ships 1.19) gets
# the pinned toolchain from the Go module proxy, checked against its hash, in the cache.
go_version=1.26.8
go_zip_sha256=30c2b1bf7dcc88d3eb0a1364e47ddd9128edb3110a30e8a0ef61cd5856b31de7
go_new_enough() {
  local v
  v=$("$1" env GOVERSION 2>/dev/null) || return 1
  v=${v#go}
  [ "$(printf '%s\n' 1.26 "$v" | sort -V | head -1)" = 1.26 ]
}
go=""
for candidate in "$(command -v go || true)" /usr/local/go/bin/go "$cache/go-$go_version/bin/go"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && go_new_enough "$candidate"; then go=$candidate; break; fi
done
if [ -z "$go" ]; then
  echo "fetch-livekit-server: fetching the Go $go_version toolchain (about 70 MB, once)" >&2
  mkdir -p "$cache"
  zip=$cache/go-$go_version.zip
  proxy=${GOPROXY:-https://proxy.golang.org}
  proxy=${proxy%%,*}
  curl -fsS --retry 3 -o "$zip" "$proxy/golang.org/toolchain/@v/v0.0.1-go$go_version.linux-amd64.zip"
  actual=$(sha256sum "$zip" | cut -d' ' -f1)
  if [ "$actual" != "$go_zip_sha256" ]; then
    rm -f "$zip"
    echo "fetch-livekit-server: the Go toolchain has SHA-256 $actual, expected $go_zip_sha256" >&2
    exit 1
  fi
  unpack=$(mktemp -d "$cache/go.XXXXXX")
  unzip -q "$zip" -d "$unpack"
  rm -rf "$cache/go-$go_version"
  mv "$unpack/golang.org/toolchain@v0.0.1-go$go_version.linux-amd64" "$cache/go-$go_version"
  rm -rf "$unpack" "$zip"
  go=$cache/go-$go_version/bin/go
fi

echo "fetch-livekit-server: building livekit-server $version (a few minutes, once)" >&2
mkdir -p "$dir"
tmp=$(mktemp -d "$dir/build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
GOTOOLCHAIN=local GOBIN=$tmp GOFLAGS=-mod=mod "$go" install "github.com/livekit/livekit-server/cmd/server@$version" >&2
mv "$tmp/server" "$binary"
"$binary" --version >&2
echo "$binary"
