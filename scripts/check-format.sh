#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format writes with
# the repository's .clang-format, and lists those files. Changes nothing.
#
#   scripts/check-format.sh
#
# CLANG_FORMAT  the formatter to run (default clang-format, Debian's 14)
set -uo pipefail
cd "$(dirname "$0")/.."

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "check-format: $formatter not found (scripts/install-deps.sh installs clang-format)" >&2
  exit 2
fi

# One run over every file; each difference is reported as
# "FILE:LINE:COL: error: code should be clang-formatted".
report=$(git ls-files -z -- '*.cpp' '*.hpp' | xargs -0 -r "$formatter" --style=file --dry-run --Werror 2>&1)
status=$?
if [ $status -eq 0 ]; then
  echo "check-format: every tracked .cpp and .hpp file is formatted"
  exit 0
fi
files=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/\1/p' <<<"$report" | sort -u)
if [ -z "$files" ]; then
  echo "check-format: $formatter failed:" >&2
  echo "$report" >&2
  exit 2
fi
echo "check-format: $(wc -l <<<"$files") file(s) differ from $("$formatter" --version | head -1):"
sed 's/^/  /' <<<"$files"
echo "check-format: clang-format -i FILE writes one as it should be"
exit 1
