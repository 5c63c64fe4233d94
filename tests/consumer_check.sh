#!/usr/bin/env bash
# A program outside the source tree, built on an installed libkelx: once through
# find_package(kelx), once through pkg-config. Each must list the worked example as
# "kel-x l" does.
set -euo pipefail
source_dir=$1
build=$2
kelx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

# The worked example: icon.sys naming a.ico at byte 260, a.ico, and sub/x.bin.
mkdir -p "$work/save/sub"
{ printf 'P'; head -c 259 /dev/zero; printf 'a.ico'; head -c 699 /dev/zero; } >"$work/save/icon.sys"
head -c 100 /dev/urandom >"$work/save/a.ico"
printf '0123456789' >"$work/save/sub/x.bin"
(cd "$work" && "$kelx" a save >/dev/null 2>&1 && "$kelx" l save >expected.txt 2>/dev/null)

cp -R "$source_dir/examples/consumer" "$work/consumer"
# C11, and C++ at the oldest and newest standards the header serves.
for standard in 17 23; do
  cmake -S "$work/consumer" -B "$work/consumer/build-$standard" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCONSUMER_CXX_STANDARD=$standard >/dev/null
  cmake --build "$work/consumer/build-$standard" >/dev/null
  for program in list list_c; do
    LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer/build-$standard/$program" "$work/save.kel" >"$work/cmake.txt"
    diff "$work/expected.txt" "$work/cmake.txt"
  done
done
echo "find_package(kelx): C11, C++17 and C++23 programs list the worked example as kel-x l does"

# A project in C alone on kelx::kelx_static: the package says what the library needs.
cmake -S "$work/consumer/static" -B "$work/consumer/build-static" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer/build-static" >/dev/null
if ldd "$work/consumer/build-static/list_static" | grep -q libkelx; then
  echo "list_static is linked to the shared library, not the static one"
  exit 1
fi
"$work/consumer/build-static/list_static" "$work/save.kel" >"$work/static.txt"
diff "$work/expected.txt" "$work/static.txt"
echo "find_package(kelx): a C11 project on kelx::kelx_static lists the worked example as kel-x l does"

if command -v pkg-config >/dev/null; then
  pc=$(dirname "$(find "$work/prefix" -name kelx.pc | head -n 1)")
  flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs kelx)
  libdir=$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir kelx)
  # As docs/library.md gives it: the flags name no standard, so the program's own holds.
  # shellcheck disable=SC2086 # the flags are words
  c++ -std=c++23 -o "$work/list-pc" "$work/consumer/list.cpp" $flags
  # shellcheck disable=SC2086
  cc -std=c11 -o "$work/list-pc-c" "$work/consumer/list.c" $flags
  # Static, with the C compiler: Libs.private brings the C++ runtime.
  static=$(PKG_CONFIG_PATH=$pc pkg-config --static --libs kelx)
  # shellcheck disable=SC2086
  cc -std=c11 -o "$work/list-pc-static" "$work/consumer/list.c" $(PKG_CONFIG_PATH=$pc pkg-config --cflags kelx) \
    "$libdir/libkelx.a" ${static/-lkelx/}
  for program in list-pc list-pc-c list-pc-static; do
    LD_LIBRARY_PATH=$libdir "$work/$program" "$work/save.kel" >"$work/pc.txt"
    diff "$work/expected.txt" "$work/pc.txt"
  done
  echo "pkg-config kelx: C11 and C++23 programs, and a static C11 one, list the worked example as kel-x l does"
else
  echo "pkg-config is not installed: that half skipped (apt-get install pkg-config)"
fi
