#!/usr/bin/env bash
# The values of kelx/c.h against those of the last release (abi/): every result code,
# failure kind, event kind and constant a program built for that release has compiled
# into it must keep its value ("NAME VALUE"), and every member of a structure its
# offset and type ("structure.member OFFSET TYPE", as this platform lays them out),
# each structure beginning with its struct_size. abidiff sees no value: a code is a
# #define, and an event's kind an int; and where a structure may grow at its end
# (abi/growth.suppr), it is blind to a member changed in it. The check is compiled,
# so what changed fails as a static assertion that names it; names and members at a
# structure's end may be added.
#   abi_values.sh SOURCE_DIR [C_COMPILER]           check
#   abi_values.sh SOURCE_DIR [C_COMPILER] --write   keep this header's values, for a
#                                                   release that begins a soname
set -euo pipefail
source_dir=$1
cc=${2:-cc}
header="$source_dir/include/kelx/c.h"
major=$(sed -n 's/^#define KELX_VERSION_MAJOR \([0-9]*\)$/\1/p' "$header")
kept="$source_dir/abi/libkelx.so.$major.values"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every name with a value: the header's object-like KELX_ macros, but for the ones that
# name this release (the version's minor and patch, its number and text) and the
# header's own machinery; and every enumerator of its enums.
# In the header's order, as C sees it.
names() {
  local defined
  defined=$("$cc" -dM -E -x c -I"$source_dir/include" "$header" | sed -n 's/^#define \(KELX_[A-Z0-9_]*\) .*/\1/p')
  sed -n 's/^# *define \(KELX_[A-Z0-9_]*\) .*/\1/p' "$header" | awk '!seen[$0]++' | grep -xF "$defined" |
    grep -vxE 'KELX_C_H|KELX_C_API|KELX_VERSION_(MINOR|PATCH|NUMBER|STRING)' || true
  sed -n '/^enum kelx_[a-z_]* {/,/^};/p' "$header" | sed -n 's/^ *\(KELX_[A-Z0-9_]*\) *=.*/\1/p'
}
# Every structure of the header with members, by name.
structures() { sed -n 's/^typedef struct \(kelx_[a-z_]*\) {$/\1/p' "$header"; }
# Its members, one "structure.member TYPE" a line.
members() {
  sed -n "/^typedef struct $1 {\$/,/^} $1;/p" "$header" | sed -n 's|^    \([^/;]*[^ /;]\) *\<\([a-z_]*\);.*|\2 \1|p' |
    while read -r member type; do echo "$1.$member $type"; done
}

if [ "${3:-}" = "--write" ]; then
  {
    echo '#include <stddef.h>'
    echo '#include <stdio.h>'
    echo '#include "kelx/c.h"'
    echo 'int main(void) {'
    for name in $(names); do echo "printf(\"$name %lld\\n\", (long long)($name));"; done
    for structure in $(structures); do
      members "$structure" | while read -r member type; do
        echo "printf(\"$member %zu $type\\n\", offsetof($structure, ${member#*.}));"
      done
    done
    echo 'return 0; }'
  } >"$work/values.c"
  "$cc" -std=c11 -I"$source_dir/include" -o "$work/values" "$work/values.c"
  {
    echo "# The values of kelx/c.h in release $major.0.0, which every later $major.x keeps:"
    echo "# tests/abi_values.sh checks them; tests/abi_values.sh SOURCE_DIR cc --write made them."
    "$work/values"
  } >"$kept"
  echo "kept $(grep -vc '^#' "$kept") values and members in $kept"
  exit 0
fi

[ -f "$kept" ] || { echo "no values kept for soname $major in abi/: a new soname begins with them (--write)"; exit 1; }
{
  echo '#include <stddef.h>'
  echo '#include "kelx/c.h"'
  grep -v '^#' "$kept" | while read -r name value type; do
    case $name in
      *.*)
        echo "_Static_assert(offsetof(${name%%.*}, ${name#*.}) == $value && _Generic(((${name%%.*}*)0)->${name#*.}, $type: 1, default: 0), \"$name was a $type at $value in the last release\");"
        ;;
      *) echo "_Static_assert(($name) == ($value), \"$name was $value in the last release\");" ;;
    esac
  done
  for structure in $(structures); do
    echo "_Static_assert(offsetof($structure, struct_size) == 0 && sizeof(((const $structure*)0)->struct_size) == sizeof(size_t), \"$structure must begin with its struct_size\");"
  done
} >"$work/check.c"
if ! "$cc" -std=c11 -fsyntax-only -I"$source_dir/include" "$work/check.c" 2>"$work/errors"; then
  grep -E 'error|note' "$work/errors" | sed 's/^[^:]*check\.c:[0-9:]* //' | sort -u
  echo "kelx/c.h changes a value of the last release: a program built for it would misread it."
  echo "Keep it, or begin a new soname and keep its values in abi/ (see docs/development.md)."
  exit 1
fi
added=$(comm -13 <(grep -v '^#' "$kept" | cut -d' ' -f1 | sort) \
  <({ names; for structure in $(structures); do members "$structure" | cut -d' ' -f1; done; } | sort) | tr '\n' ' ')
echo "kelx/c.h: the $(grep -vc '^#' "$kept") values and members of the last release, unchanged${added:+; added: $added}"
