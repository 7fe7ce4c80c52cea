#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs every test.
#   bash scripts/test.sh              normal build in build/
#   bash scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   bash scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/; a race report fails the
#                                     test, also one from the service binary a whole-service test runs
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=build
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DQIRO_WERROR=ON -DQIRO_SANITIZE=ON -DQIRO_BUILD_BENCH=OFF)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "${1:-}" = "--tsan" ]; then
  build_dir=build-tsan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DQIRO_WERROR=ON -DQIRO_TSAN=ON -DQIRO_BUILD_BENCH=OFF)
  # A report makes the process exit with 66 at its end (failing its test); the harness also fails
  # a whole-service test whose service log holds a report. The suppressions cover GLib only.
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1:exitcode=66"
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--sanitize | --tsan]" >&2
  exit 2
fi

jobs=$(nproc)
# A unity build: each target's sources compiled in batches, which takes much less time from a
# clean tree (CMakeLists.txt).
cmake -S . -B "$build_dir" -G Ninja -DQIRO_UNITY_BUILD=ON "${cmake_args[@]}"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300
