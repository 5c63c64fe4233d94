#!/usr/bin/env bash
# An Outcome that is dropped unseen is a warning: a program that ignores the one a
# call's std::nothrow form returns fails to build under -Werror=unused-result, and the
# same call, looked at, builds (as does the throwing form, which returns nothing).
set -euo pipefail
compiler=$1
shift  # the rest: -I flags for the public headers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/ignored.cpp" <<'CPP'
#include <kelx/kelx.h>
void f(kelx::ArchiveReader& reader) { reader.open(std::nothrow, "x.kel"); }
CPP
cat >"$work/seen.cpp" <<'CPP'
#include <kelx/kelx.h>
bool f(kelx::ArchiveReader& reader) { return reader.open(std::nothrow, "x.kel").succeeded(); }
void g(kelx::ArchiveReader& reader) { reader.open("x.kel"); }
CPP
"$compiler" -std=c++20 -fsyntax-only -Werror=unused-result "$@" "$work/seen.cpp"
if "$compiler" -std=c++20 -fsyntax-only -Werror=unused-result "$@" "$work/ignored.cpp" 2>"$work/err"; then
  echo "an ignored Outcome built without a warning"
  exit 1
fi
grep -q "nodiscard\|unused" "$work/err" || { cat "$work/err"; exit 1; }
echo "an ignored Outcome fails under -Werror=unused-result"
