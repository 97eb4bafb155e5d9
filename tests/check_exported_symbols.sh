#!/usr/bin/env bash
# The library's dynamic symbol table must be exactly its interface.
set -euo pipefail
library=$1
expected=$2
actual=$(nm -D --defined-only --demangle "$library" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | LC_ALL=C sort -u)
wanted=$(grep -v '^#' "$expected" | grep -v '^$' | LC_ALL=C sort -u)
if [ "$actual" != "$wanted" ]; then
  echo "exported symbols differ from $expected (< expected, > exported):"
  diff <(echo "$wanted") <(echo "$actual") || true
  exit 1
fi
echo "exported symbols: $(echo "$actual" | wc -l), as expected"
