#!/usr/bin/env bash
# Builds every libFuzzer target of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs each one for the given number of seconds
# (default 20) from its starting corpus in fuzz/corpus/<target>/. Any finding (a crash, a sanitizer
# report, a failed check, a leak) stops the script with a failure; the input that caused it is
# left as build-fuzz/findings/<target>/crash-* (or leak-*, timeout-*, oom-*).
#   bash scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true

bash scripts/install-deps.sh --fuzz

build_dir=build-fuzz
# Warnings stay errors: the fuzz targets and the libraries they build are clang-clean.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_WERROR=ON -DQIRO_FUZZ=ON -DQIRO_UNITY_BUILD=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for name in "${targets[@]}"; do
  corpus=fuzz/corpus/$name
  findings=$build_dir/findings/$name
  # New inputs found during the run go to a scratch corpus, so the inputs in the repository stay
  # as written.
  work=$build_dir/corpus/$name
  mkdir -p "$findings" "$work"
  echo "fuzz: $name for ${seconds}s"
  if ! "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$corpus" \
      >"$build_dir/fuzz-$name.log" 2>&1; then
    tail -n 60 "$build_dir/fuzz-$name.log"
    failed+=("$name")
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build_dir/fuzz-$name.log" | tr '\n' ' ' || true
  echo
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under $build_dir/findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no findings"
