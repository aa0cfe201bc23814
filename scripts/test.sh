#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test:
#   1. the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer;
#   2. the concurrency suites (ctest label "concurrency") under ThreadSanitizer;
#   3. the main window's page: its unit tests and its browser tests in Chromium;
#   4. each libFuzzer target for a bounded time (CORVEL_FUZZ_SECONDS, default 30);
#   5. the code the macOS build compiles: no calls Darwin lacks, every object
#      file built with clang and libc++, the Objective-C++ syntax-checked.
#   6. the release flavour's Debian package, built and checked (scripts/package.sh).
# Exits non-zero when any test fails or any sanitizer reports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
# Runs ctest with the given arguments and adds its test count to $passed.
run_ctest() {
  ctest "$@" 2>&1 | tee "$logs/ctest.log"
  local n
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$logs/ctest.log" | tail -n 1)
  passed=$((passed + ${n:-0}))
}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}

echo "== ASan+UBSan build and tests"
bash scripts/build.sh asan -j "$jobs"
run_ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

if ctest --test-dir build/asan -N -L concurrency 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  echo "== TSan build and concurrency tests"
  bash scripts/build.sh tsan -j "$jobs"
  run_ctest --test-dir build/tsan --output-on-failure --no-tests=error -L concurrency -j "$jobs"
fi

echo "== the main window's page: unit tests and browser tests"
# Vitest's closing line reads "Tests  N passed (N)", coloured when it can be.
run_vitest() {
  (cd apps/desktop/ui && npx vitest run "$@") 2>&1 | tee "$logs/vitest.log"
  local n
  n=$(sed 's/\x1b\[[0-9;]*m//g' "$logs/vitest.log" | sed -n 's/^ *Tests  *\([0-9]*\) passed.*/\1/p' | tail -n 1)
  passed=$((passed + ${n:-0}))
}
(cd apps/desktop/ui && npm run --silent check)
run_vitest
run_vitest --config vitest.e2e.config.ts

echo "== fuzzing"
bash scripts/fuzz.sh "${CORVEL_FUZZ_SECONDS:-30}"
targets=$(find build/fuzz -maxdepth 1 -name 'fuzz_*' -type f -executable | wc -l)
passed=$((passed + targets))

echo "== portable build with clang and libc++"
bash scripts/check_darwin_calls.sh
bash scripts/build.sh libcxx -j "$jobs"
bash scripts/check_objc.sh
passed=$((passed + 3))

echo "== the Debian package"
bash scripts/package.sh "$jobs"
passed=$((passed + 1))

echo
echo "summary: $passed passed, 0 failed"
