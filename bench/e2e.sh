#!/usr/bin/env bash
# Whole backups and a restore against the reference server on loopback, with a Release build.
#
#   bash bench/e2e.sh            # data in /tmp/vexo-bench (generated once, then reused)
#   VEXO_BENCH_DIR=/big/disk bash bench/e2e.sh
#   VEXO_BENCH_SCALE=0.05 bash bench/e2e.sh   # smaller data sets (bench/data.sh)
#
# Data sets (bench/data.sh): "mixed" = 20 000 small files of mixed sizes (about 1 GiB) and four
# 512 MiB files (two random, two compressible); "tree" = 100 000 tiny files. Runs: first backup of
# mixed, unchanged backup of mixed, backup after changing 1 % of mixed's files, first and unchanged
# backup of tree, restore of mixed. Each line: wall time, throughput, bytes the server received, the agent's peak RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"
build=${VEXO_BENCH_BUILD_DIR:-build-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vexo vexo-refserver >/dev/null
vexo=$repo/$build/vexo
refserver=$repo/$build/tools/refserver/vexo-refserver

root=${VEXO_BENCH_DIR:-/tmp/vexo-bench}
data=$root/data
mkdir -p "$data"

bash "$repo/bench/data.sh" "$data"

work=$(mktemp -d "$root/run.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
agent_sandbox "$work"
start_refserver "$refserver" "$work/server" "$work/server.out" --admin --no-sync

for job in mixed tree; do
  "$vexo" --job "$job" install -n "bench-$job" -k demo -s "$url" >/dev/null 2>&1
  "$vexo" --job "$job" add2backup --reset "$data/$job" >/dev/null
done

# Bytes the server read from request bodies since the last call.
received() {
  curl -s "$url/_admin/requests" | python3 -c 'import json,sys; print(sum(r.get("body_length",0) for r in json.load(sys.stdin)))'
  curl -s -X DELETE "$url/_admin/requests" >/dev/null
}

bytes_of() { du -sb --apparent-size "$1" | cut -f1; }
files_of() { find "$1" -type f | wc -l; }

printf '%-28s %9s %12s %14s %12s\n' run seconds throughput sent peak-RSS
report() {  # name, seconds, bytes or "", files, sent, rss_kb
  local tp
  if [ -n "$3" ]; then tp=$(echo "scale=1; $3 / 1000000 / $2" | bc)" MB/s"; else tp=$(echo "scale=0; $4 / $2" | bc)" files/s"; fi
  printf '%-28s %9.2f %12s %11s MB %9s MB\n' "$1" "$2" "$tp" "$(echo "scale=1; $5 / 1000000" | bc)" "$(($6 / 1024))"
}

timed() {  # name, bytes-or-empty, files, command...
  local name=$1 bytes=$2 files=$3
  shift 3
  received >/dev/null
  # Each run starts without the previous runs' dirty pages to write back and, as root, with the
  # page cache dropped: a cold cache, as for a nightly backup, and memory the kernel has handed out
  # before (a first touch of guest memory is slow on virtual machines).
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/$name.log" 2>&1
  t1=$(date +%s.%N)
  local rss
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  report "$name" "$(echo "$t1 - $t0" | bc)" "$bytes" "$files" "$(received)" "$rss"
}

mixed_bytes=$(bytes_of "$data/mixed")
mixed_files=$(files_of "$data/mixed")
tree_files=$(files_of "$data/tree")

timed "mixed: first backup" "$mixed_bytes" "$mixed_files" "$vexo" --job mixed backup
timed "mixed: unchanged" "" "$mixed_files" "$vexo" --job mixed backup
# 1 % of the files: 200 small ones rewritten, and 1 MiB overwritten in the middle of a big one.
python3 - "$data/mixed" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(0, 20000, 100):
    p = os.path.join(root, "small", "d%03d" % (i // 200), "f%05d.dat" % i)
    if not os.path.exists(p):  # smaller data sets (VEXO_BENCH_SCALE)
        break
    with open(p, "ab") as f:
        f.write(os.urandom(64))
big0 = os.path.join(root, "big", "big0.bin")
with open(big0, "r+b") as f:
    f.seek(min(256 << 20, os.path.getsize(big0) // 2))
    f.write(os.urandom(1 << 20))
PY
timed "mixed: 1% changed" "" "$mixed_files" "$vexo" --job mixed backup
timed "tree: first backup" "" "$tree_files" "$vexo" --job tree backup
timed "tree: unchanged" "" "$tree_files" "$vexo" --job tree backup
rm -rf "$work/restored"
timed "mixed: restore" "$mixed_bytes" "$mixed_files" "$vexo" --job mixed restore --dest "$work/restored" "$data/mixed"
if diff -rq "$data/mixed" "$work/restored$data/mixed" >/dev/null; then echo "restore: identical"; else echo "restore: DIFFERS"; exit 1; fi
