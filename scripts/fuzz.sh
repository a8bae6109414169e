#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each for the given number of
# seconds (default 30) on its corpus in fuzz/corpus/<target>/. New inputs found go to a scratch
# folder, so the corpus in the repository stays small; a crash leaves its input in build-fuzz/
# artifacts/ and fails the script.
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${VEXO_FUZZ_BUILD_DIR:-build-fuzz}

cxx=""
for c in clang++-16 clang++; do
  if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
done
if [ -z "$cxx" ]; then echo "fuzz.sh: no clang++ (run scripts/install-deps.sh)" >&2; exit 1; fi
cc=${cxx/clang++/clang}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_CXX_COMPILER="$cxx" -DVEXO_FUZZ=ON -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vexo_fuzzers

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(varchive_fuzz tar_reader_fuzz file_expr_fuzz glob_fuzz config_yaml_fuzz json_answer_fuzz)
fi

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for t in "${targets[@]}"; do
  scratch="$build/corpus-$t"
  mkdir -p "$scratch"
  log="$build/$t.log"
  start=$SECONDS
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
      "$scratch" "fuzz/corpus/$t" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    echo "fuzz.sh: $t clean for $((SECONDS - start)) s, ${execs:-?} execs"
  else
    echo "fuzz.sh: $t FAILED after $((SECONDS - start)) s; log follows" >&2
    tail -60 "$log" >&2
    failed=1
  fi
done
exit "$failed"
