#!/usr/bin/env bash
# Fetches the LiveKit FFI library and its protobuf descriptors from one pinned `livekit`
# wheel into .cache/livekit/ (ignored by git). The library and the descriptors must come
# from the same wheel: field numbers change between FFI versions. Nothing from the wheel
# is used before its SHA-256 matches the pin. Safe to run again; quick when done.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

version=1.2.1  # reports FFI 0.13.2
wheel_name=livekit-$version-py3-none-manylinux_2_28_x86_64.whl
# From PyPI's index for this file; the downloaded file hashed to the same value.
wheel_sha256=c9a0269cc23a889e20f716405a59fbae375a0248ea3d2d043da103cfb0b71711

cache=.cache/livekit
wheel=$cache/wheel/$wheel_name
stamp=$cache/.extracted
outputs=("$cache/liblivekit_ffi.so" "$cache/livekit_ffi.h" "$cache/ffi-descriptors.pb" "$cache/ffi-protos.txt")

done_already=1
[ "$(cat "$stamp" 2>/dev/null)" = "$wheel_sha256" ] || done_already=0
for file in "${outputs[@]}"; do [ -f "$file" ] || done_already=0; done
[ $done_already -eq 1 ] && exit 0

python=python3
[ -x .venv/bin/python ] && python=.venv/bin/python

if [ ! -f "$wheel" ] || [ "$(sha256sum "$wheel" | cut -d' ' -f1)" != "$wheel_sha256" ]; then
  echo "fetch-livekit: downloading $wheel_name"
  rm -rf "$cache/wheel"
  mkdir -p "$cache/wheel"
  "$python" -m pip download --quiet --disable-pip-version-check --no-deps --only-binary=:all: \
    --platform manylinux_2_28_x86_64 --implementation py --abi none --python-version 3.11 \
    -d "$cache/wheel" "livekit==$version"
fi
if [ ! -f "$wheel" ]; then
  echo "fetch-livekit: pip did not save $wheel_name" >&2
  exit 1
fi
actual=$(sha256sum "$wheel" | cut -d' ' -f1)
if [ "$actual" != "$wheel_sha256" ]; then
  rm -f "$wheel"
  echo "fetch-livekit: $wheel_name has SHA-256 $actual, expected $wheel_sha256; removed it" >&2
  exit 1
fi

rm -f "$stamp"
"$python" scripts/livekit_extract.py "$wheel" "$cache"
for file in "${outputs[@]}"; do
  [ -f "$file" ] || { echo "fetch-livekit: $file missing after extraction" >&2; exit 1; }
done
echo "$wheel_sha256" > "$stamp"
