#!/usr/bin/env bash
# The shared library against the ABI of the last release (abi/, made by abidw): what
# programs built for that release use must be there, unchanged. Functions may be
# added, and fields at the end of a structure that begins with its struct_size
# (abi/growth.suppr); anything else removed or changed is a break, which only a new
# soname may bring. The values abidiff cannot see are tests/abi_values.sh's.
# Skipped (77) where Debian's abigail-tools is not installed.
set -uo pipefail
source_dir=$1
library=$2
command -v abidiff >/dev/null || { echo "abidiff is not installed (apt-get install abigail-tools)"; exit 77; }
baseline="$source_dir/abi/$(basename "$library").abi"
[ -f "$baseline" ] || { echo "no ABI kept for $(basename "$library") in abi/: a new soname begins with one"; exit 1; }
report=$(abidiff --harmless --suppressions "$source_dir/abi/opaque.suppr" --suppressions "$source_dir/abi/growth.suppr" \
  "$baseline" "$library")
status=$?
if [ $status -eq 0 ]; then
  if grep -q 'filtered out' <<<"$report"; then
    echo "$(basename "$library"): the ABI of the last release, with only what may change changed (abi/*.suppr)"
  else
    echo "$(basename "$library"): the ABI of the last release, unchanged"
  fi
  exit 0
fi
# Bit 4 alone, with nothing removed or changed, is functions added.
if [ $((status & ~4)) -eq 0 ] && grep -q 'Functions changes summary: 0 Removed, 0 Changed' <<<"$report" &&
  grep -q 'Variables changes summary: 0 Removed, 0 Changed' <<<"$report"; then
  echo "$(basename "$library"): the ABI of the last release, with functions added"
  exit 0
fi
echo "$report"
echo "$(basename "$library") breaks the ABI of the last release (abidiff status $status)."
echo "Keep it, or begin a new soname and keep its ABI in abi/ (see docs/development.md)."
exit 1
