#!/usr/bin/env bash
# Builds the Debian packages as a distribution would (prefix /usr) and holds them to
# Debian's conventions: lintian reports no error and no warning on any of them, and
# each carries what it should.
set -euo pipefail
source_dir=$1
for tool in cpack dpkg-deb lintian dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install lintian dpkg-dev)"
    exit 77
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cmake -S "$source_dir" -B "$out/build" -DCMAKE_INSTALL_PREFIX=/usr -DKELX_TESTS=OFF >/dev/null
cmake --build "$out/build" --parallel "$(nproc)" >/dev/null
(cd "$out/build" && cpack -G DEB -B "$out" >/dev/null)

expect() {  # PACKAGE PATH...: the package exists and holds each path
  local deb contents path
  deb=$(ls "$out/$1"_*.deb)
  contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  shift
  for path in "$@"; do
    grep -qx "\./$path" <<<"$contents" || { echo "missing from $(basename "$deb"): $path"; exit 1; }
  done
}
# The library's package takes the soname's number, the C interface's major version.
major=$(sed -n 's/^#define KELX_VERSION_MAJOR \([0-9]*\)$/\1/p' "$source_dir/include/kelx/c.h")
lib=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
expect kel-x usr/bin/kel-x usr/share/man/man1/kel-x.1.gz usr/share/doc/kel-x/copyright usr/share/doc/kel-x/changelog.gz
# Every file the manual's FILES section names (the web page among them, which the
# package build makes where it is missing) is in the package, as the manual in it says.
mkdir "$out/kel-x"
dpkg-deb -x "$out"/kel-x_*.deb "$out/kel-x"
files=$(gzip -dc "$out/kel-x/usr/share/man/man1/kel-x.1.gz" | groff -t -man -Tascii -P-cbou 2>/dev/null |
  sed -n '/^FILES/,/^[A-Z]/p' | grep -o '/[^ ]*' || true)
[ -n "$files" ] || { echo "the manual's FILES section names no file"; exit 1; }
for file in $files; do
  expect kel-x "${file#/}"
done
expect "libkelx$major" "$lib/libkelx.so.$major" "usr/share/doc/libkelx$major/copyright" \
  "usr/share/lintian/overrides/libkelx$major"
expect libkelx-dev usr/include/kelx/kelx.h "$lib/libkelx.so" "$lib/libkelx.a" "$lib/cmake/kelx/kelxConfig.cmake" \
  "$lib/pkgconfig/kelx.pc" usr/share/doc/libkelx-dev/copyright
if ls "$out"/python3-kelx_*.deb >/dev/null 2>&1; then
  expect python3-kelx usr/lib/python3/dist-packages/kelx/__init__.py usr/share/doc/python3-kelx/copyright
fi

# Errors and warnings fail; lintian's own remark on running as root does not.
for deb in "$out"/*.deb; do
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || {
    echo "$report"
    exit 1
  }
  echo "$(basename "$deb"): lintian clean"
done
