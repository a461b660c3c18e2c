#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says; with --fix,
# formats them in place.
#   scripts/format.sh          lists the files that differ, exits 1 if any do
#   scripts/format.sh --fix    rewrites them
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -d .git ] || [ -f .git ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
else
  mapfile -t files < <(find main pkg tests bench fuzz -name node_modules -prune -o \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print | sort)
fi
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  clang-format "$f" | cmp -s - "$f" || differ+=("$f")
done
if ((${#differ[@]})); then
  printf '%s\n' "${differ[@]}"
  echo "format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (scripts/format.sh --fix formats them)" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
