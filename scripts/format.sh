#!/usr/bin/env bash
# Formats the tracked C++ sources with .clang-format (clang-format 14, Debian's clang-format).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists what would change and exits 1 if anything would
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$tool" ] || { echo "format: no clang-format (Debian: apt-get install clang-format)" >&2; exit 1; }
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
if [ "${1:-}" = "--check" ]; then
  differ=()
  for f in "${files[@]}"; do
    "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
  done
  [ ${#differ[@]} -eq 0 ] && exit 0
  printf '%s\n' "${differ[@]}"
  echo "format: ${#differ[@]} file(s) differ from .clang-format (scripts/format.sh rewrites them;" \
    "$tool --dry-run FILE shows where)" >&2
  exit 1
else
  "$tool" -i "${files[@]}"
fi
