#!/usr/bin/env bash
# Runs every benchmark; each prints its figures as its last lines, `name: value`.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
for prog in "$build"/bench/*_bench; do
  [ -x "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$prog"
done
for script in "$here"/*.sh; do
  [ "$(basename "$script")" = "run-all.sh" ] && continue
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
