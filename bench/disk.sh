#!/usr/bin/env bash
# chunkdisk against tools that only read the same bytes, with a Release build:
#   warm: a 1 GiB image file already in the page cache, chunkdisk vs sha1sum;
#   cold: the same image on a loop device, caches dropped before each run, chunkdisk vs dd.
# Needs root (loop device, dropping caches). Each figure is the best of three runs; both tools of a
# pair read the same file or device, and cold runs of both drop the caches the same way first.
#
#   sudo bash bench/disk.sh            # image in /tmp/vexo-bench-disk
#   VEXO_BENCH_DIR=/big/disk sudo bash bench/disk.sh
#   sudo flock /tmp/bench.lock bash bench/disk.sh   # on a shared machine: one benchmark at a time
#   VEXO_BASELINE=/path/to/older/vexo sudo bash bench/disk.sh   # the same runs with another build too
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${VEXO_BENCH_BUILD_DIR:-build-rel}
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF "${launchers[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target vexo >/dev/null
vexo=$repo/$build/vexo

root=${VEXO_BENCH_DIR:-/tmp/vexo-bench-disk}
mkdir -p "$root"
img=$root/disk.img
if [ ! -f "$img" ]; then
  # A volume-like mix: random data, zero regions and repeated regions (1 GiB).
  python3 - "$img" <<'PY'
import os, random, sys
rnd = random.Random(1)
mib = 1 << 20
def noise(n):
    return b"".join(rnd.randbytes(mib) for _ in range(n))
with open(sys.argv[1], "wb") as f:
    a = noise(64)
    for part in (a, bytes(256 * mib), noise(320), a, bytes(128 * mib), noise(192)):
        f.write(part)
PY
fi
size=$(stat -c %s "$img")

# Seconds of the best of three runs of a command.
best() {
  local b="" t
  for _ in 1 2 3; do
    [ -n "${COLD:-}" ] && { sync; echo 3 >/proc/sys/vm/drop_caches; blockdev --flushbufs "$loop"; }
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    t=$(awk -v s="$s" -v e="$e" 'BEGIN{printf "%.3f", e - s}')
    if [ -z "$b" ] || awk "BEGIN{exit !($t < $b)}"; then b=$t; fi
  done
  echo "$b"
}
rate() { awk -v s="$size" -v t="$1" 'BEGIN{ printf "%.0f MB/s", s / 1048576 / t }'; }

load0=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$img" >/dev/null
sha=$(best sha1sum "$img")
chunk_warm=$(best "$vexo" chunkdisk "$img")
loop=$(losetup --find --show "$img")
trap 'losetup -d "$loop"' EXIT
dd_cold=$(COLD=1 best dd if="$loop" of=/dev/null bs=1M)
chunk_cold=$(COLD=1 best "$vexo" chunkdisk "$loop")
if [ -n "${VEXO_BASELINE:-}" ]; then
  cat "$img" >/dev/null
  base_warm=$(best "$VEXO_BASELINE" chunkdisk "$img")
  base_cold=$(COLD=1 best "$VEXO_BASELINE" chunkdisk "$loop")
fi

echo "image: $img ($size bytes), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg) (at the start: $load0)"
printf 'warm  sha1sum   %6ss  %s\n' "$sha" "$(rate "$sha")"
printf 'warm  chunkdisk %6ss  %s  (%.0f %% of sha1sum)\n' "$chunk_warm" "$(rate "$chunk_warm")" \
  "$(awk -v a="$sha" -v b="$chunk_warm" 'BEGIN{print 100 * a / b}')"
printf 'cold  dd        %6ss  %s\n' "$dd_cold" "$(rate "$dd_cold")"
printf 'cold  chunkdisk %6ss  %s  (%.0f %% of dd)\n' "$chunk_cold" "$(rate "$chunk_cold")" \
  "$(awk -v a="$dd_cold" -v b="$chunk_cold" 'BEGIN{print 100 * a / b}')"
if [ -n "${VEXO_BASELINE:-}" ]; then
  printf 'warm  baseline  %6ss  %s  (%.0f %% of sha1sum)\n' "$base_warm" "$(rate "$base_warm")" \
    "$(awk -v a="$sha" -v b="$base_warm" 'BEGIN{print 100 * a / b}')"
  printf 'cold  baseline  %6ss  %s  (%.0f %% of dd)\n' "$base_cold" "$(rate "$base_cold")" \
    "$(awk -v a="$dd_cold" -v b="$base_cold" 'BEGIN{print 100 * a / b}')"
fi
