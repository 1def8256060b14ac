#!/usr/bin/env bash
# The daemon against a dead upstream, many idle TCP clients at a descriptor
# limit of 4096, and a bounded flood of garbage datagrams, all on 127.0.0.1
# (bench/hostile.py). Prints `name: value` last.
#
# Usage: bench/hostile.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
for tool in dig prlimit /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "hostile.sh: $tool is missing" >&2; exit 1; }
done
exec /usr/bin/python3 "$here/hostile.py" "${1:-build}"
