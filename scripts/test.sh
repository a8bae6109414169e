#!/usr/bin/env bash
# Installs the dependencies, then:
#   1. builds everything with AddressSanitizer and UBSan (build-asan) and runs every test;
#   2. builds with ThreadSanitizer (build-tsan) and runs the threaded pipeline, transport and
#      server tests;
#   3. builds the libFuzzer targets (build-fuzz) and runs each for 30 s.
# Options: --tsan (step 2 only), --fuzz (step 3 only). Warnings are errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."

steps=(asan tsan fuzz)
case "${1:-}" in
  --tsan) steps=(tsan) ;;
  --fuzz) steps=(fuzz) ;;
  "") ;;
  *) echo "usage: $0 [--tsan|--fuzz]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

toolchain=()
if command -v ccache >/dev/null 2>&1; then
  toolchain=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# The AddressSanitizer build uses clang, which compiles it about twice as fast as g++ here (g++
# stays the compiler of the Debug, Release and ThreadSanitizer builds), and mold, which links the
# hundred test programs in a fraction of ld's time.
asan_tools=()
# The sanitizer runtime is linked as a shared library, as g++ does: libfaketime, preloaded by the
# scheduler's tests, cannot start beside clang's static one.
link_flags=""
if command -v clang++-16 >/dev/null 2>&1; then
  asan_tools+=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
  rt_dir=$(dirname "$(clang-16 -print-file-name=libclang_rt.asan-x86_64.so)")
  link_flags="-shared-libsan -Wl,-rpath,$rt_dir"
fi
if command -v mold >/dev/null 2>&1; then
  link_flags="-fuse-ld=mold $link_flags"
fi
asan_tools+=("-DCMAKE_EXE_LINKER_FLAGS=$link_flags")

# Test names (suites) of the threaded parts: backup runners and run, chunk streams, the server
# client and its transport, the reference server, the remote log.
tsan_tests='^(BackupRunTest|BigAttempts|BigFiles|Fullfile[A-Za-z]*|Meta(Answer|Batching|Runner)|Ustar|ChunkStream|Api[A-Za-z]*|BackupTest|ClientCatalogTest|ContentStoreTest|ParentPathTest|RefServer[A-Za-z]*|TarReaderTest|VlogTest)\.'

for step in "${steps[@]}"; do
  start=$SECONDS
  case "$step" in
    asan)
      build=${VEXO_TEST_BUILD_DIR:-build-asan}
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXO_SANITIZE=ON -DVEXO_BENCH=OFF \
        -DVEXO_WERROR=ON "${toolchain[@]}" "${asan_tools[@]}"
      cmake --build "$build" -j "$(nproc)"
      ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
        UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
        ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
      ;;
    tsan)
      build=${VEXO_TSAN_BUILD_DIR:-build-tsan}
      # -O1 keeps the instrumented tests fast enough; TSan needs no other optimisation setting.
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DVEXO_TSAN=ON \
        -DVEXO_BENCH=OFF -DVEXO_WERROR=ON "${toolchain[@]}"
      # Only the test programs of the threaded parts (and the binaries they start).
      cmake --build "$build" -j "$(nproc)" --target backup_runners_test backup_run_test chunker_test \
        protocol_test vupdate_test tls_floor_test refserver_test api_test
      # TSan's shadow memory needs the fixed layout that address randomisation can break on
      # newer kernels; setarch -R turns it off for the test processes.
      norand=()
      if setarch "$(uname -m)" -R true >/dev/null 2>&1; then norand=(setarch "$(uname -m)" -R); fi
      TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp} \
        "${norand[@]}" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900 \
        -R "$tsan_tests"
      ;;
    fuzz)
      bash scripts/fuzz.sh "${VEXO_FUZZ_SECONDS:-30}"
      ;;
  esac
  echo "test.sh: step $step took $((SECONDS - start)) s"
done
