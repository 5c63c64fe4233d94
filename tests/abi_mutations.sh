#!/usr/bin/env bash
# The ABI checks themselves, against changes made on scratch copies of the source: each
# change a program built for the last release would suffer from must fail
# tests/abi_check.sh or tests/abi_values.sh, and each it would not (a function or a
# code added, a struct_size structure grown at its end) must pass both. Each copy
# builds the library's C interface alone (lib/c_api.cpp and lib/messages.cpp, whose
# debug information is where abidiff reads the types) into a stand-in libkelx.so with
# the real version script; the unchanged copy must pass, or the stand-in proves
# nothing. Skipped (77) where abigail-tools is not installed.
#   abi_mutations.sh SOURCE_DIR CXX CC
set -uo pipefail
source_dir=$1
cxx=$2
cc=$3
command -v abidiff >/dev/null || { echo "abidiff is not installed (apt-get install abigail-tools)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
major=$(sed -n 's/^#define KELX_VERSION_MAJOR \([0-9]*\)$/\1/p' "$source_dir/include/kelx/c.h")

# Each change: a name, what the checks must make of it, and a Python statement over
# `text`, the files' texts by path below the copy, that makes it.
cat >"$work/mutations" <<'EOF'
unchanged|allowed|pass
event kinds reordered|caught|edit("include/kelx/c.h", "KELX_EVENT_FILE = 1,\n    KELX_EVENT_TRANSFER = 2,", "KELX_EVENT_FILE = 2,\n    KELX_EVENT_TRANSFER = 1,")
KELX_CANCELLED from -8 to -9, in C and C++|caught|edit("include/kelx/c.h", "KELX_CANCELLED (-8)", "KELX_CANCELLED (-9)"); edit("include/kelx/result.h", "cancelled = -8", "cancelled = -9")
KELX_CANCELLED from -8 to -11, in C and C++|caught|edit("include/kelx/c.h", "KELX_CANCELLED (-8)", "KELX_CANCELLED (-11)"); edit("include/kelx/result.h", "cancelled = -8", "cancelled = -11")
a failure kind renumbered, in C and C++|caught|edit("include/kelx/c.h", "KELX_KIND_FOLDER_NOT_CONTAINER 1", "KELX_KIND_FOLDER_NOT_CONTAINER 2"); edit("include/kelx/result.h", "folderNotContainer = 1", "folderNotContainer = 2")
KELX_MAX_THREADS from 64 to 128|caught|edit("include/kelx/c.h", "KELX_MAX_THREADS 64", "KELX_MAX_THREADS 128")
a code removed|caught|edit("include/kelx/c.h", "#define KELX_TOO_LARGE (-7)", "#define KELX_TOO_BIG (-7)"); edit("lib/messages.cpp", "KELX_TOO_LARGE", "KELX_TOO_BIG", 0)
kelx_event grown at its end|allowed|edit("include/kelx/c.h", "} kelx_event;", "    uint64_t size;\n    const char* later;\n} kelx_event;")
kelx_summary grown at its end|allowed|edit("include/kelx/c.h", "    uint32_t icon_offset;\n} kelx_summary;", "    uint32_t icon_offset;\n    uint64_t later;\n} kelx_summary;")
a field put in the middle of kelx_event|caught|edit("include/kelx/c.h", "    uint64_t done;      /*", "    uint64_t size;\n    uint64_t done;      /*")
kelx_stat's size made 64 bits|caught|edit("include/kelx/c.h", "    uint32_t size;        /*", "    uint64_t size;        /*")
kelx_stat's folder made unsigned|caught|edit("include/kelx/c.h", "    int folder;\n} kelx_stat;", "    unsigned folder;\n} kelx_stat;")
a function removed|caught|edit_all("kelx_reader_verify", "kelx_reader_check")
a parameter's type changed|caught|edit_all("kelx_stream_seek(kelx_stream* stream, uint64_t position)", "kelx_stream_seek(kelx_stream* stream, uint32_t position)")
a return type changed|caught|edit_all("int kelx_version_number(void)", "long kelx_version_number(void)")
a function added|allowed|edit("include/kelx/c.h", "KELX_C_API int kelx_version_number(void);", "KELX_C_API int kelx_version_number(void);\nKELX_C_API int kelx_later(void);"); edit("lib/messages.cpp", "int kelx_version_number(void)", "int kelx_later(void) { return 1; }\nint kelx_version_number(void)")
a code added|allowed|edit("include/kelx/c.h", "#define KELX_OUT_OF_MEMORY (-100)", "#define KELX_LATER (-11)\n#define KELX_OUT_OF_MEMORY (-100)")
EOF

# Copies the source, makes mutation $2 on it, builds its stand-in and runs both checks
# on it: "pass", or what failed ("the build", "abidiff", "the values").
try() {
  local at=$1 change=$2
  mkdir -p "$at"
  cp -R "$source_dir/include" "$source_dir/lib" "$source_dir/container" "$source_dir/platform" "$source_dir/abi" "$at/"
  python3 - "$at" "$change" <<'PY' || return 1
import pathlib, sys
root = pathlib.Path(sys.argv[1])
def edit(path, old, new, count=1):
    file = root / path
    text = file.read_text()
    if old not in text:
        sys.exit(f"{path}: nothing to change ({old!r})")
    file.write_text(text.replace(old, new) if count == 0 else text.replace(old, new, count))
def edit_all(old, new):
    for path in ("include/kelx/c.h", "include/kelx/kelx.h", "lib/c_api.cpp", "lib/messages.cpp"):
        file = root / path
        file.write_text(file.read_text().replace(old, new))
change = sys.argv[2]
if change != "pass":
    exec(change)
PY
  for unit in c_api messages; do
    "$cxx" -std=c++20 -g -O1 -fPIC -fvisibility=hidden -I"$at" -I"$at/include" -c "$at/lib/$unit.cpp" -o "$at/$unit.o" \
      >>"$at/build.log" 2>&1 || { echo "the build"; return 0; }
  done
  "$cxx" -shared -o "$at/libkelx.so.$major" -Wl,-soname,"libkelx.so.$major" -Wl,--version-script="$at/lib/kelx.map" \
    "$at/c_api.o" "$at/messages.o" >>"$at/build.log" 2>&1 || { echo "the build"; return 0; }
  local caught=""
  bash "$source_dir/tests/abi_check.sh" "$at" "$at/libkelx.so.$major" >>"$at/check.log" 2>&1 || caught="abidiff"
  bash "$source_dir/tests/abi_values.sh" "$at" "$cc" >>"$at/check.log" 2>&1 || caught="${caught:+$caught and }the values"
  echo "${caught:-pass}"
}

n=0
while IFS='|' read -r name expected change; do
  n=$((n + 1))
  (try "$work/$n" "$change" >"$work/$n.result") &
  # A few at once: the machine is shared.
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
done <"$work/mutations"
wait

status=0
n=0
while IFS='|' read -r name expected change; do
  n=$((n + 1))
  got=$(cat "$work/$n.result" 2>/dev/null)
  case "$expected/$got" in
    allowed/pass) verdict="allowed" ;;
    caught/pass | caught/ | allowed/*) verdict="EXPECTED $expected, GOT ${got:-nothing}" ;;
    caught/*) verdict="caught by $got" ;;
  esac
  printf '%-46s %s\n' "$name" "$verdict"
  if [ "${verdict#EXPECTED}" != "$verdict" ]; then
    status=1
    cat "$work/$n/build.log" "$work/$n/check.log" 2>/dev/null | head -n 30
  fi
done <"$work/mutations"
exit $status
