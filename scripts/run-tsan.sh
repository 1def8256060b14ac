#!/usr/bin/env bash
# Runs the tests of a ThreadSanitizer build: every unit test, then the
# end-to-end suites that drive the daemon from many clients at once. Every
# instrumented process (test programs, the daemon, the DoQ test peer)
# writes its reports to BUILD_DIR/tsan-reports/, so a report from a daemon
# that a test kills still counts; exits non-zero when a test failed or any
# report was written, and prints the reports.
#
#   scripts/run-tsan.sh [BUILD_DIR] [JOBS]
#
# TSAN_E2E  the end-to-end suites to run (a ctest -R pattern)
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-tsan}
jobs=${2:-$(nproc)}
# Bursts of UDP clients and pipelining TCP clients at once (concurrency),
# UDP and TCP clients against the workers (protocol, limits, status), an
# upstream that misbehaves (retries, timeouts, reconnects), failover under
# the prober, and the encrypted channels' strands. test_workers counts the
# daemon's threads, and TSan adds one of its own: it stays out.
e2e=${TSAN_E2E:-'^e2e\.test_(protocol|limits|status|faulty_upstream|routing|encrypted|concurrency)$'}

reports="$PWD/$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# halt_on_error stays off: a daemon that stopped at its first report would
# fail the test for a reason the report alone tells better.
export TSAN_OPTIONS="log_path=$reports/tsan suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 history_size=4"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 -E '^e2e\.') || status=1
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 -R "$e2e") || status=1

shopt -s nullglob
found=("$reports"/tsan.*)
if ((${#found[@]} > 0)); then
  echo "run-tsan: ${#found[@]} process(es) reported; the reports:" >&2
  cat "${found[@]}" >&2
  status=1
fi
exit "$status"
