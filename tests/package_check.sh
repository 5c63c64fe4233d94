#!/usr/bin/env bash
# Builds the Debian package from a build folder and holds it to Debian's conventions:
# lintian reports no error and no warning, and it carries the program, the compressed
# man page, the copyright file and the changelog.
set -euo pipefail
build=$1
for tool in cpack dpkg-deb lintian; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (apt-get install lintian dpkg-dev)"
    exit 77
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb=$(ls "$out"/kel-x_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/kel-x ./usr/share/man/man1/kel-x.1.gz ./usr/share/doc/kel-x/copyright \
            ./usr/share/doc/kel-x/changelog.gz; do
  grep -qx "$path" <<<"$contents" || { echo "missing from the package: $path"; exit 1; }
done
# Errors and warnings fail; lintian's own remark on running as root does not.
report=$(lintian --fail-on error,warning "$deb" 2>&1) || {
  echo "$report"
  exit 1
}
echo "$(basename "$deb"): lintian clean"
