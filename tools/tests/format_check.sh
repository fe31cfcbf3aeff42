#!/usr/bin/env bash
# The C and C++ sources follow the tree's .clang-format: lists every file
# that clang-format would change, and fails when there is one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
out=$(clang-format --style=file --dry-run "${files[@]}" 2>&1 || true)
bad=$(printf '%s\n' "$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "Not formatted as .clang-format says (clang-format -i --style=file FILE):"
  printf '  %s\n' $bad
  echo "0 passed, 1 failed"
  exit 1
fi
echo "1 passed, 0 failed"
