#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there, then checks
# that the man page renders without a warning.
set -euo pipefail
build=$1
page=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/kel-x"
test -f "$prefix/share/man/man1/kel-x.1.gz"
test -f "$prefix/share/doc/kel-x/copyright"
test -f "$prefix/share/doc/kel-x/changelog.gz"
test -f "$prefix/include/kelx/kelx.h"
test -f "$prefix/include/kelx/c.h"
# What the program alone is built on stays behind: it takes the platform's file system.
test ! -e "$prefix/include/kelx/program.h"
major=$(sed -n 's/^#define KELX_VERSION_MAJOR \([0-9]*\)$/\1/p' "$prefix/include/kelx/c.h")
ls "$prefix"/lib*/libkelx.so."$major" "$prefix"/lib*/libkelx.a "$prefix"/lib*/cmake/kelx/kelxConfig.cmake >/dev/null
if [ -n "${KELX_PYTHON_INSTALLED:-}" ]; then
  # Where the prefix's Python looks: with Debian's, lib/python3.X/dist-packages, as
  # under /usr/local; it imports from there with only the prefix's library path.
  module=$(ls -d "$prefix"/lib/python3*/*-packages/kelx)
  if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c "import sysconfig, sys; sys.exit('deb_system' not in sysconfig.get_scheme_names())"; then
    case "$module" in */dist-packages/kelx) ;; *) echo "module at $module, where Debian's python3 does not look"; exit 1 ;; esac
    PYTHONPATH=$(dirname "$module") /usr/bin/python3 -c 'import kelx; kelx.__version__' || exit 1
  fi
fi
usage=$("$prefix/bin/kel-x" 2>&1 || true)
grep -q '^syntax: kel-x' <<<"$usage"

# The installed manual's footer gives the version the program gives.
version=$("$prefix/bin/kel-x" --version 2>/dev/null | head -n 1)
footer=$(gzip -dc "$prefix/share/man/man1/kel-x.1.gz" | groff -t -man -Tascii -P-cbou 2>/dev/null | grep . | tail -n 1)
if [[ -z $version || $footer != "$version "* ]]; then
  echo "kel-x --version says \"$version\", the manual's footer \"$footer\""
  exit 1
fi

if command -v groff >/dev/null; then
  warnings=$(groff -t -man -ww -z "$page" 2>&1; groff -t -man -Tascii -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "$warnings"
    exit 1
  fi
fi
echo "install and man page: ok"
