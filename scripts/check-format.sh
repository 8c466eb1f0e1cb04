#!/usr/bin/env bash
# Checks that the project's own C and C++ files follow .clang-format; with --fix, formats them
# in place instead. Files git ignores (the build trees) are never looked at.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1:-}" in
    --fix) fix=1 ;;
    "") ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac

# Tracked files and new ones not ignored, so a file not yet added is checked too.
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
    'src/*' 'include/*' 'tests/*' 'tools/*' 'examples/*' |
    grep -zE '\.(c|cc|cpp|h|hpp)$' | while IFS= read -r -d '' f; do [[ -f $f ]] && printf '%s\0' "$f"; done)

if ((fix)); then
    clang-format -i --style=file -- "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run --Werror --style=file -- "${files[@]}"; then
    echo "check-format: files above differ from .clang-format; scripts/check-format.sh --fix formats them" >&2
    exit 1
fi
