#!/usr/bin/env bash
# vexo against the tools users would pick instead, on the same data, as one table:
#
#   bash bench/peers.sh                          # data in /tmp/vexo-peers (generated once)
#   VEXO_BENCH_SCALE=0.05 bash bench/peers.sh    # a quick run on about 160 MB (bench/data.sh)
#   VEXO_PEERS_TOOLS="vexo borg" bash bench/peers.sh
#   VEXO_BENCH_DIR=/big/disk bash bench/peers.sh
#   VEXO_PEERS_WARM=1 ...                        # keep the page cache (a quick check of the script)
#
# The data of bench/data.sh for all; local repositories on the same disk (under VEXO_BENCH_DIR);
# vexo with vexo-refserver as it ships (objects flushed to disk), restic with its defaults, borg
# with -e none -C lz4 (both from Debian: scripts/install-deps.sh). Before each step, dirty pages
# are written back and, as root, the page cache is dropped; the data is read once before the first
# tool, so that the host's cache of a virtual disk holds it alike for every tool. Steps: first and unchanged backup of
# "mixed", first and unchanged backup of "tree" (tiny files), restore of "mixed" to a new folder,
# checked with diff -r for every tool. Prints the wall times with vexo / best peer, then each run's
# CPU seconds (user + system) and peak RSS, and for vexo the server's CPU seconds as well.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"

tools=${VEXO_PEERS_TOOLS:-vexo restic borg}
for t in $tools; do
  case $t in
    vexo) ;;
    restic | borg)
      if ! command -v "$t" >/dev/null; then
        echo "peers: $t is missing (bash scripts/install-deps.sh)" >&2
        exit 1
      fi
      ;;
    *)
      echo "peers: unknown tool $t (vexo, restic, borg)" >&2
      exit 2
      ;;
  esac
done

# VEXO_BENCH_BIN_DIR: a build tree to take the binaries from as they are (no Release build).
build=${VEXO_BENCH_BUILD_DIR:-build-rel}
bins=${VEXO_BENCH_BIN_DIR:-}
if [ -z "$bins" ] && [[ " $tools " == *" vexo "* ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vexo vexo-refserver >/dev/null
fi
bins=$(realpath "${bins:-$build}")
vexo=$bins/vexo
refserver=$bins/tools/refserver/vexo-refserver

root=${VEXO_BENCH_DIR:-/tmp/vexo-peers}
data=$root/data
bash "$repo/bench/data.sh" "$data"

work=$(mktemp -d "$root/run.XXXXXX")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

steps=(mixed-first mixed-same tree-first tree-same mixed-restore)
declare -A label=(
  [mixed-first]="mixed, first backup" [mixed-same]="mixed, unchanged" [tree-first]="tiny, first backup"
  [tree-same]="tiny, unchanged" [mixed-restore]="mixed, restore to a new folder")
declare -A wall cpu rss server_cpu
failed=0
hz=$(getconf CLK_TCK)

server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

# step TOOL STEP COMMAND...: one timed run from a cold cache.
step() {
  local tool=$1 name=$2
  shift 2
  sync
  if [ -z "${VEXO_PEERS_WARM:-}" ] && [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi
  local t0=""
  if [ -n "$server_pid" ]; then t0=$(server_ticks); fi
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/$tool-$name.log" 2>&1; then
    echo "peers: $tool $name failed; its output:" >&2
    tail -n 20 "$work/$tool-$name.log" >&2
    failed=1
  fi
  local e u s m
  read -r e u s m < <(tail -n 1 "$work/time.txt")
  wall[$tool,$name]=$e
  cpu[$tool,$name]=$(printf '%.2f' "$(echo "$u + $s" | bc)")
  rss[$tool,$name]=$((m / 1024))
  if [ -n "$t0" ]; then server_cpu[$tool,$name]=$(printf '%.2f' "$(echo "scale=2; ($(server_ticks) - $t0) / $hz" | bc)"); fi
  echo "  $tool: ${label[$name]}: ${wall[$tool,$name]} s" >&2
}

# check TOOL DIR: the restored tree must equal the original.
check() {
  if diff -r "$data/mixed" "$2" >"$work/$1-diff.txt" 2>&1; then
    echo "  $1: restore identical (diff -r)" >&2
    restored[$1]=identical
  else
    echo "  $1: restore DIFFERS: $(head -n 3 "$work/$1-diff.txt")" >&2
    restored[$1]=DIFFERS
    failed=1
  fi
}
declare -A restored

run_vexo() {
  local w=$work/vexo
  agent_sandbox "$w"  # exports the agent's folders and enters its working folder
  : >"$w/server.out"  # read at once by start_refserver, possibly before the server opens it
  start_refserver "$refserver" "$w/server" "$w/server.out"
  for job in mixed tree; do
    "$vexo" --job "$job" install -n "peers-$job" -k demo -s "$url" >/dev/null 2>&1
    "$vexo" --job "$job" add2backup --reset "$data/$job" >/dev/null
  done
  step vexo mixed-first "$vexo" --job mixed backup
  step vexo mixed-same "$vexo" --job mixed backup
  step vexo tree-first "$vexo" --job tree backup
  step vexo tree-same "$vexo" --job tree backup
  for job in mixed tree; do
    if ! grep -q "Backup OK" "$VEXO_ALT_DATADIR/$job-progress.json"; then
      echo "peers: vexo: the last $job backup did not end with Backup OK" >&2
      failed=1
    fi
  done
  step vexo mixed-restore "$vexo" --job mixed restore --dest "$w/restored" "$data/mixed"
  check vexo "$w/restored$data/mixed"
  stop_server
  cd "$repo"
  rm -rf "$w"
}

run_restic() {
  local w=$work/restic
  export RESTIC_PASSWORD=peers RESTIC_CACHE_DIR=$w/cache
  restic -r "$w/mixed" init >/dev/null
  restic -r "$w/tree" init >/dev/null
  step restic mixed-first restic -r "$w/mixed" backup --quiet "$data/mixed"
  step restic mixed-same restic -r "$w/mixed" backup --quiet "$data/mixed"
  step restic tree-first restic -r "$w/tree" backup --quiet "$data/tree"
  step restic tree-same restic -r "$w/tree" backup --quiet "$data/tree"
  step restic mixed-restore restic -r "$w/mixed" restore latest --target "$w/restored"
  check restic "$w/restored$data/mixed"
  rm -rf "$w"
}

run_borg() {
  local w=$work/borg
  export BORG_BASE_DIR=$w/base BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  mkdir -p "$w/restored"
  borg init -e none "$w/mixed"
  borg init -e none "$w/tree"
  step borg mixed-first borg create -C lz4 "$w/mixed::first" "$data/mixed"
  step borg mixed-same borg create -C lz4 "$w/mixed::second" "$data/mixed"
  step borg tree-first borg create -C lz4 "$w/tree::first" "$data/tree"
  step borg tree-same borg create -C lz4 "$w/tree::second" "$data/tree"
  # Extracts below the current folder, without the leading "/".
  step borg mixed-restore env -C "$w/restored" borg extract "$w/mixed::second"
  check borg "$w/restored$data/mixed"
  rm -rf "$w"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "peers: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average before: $load_before" >&2
echo "peers: data $(du -sh --apparent-size "$data/mixed" | cut -f1) mixed, $(find "$data/tree" -type f | wc -l) tiny files (scale ${VEXO_BENCH_SCALE:-1})" >&2
cache_note="cold cache before each step"
if [ -n "${VEXO_PEERS_WARM:-}" ] || [ ! -w /proc/sys/vm/drop_caches ]; then
  cache_note="page cache kept between steps"
  echo "peers: the page cache is not dropped between steps" >&2
fi
# Every file is read once before the first tool runs: on a virtual machine the host keeps its own
# cache of the disk, which the guest cannot drop, and the first tool to read the data would
# otherwise pay for filling it while the tools after it do not.
echo "peers: reading the data once" >&2
tar -cf - -C "$data" mixed tree | cat >/dev/null
for t in $tools; do
  echo "peers: $t" >&2
  "run_$t"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The tables.
peers=()
for t in $tools; do [ "$t" != vexo ] && peers+=("$t"); done
header="| step |"
rule="|---|"
for t in $tools; do
  header+=" $t |"
  rule+="---|"
done
cpu_header=$header
cpu_rule=$rule
if [[ " $tools " == *" vexo "* ]] && [ "${#peers[@]}" -gt 0 ]; then
  header+=" vexo / best peer |"
  rule+="---|"
fi
echo
echo "Wall time, $cache_note (load average before: $load_before; after: $load_after)"
echo
echo "$header"
echo "$rule"
for s in "${steps[@]}"; do
  line="| ${label[$s]} |"
  best=""
  for t in $tools; do
    line+=" ${wall[$t,$s]:-?} s |"
    if [ "$t" != vexo ] && [ -n "${wall[$t,$s]:-}" ]; then
      if [ -z "$best" ] || [ "$(echo "${wall[$t,$s]} < $best" | bc)" = 1 ]; then best=${wall[$t,$s]}; fi
    fi
  done
  if [[ " $tools " == *" vexo "* ]] && [ "${#peers[@]}" -gt 0 ]; then
    if [ -n "$best" ] && [ -n "${wall[vexo,$s]:-}" ] && [ "$(echo "$best > 0" | bc)" = 1 ]; then
      line+=" $(printf '%.2f' "$(echo "scale=3; ${wall[vexo,$s]} / $best" | bc)") |"
    else
      line+=" ? |"
    fi
  fi
  echo "$line"
done
echo
echo "CPU seconds (user + system) and peak RSS of each run; for vexo, the server's CPU seconds too"
echo
echo "$cpu_header"
echo "$cpu_rule"
for s in "${steps[@]}"; do
  line="| ${label[$s]} |"
  for t in $tools; do
    cell="${cpu[$t,$s]:-?} s, ${rss[$t,$s]:-?} MiB"
    if [ -n "${server_cpu[$t,$s]:-}" ]; then cell+=", server ${server_cpu[$t,$s]} s"; fi
    line+=" $cell |"
  done
  echo "$line"
done
echo
line="Restore check (diff -r):"
for t in $tools; do line+=" $t ${restored[$t]:-?};"; done
echo "${line%;}"
exit "$failed"
