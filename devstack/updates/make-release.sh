#!/usr/bin/env bash
# Publishes a signed release of zelbra Desktop for the development back end to serve:
# the archive (bin/zelbra-desktop), its minisign signature and the manifest latest.json.
#
#   make-release.sh --binary FILE --version X.Y.Z --key-dir DIR --out DIR --base-url URL
#
# --key-dir holds the signing key pair (minisign.key, minisign.pub). A missing pair is
# generated, without a password: it is a throw-away key for the development stack and
# the tests, never a release key. The app trusts it through
#   ZELBRA_UPDATE_PUBLIC_KEY=$(base64 -w0 DIR/minisign.pub)
# --base-url is where --out is served, e.g. http://127.0.0.1:8080/updates
set -euo pipefail

usage() { echo "usage: $0 --binary FILE --version X.Y.Z --key-dir DIR --out DIR --base-url URL" >&2; exit 2; }
binary="" version="" key_dir="" out="" base_url=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --binary) binary=$2 ;;
    --version) version=$2 ;;
    --key-dir) key_dir=$2 ;;
    --out) out=$2 ;;
    --base-url) base_url=${2%/} ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$binary" ] && [ -n "$version" ] && [ -n "$key_dir" ] && [ -n "$out" ] && [ -n "$base_url" ] || usage
[ -x "$binary" ] || { echo "make-release: $binary is not an executable file" >&2; exit 1; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-release: version must be X.Y.Z, got $version" >&2; exit 1; }
command -v minisign >/dev/null || { echo "make-release: minisign is missing (scripts/setup.sh installs it)" >&2; exit 1; }

case "$(uname -m)" in
  x86_64) platform=linux-x86_64 ;;
  aarch64 | arm64) platform=linux-aarch64 ;;
  i?86) platform=linux-i686 ;;
  armv7*) platform=linux-armv7 ;;
  *) echo "make-release: no update platform key for $(uname -m)" >&2; exit 1 ;;
esac

mkdir -p "$key_dir" "$out"
chmod 700 "$key_dir"
if [ ! -f "$key_dir/minisign.key" ] || [ ! -f "$key_dir/minisign.pub" ]; then
  rm -f "$key_dir/minisign.key" "$key_dir/minisign.pub"
  minisign -G -W -p "$key_dir/minisign.pub" -s "$key_dir/minisign.key" >/dev/null
fi

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin"
install -m 0755 "$binary" "$tree/bin/zelbra-desktop"
# The libraries the program opens along its run path travel with it.
parts=(bin)
libs=$(dirname "$binary")/lib/zelbra-desktop
if [ -d "$libs" ]; then
  mkdir -p "$tree/lib/zelbra-desktop"
  install -m 0644 "$libs"/*.so "$tree/lib/zelbra-desktop/"
  parts+=(lib)
fi
name="zelbra-$version-$platform.tar.gz"
tar -C "$tree" --owner=0 --group=0 -czf "$out/$name" "${parts[@]}"
rm -f "$out/$name.minisig"
# The app installs the archive only when the signed comment is exactly this text for
# the manifest's version and its own platform (docs/updates.md).
minisign -S -s "$key_dir/minisign.key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "zelbra $version $platform" >/dev/null

python3 - "$out/latest.json" "$version" "$platform" "$base_url/$name" "$out/$name.minisig" <<'PY'
import base64, datetime, json, os, sys
path, version, platform, url, sig = sys.argv[1:]
manifest = {
    "version": version,
    "notes": f"Wersja {version} ze stosu deweloperskiego.",
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": url, "signature": base64.b64encode(open(sig, "rb").read()).decode()}},
}
# Written next to the final name and renamed, so the back end never serves half a file.
with open(path + ".tmp", "w") as f:
    json.dump(manifest, f, indent=2)
os.replace(path + ".tmp", path)
PY
echo "make-release: $out/latest.json offers $version ($name)"
