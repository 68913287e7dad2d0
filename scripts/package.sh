#!/usr/bin/env bash
# Builds the release tree build-release/ (or $BUILD_DIR) and packs it into a .deb with
# CPack (cmake/package.cmake), checks the result with lintian and prints the paths of
# the package and of its debug-symbol package: those alone go to standard output, the
# rest to standard error. Extra arguments go to CMake (a release
# sets -DZELBRA_UPDATE_PUBLIC_KEY=... here).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
jobs=${JOBS:-$(nproc)}
# As in scripts/build.sh: objects cached by a development build or another clone are
# reused, so a release build after one is mostly cache hits.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
# The changelog's date and the archive's times: the last commit's, so a rebuild of the same
# commit gives the same package.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}

# A release build: plain cmake, without ZELBRA_DEVELOPMENT_SETTINGS, so the installed
# app ignores the development-only variables.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELBRA_BUILD_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
cmake --build "$build" -j"$jobs" --target zelbra-desktop zelbra_package_docs >&2

# The AppStream metadata, offline (--no-net: its URLs are not fetched); warnings fail too.
appstreamcli validate --no-net "$root/packaging/app.zelbra.desktop.metainfo.xml" >&2

out=$build/packages
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log" >&2; exit 1; }

shopt -s nullglob
packages=("$out"/*.deb "$out"/*.ddeb)
shopt -u nullglob
if [ ${#packages[@]} -eq 0 ]; then
  cat "$out/cpack.log" >&2
  echo "package: cpack wrote no package" >&2
  exit 1
fi

# CPack (3.25) writes the debug-symbol package's md5sums with build-tree paths and gives
# it no documentation. Rebuilt here with relative paths and the doc folder as a link to
# the main package's, which it depends on (Debian's own -dbgsym packages do the same).
for ddeb in "$out"/*.ddeb; do
  tree=$out/dbgsym-tree
  dpkg-deb -R "$ddeb" "$tree"
  mkdir -p "$tree/usr/share/doc"
  ln -s zelbra-desktop "$tree/usr/share/doc/zelbra-desktop-dbgsym"
  (cd "$tree" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
  # gzip -3: dpkg-deb's default (xz) takes over a minute on 160 MB of symbols.
  dpkg-deb --root-owner-group -Zgzip -z3 -b "$tree" "$ddeb" >&2
  rm -rf "$tree"
done

# lintian fails on errors only; its warnings are printed. Standard output carries the
# package paths alone (scripts/test.sh reads them), so lintian writes to standard error.
if ! lintian --fail-on error --tag-display-limit 0 "${packages[@]}" >&2; then
  echo "package: lintian found errors" >&2
  exit 1
fi
printf '%s\n' "${packages[@]}"
