#!/usr/bin/env bash
# Builds every test and the suite twice with clang++, with AddressSanitizer +
# UndefinedBehaviorSanitizer and with ThreadSanitizer (so the whole tree also builds
# warning-free with clang; g++ builds it with warnings as errors in make test), and
# runs all ctest tests and the suite under each build (the thread-sanitized tree
# lists the tests that start no thread as skipped: nothing there for it to find). clang++ compiles the
# instrumented units in little more than half the time g++ takes.
# Every report aborts its process (halt_on_error / -fno-sanitize-recover=all), and the
# logs are scanned as well, so any report fails the step. The one suppression file,
# tests/mqtt/tsan.supp, is set by the mqtt tests under TSan only: races reported
# inside the uninstrumented libmosquitto.
source "$(dirname "$0")/../lib.sh"
cd "$ROOT"
ensure_packages build-essential cmake g++ clang libgtest-dev

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"

REPORT_PATTERN='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: ThreadSanitizer'

run_build() {
  local name="$1" sanitize="$2" cxx="$3" opt="$4" keep="$5"
  local dir="$ROOT/build-ci-$name"
  local t0 t1
  t0=$(date +%s)
  log "sanitizers: $sanitize with $cxx $opt (build in ${dir##*/})"
  # Line tables are all the debug information a report's frames need (file, line,
  # inlined calls); full -g costs about a third more compile time under ThreadSanitizer.
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -DNDEBUG" \
    -DCMAKE_CXX_COMPILER="$cxx" -DMISSION_ADAPTERS_SANITIZE_DEBUG=-gline-tables-only \
    -DMISSION_ADAPTERS_SANITIZE="$sanitize" -DMISSION_ADAPTERS_SANITIZE_KEEP_OPTIMIZED="$keep" \
    -DMISSION_ADAPTERS_BUILD_BENCHMARKS=OFF -DMISSION_ADAPTERS_BUILD_FUZZERS=OFF >/dev/null
  cmake --build "$dir" --parallel "$JOBS"
  t1=$(date +%s)

  (cd "$dir" && ctest --output-on-failure --no-tests=error --parallel "$JOBS" --output-log "$dir/ctest.log")

  local status=0
  "$dir/mission_suite" >"$dir/suite.out" 2>"$dir/suite.err" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$dir/suite.err" >&2
    echo "mission_suite under $sanitize exited with $status" >&2
    exit 1
  fi
  if grep -E -q "$REPORT_PATTERN" "$dir/ctest.log" "$dir/suite.err"; then
    grep -E "$REPORT_PATTERN" "$dir/ctest.log" "$dir/suite.err" >&2
    echo "sanitizer report under $sanitize" >&2
    exit 1
  fi
  local tests
  tests=$(grep -E -o '[0-9]+ tests failed out of [0-9]+' "$dir/ctest.log" | grep -E -o '[0-9]+$' || true)
  echo "    $sanitize: ctest ${tests:-?} tests passed, mission_suite exit 0 ($(tail -c 200 "$dir/suite.out" | tr -d '\033' | grep -a -o 'ALL [0-9]* TESTS PASSED' || echo 'no summary')), no report, $(( $(date +%s) - t0 )) s (build $(( t1 - t0 )) s)"
}

# The test units at -O0: the sanitizers check every access the code makes at any
# level, and a unit compiles in under half the time of -O1 (on two cores the
# address-sanitized tree builds in about 120 s instead of 230 s, the thread-sanitized
# one in about 75 s instead of 95 s). The libraries, which hold the vehicle's threads
# and where the tests spend their time, and the fixed-time sequence test keep -O1
# (MISSION_ADAPTERS_SANITIZE_KEEP_OPTIMIZED): that test would run a quarter of its
# sequences at -O0.
run_build asan "address,undefined" clang++ -O0 -O1
run_build tsan "thread" clang++ -O0 -O1
