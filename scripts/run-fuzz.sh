#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a bounded time and prints
# one summary line per target; exits non-zero when any target found a crash,
# a leak, a timeout or ran out of memory.
#
#   scripts/run-fuzz.sh [BUILD_DIR] [SECONDS] [PARALLEL]
#
# BUILD_DIR   the TARNDNS_FUZZ build (default build-fuzz)
# SECONDS     time per target (default 180)
# PARALLEL    targets run at once, one process and one core each (default 2)
# FUZZ_TARGETS  space-separated names (e.g. "toml message") to run only those
# FUZZ_FRESH    1: start from the seeds alone instead of the kept corpus
#
# Each target starts from its seed corpus in the repository
# (crates/*/fuzz/corpus/<name>/, apps/*/fuzz/corpus/<name>/) plus what earlier
# runs found (BUILD_DIR/corpus/<name>/, the only corpus written to). Crashing
# inputs go to BUILD_DIR/artifacts/<name>/, logs to BUILD_DIR/logs/.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-fuzz}
seconds=${2:-180}
parallel=${3:-2}
# One input may take long before compression-pointer work is bounded in the
# decoder (a hostile 64 KB message costs hundreds of times a normal one);
# 10 s reports a real hang without stopping on those.
per_input_timeout=${FUZZ_TIMEOUT:-10}

if ! ls "$build"/fuzz/*_fuzz >/dev/null 2>&1; then
  echo "run-fuzz: no fuzz programs in $build/fuzz (build with 'make fuzz-build')" >&2
  exit 2
fi

mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if [ -x /usr/bin/llvm-symbolizer ]; then export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer; fi

run_one() {
  local name=$1 bin=$2
  local seeds dict=() work="$build/corpus/$name" art="$build/artifacts/$name/" log="$build/logs/$name.log"
  seeds=$(ls -d crates/*/fuzz/corpus/"$name" apps/*/fuzz/corpus/"$name" 2>/dev/null | head -1)
  local dict_file
  dict_file=$(ls crates/*/fuzz/"$name".dict apps/*/fuzz/"$name".dict 2>/dev/null | head -1)
  [ -n "$dict_file" ] && dict=(-dict="$dict_file")
  [ "${FUZZ_FRESH:-0}" = 1 ] && rm -rf "$work"
  mkdir -p "$work" "$art"
  "$bin" -max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb=2048 -max_len=65600 \
    -print_final_stats=1 -artifact_prefix="$art" "${dict[@]}" "$work" ${seeds:+"$seeds"} >"$log" 2>&1
  echo $? >"$build/logs/$name.rc"
}

names=()
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin" _fuzz)
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $name "* ]]; then continue; fi
  names+=("$name")
done

echo "run-fuzz: ${#names[@]} targets, ${seconds}s each, $parallel at a time"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run_one "$name" "$build/fuzz/${name}_fuzz" &
done
wait

failed=0
printf '\n%-18s %14s %10s %8s  %s\n' target executions exec/s new result
for name in "${names[@]}"; do
  log="$build/logs/$name.log"
  rc=$(cat "$build/logs/$name.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$build/corpus/$name" -type f | wc -l)
  result=ok
  if [ "$rc" != 0 ]; then
    failed=1
    result="FAILED (exit $rc): $(grep -m1 -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error|_fuzz: ' "$log" | cut -c1-100)"
    result+="; input: $(ls -t "$build/artifacts/$name" 2>/dev/null | head -1)"
  fi
  printf '%-18s %14s %10s %8s  %s\n' "$name" "${execs:-?}" "${speed:-?}" "$corpus" "$result"
done
[ "$failed" = 0 ] && echo "run-fuzz: no crash, leak or timeout" || echo "run-fuzz: failures above; logs in $build/logs"
exit "$failed"
