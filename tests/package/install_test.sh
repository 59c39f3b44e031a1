#!/bin/sh
# Installs the build tree into a scratch prefix and checks what a user gets: the sender and
# the tools, which run from there, and the page. With dpkg-deb present, also makes the Debian
# package in a scratch folder and checks its contents and dependencies.
# Usage: install_test.sh <build tree>
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$scratch/root" >/dev/null
for f in bin/pelmor bin/pelmor-snapshot bin/pelmor-relay bin/pelmor-directory; do
  [ -x "$scratch/root/$f" ] || fail "$f is not installed"
done
for f in share/pelmor/web/viewer.html share/pelmor/web/viewer.js share/doc/pelmor/README.md; do
  [ -f "$scratch/root/$f" ] || fail "$f is not installed"
done
"$scratch/root/bin/pelmor" --help | grep -q -- "--page-port" || fail "installed pelmor --help"
"$scratch/root/bin/pelmor" --no-direct | grep -q "Serving" || fail "installed pelmor does not run"
"$scratch/root/bin/pelmor-snapshot" --width 64 --height 48 --time-ms 1000 -o "$scratch/snap.jpg" \
  >/dev/null || fail "installed pelmor-snapshot does not run"
for tool in pelmor-relay pelmor-directory; do
  help=$("$scratch/root/bin/$tool" --help) || fail "installed $tool --help does not run"
  echo "$help" | grep -q "not a production" || fail "installed $tool --help: $help"
done

if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v cpack >/dev/null 2>&1; then
  echo "PASS (no dpkg-deb: the Debian package was not made)"
  exit 0
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null) ||
  fail "cpack -G DEB"
deb=$(ls "$scratch"/deb/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/pelmor ./usr/bin/pelmor-snapshot ./usr/bin/pelmor-relay ./usr/bin/pelmor-directory \
  ./usr/share/pelmor/web/viewer.html; do
  echo "$contents" | grep -q " $f\$" || fail "$f is not in $(basename "$deb")"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libmicrohttpd libngtcp2 libgnutls libturbojpeg; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
echo "PASS: $(basename "$deb"), $(wc -c <"$deb") bytes"
