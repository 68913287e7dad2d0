#!/usr/bin/env bash
# Installs a program into the layout the updater replaces versions in:
#   ROOT/versions/VERSION/bin/zelbra-desktop and ROOT/current -> versions/VERSION
#
#   install-layout.sh --binary FILE --version X.Y.Z --root DIR
#
# Whatever ROOT held before is replaced, so every run starts from the given version.
set -euo pipefail

usage() { echo "usage: $0 --binary FILE --version X.Y.Z --root DIR" >&2; exit 2; }
binary="" version="" root=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --binary) binary=$2 ;;
    --version) version=$2 ;;
    --root) root=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$binary" ] && [ -n "$version" ] && [ -n "$root" ] || usage
[ -x "$binary" ] || { echo "install-layout: $binary is not an executable file" >&2; exit 1; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "install-layout: version must be X.Y.Z, got $version" >&2; exit 1; }

rm -rf "$root/versions" "$root/current"
mkdir -p "$root/versions/$version/bin"
install -m 0755 "$binary" "$root/versions/$version/bin/zelbra-desktop"
# The libraries the program opens along its run path (the LiveKit FFI library).
libs=$(dirname "$binary")/lib/zelbra-desktop
if [ -d "$libs" ]; then
  mkdir -p "$root/versions/$version/lib/zelbra-desktop"
  install -m 0644 "$libs"/*.so "$root/versions/$version/lib/zelbra-desktop/"
fi
ln -s "versions/$version" "$root/current"
echo "$root/current/bin/zelbra-desktop"
