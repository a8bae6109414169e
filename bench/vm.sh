#!/usr/bin/env bash
# The virtual machine paths against their plain baselines, with a Release build (run as root: the
# page cache is dropped before every cold run).
#
#   bash bench/vm.sh                              # data in /tmp/vexo-vmbench (made once, reused)
#   VEXO_BENCH_DIR=/big/disk bash bench/vm.sh
#   VEXO_VMBENCH_STEPS="nbd vma" bash bench/vm.sh   # some of: nbd vma restore incremental
#   VEXO_VMBENCH_REQUESTS="4194304 1048576" ...     # NBD request sizes to compare (default 4 MiB)
#   VEXO_VMBENCH_COLD="plain agent agent:32:2" ...  # cold NBD paths to compare (default: all four
#                                                   # below; agent:AHEAD:STEP, in MiB, another window)
#   VEXO_BENCH_KEEP=1 ...                           # keep the run's folder (logs, server, archive)
#
# nbd:         a 2 GiB raw disk of random bytes read through qemu-nbd (same arguments as the agent's)
#              by the agent's NBD client (bench/vm/vm_bench nbd), against dd bs=4M of the same file.
#              Four ways: plain (qemu-nbd in our environment, the client alone), ahead (plus the
#              cold path's read-ahead on the disk file), heap (qemu-nbd with the agent's allocator
#              settings, no read-ahead) and agent (both: the agent's cold path). Cold cache, best
#              of three each.
# vma:         the VMA writer (vm_bench vma) writing a machine of that 2 GiB disk, against cp of the
#              same file; each run lasts until its output is on disk (sync FILE). Cold cache, best
#              of three each.
# restore:     a 4 GiB machine (two 2 GiB disks: random, text and holes) backed up by vexo through
#              the fake Proxmox node of tests/vm to vexo-refserver, then `vexo restore` to a VMA
#              archive: wall time, the agent's peak RSS, the peak extra disk use of the agent's
#              folders, its TMPDIR and the destination (sampled every 50 ms) against the archive's
#              size, and every file the restore opened for writing (strace, a second run). The
#              archive is checked against the disk images with the independent reader (vma_check).
# incremental: a 1 GiB disk of text backed up, 1 MiB of it overwritten with random bytes, backed up
#              again: the bytes the server received for the second backup.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"
# shellcheck source=tests/vm/fake_node.sh
source "$repo/tests/vm/fake_node.sh"

steps=${VEXO_VMBENCH_STEPS:-nbd vma restore incremental}
requests=${VEXO_VMBENCH_REQUESTS:-4194304}
build=${VEXO_BENCH_BUILD_DIR:-build-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vexo vexo-refserver vm_bench vma_check >/dev/null
bins=$repo/$build
vexo=$bins/vexo
refserver=$bins/tools/refserver/vexo-refserver

root=${VEXO_BENCH_DIR:-/tmp/vexo-vmbench}
data=$root/data
mkdir -p "$data"
if [ "$(id -u)" != 0 ]; then echo "vm bench: not root, so the page cache stays warm" >&2; fi

work=$(mktemp -d "$root/run.XXXXXX")
server_pid="" pve_pid="" nbd_pid=""
cleanup() {
  for p in "$server_pid" "$pve_pid" "$nbd_pid"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  if [ "${VEXO_BENCH_KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

cold() {
  sync
  if [ -w /proc/sys/vm/drop_caches ]; then echo 3 >/proc/sys/vm/drop_caches; fi
}
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
mb_s() { echo "scale=1; $1 / 1000000 / $2" | bc; }
min() { printf '%s\n' "$@" | sort -g | head -n1; }

# Data, made once: random bytes that no cache or hole detection can shorten, and text.
random_file() {  # path, MiB
  [ -f "$1" ] && [ "$(stat -c %s "$1")" = $(($2 << 20)) ] && return 0
  random_bytes "$(basename "$1")" "$2" >"$1.tmp"
  mv "$1.tmp" "$1"
}
# Generators cut short by head: their SIGPIPE is expected.
random_bytes() {  # seed, MiB on stdout
  { openssl enc -aes-128-ctr -nosalt -pass pass:"$1" -in /dev/zero 2>/dev/null || true; } | head -c $(($2 << 20))
}
text_bytes() {  # MiB on stdout: numbered lines, compressible yet varied for content-defined chunking
  { seq -f 'line %.0f of a system disk, with some words to compress' 1 100000000 || true; } | head -c $(($1 << 20))
}
# A disk of SIZE MiB with PIECES "offset-MiB:kind:MiB" (kind random or text); the rest are holes.
sparse_disk() {
  local path=$1 size=$2 piece off kind len
  shift 2
  [ -f "$path" ] && [ "$(stat -c %s "$path")" = $((size << 20)) ] && return 0
  rm -f "$path.tmp"
  truncate -s $((size << 20)) "$path.tmp"
  for piece in "$@"; do
    IFS=: read -r off kind len <<<"$piece"
    if [ "$kind" = random ]; then
      random_bytes "$path$off" "$len"
    else
      text_bytes "$len"
    fi | dd of="$path.tmp" bs=1M seek="$off" conv=notrunc status=none
  done
  mv "$path.tmp" "$path"
}

random_file "$data/disk2g.raw" 2048
disk_bytes=$(stat -c %s "$data/disk2g.raw")

echo "== vm bench, $(nproc) cores; load average at each step in brackets"

if [[ " $steps " == *" nbd "* ]]; then
  sock=$work/nbd.sock
  agent_env=$("$bins/bench/vm/vm_bench" qemu-nbd-env)
  dd_times=()
  for _ in 1 2 3; do
    cold
    t0=$(now)
    dd if="$data/disk2g.raw" of=/dev/null bs=4M status=none
    dd_times+=("$(echo "$(now) - $t0" | bc)")
  done
  dd_best=$(min "${dd_times[@]}")
  printf '%-60s %7.2f s %8s MB/s  [%s]\n' "dd bs=4M, cold" "$dd_best" "$(mb_s "$disk_bytes" "$dd_best")" "$(load)"
  for req in $requests; do
    for way in ${VEXO_VMBENCH_COLD:-plain ahead heap agent}; do
      ra_args=() nbd_env=()
      case $way in
        plain) label="plain qemu-nbd, client alone" ;;
        ahead) ra_args=("$data/disk2g.raw") label="plain qemu-nbd + read-ahead" ;;
        heap) nbd_env=("$agent_env") label="agent's qemu-nbd, client alone" ;;
        agent) ra_args=("$data/disk2g.raw") nbd_env=("$agent_env") label="agent's cold path" ;;
        agent:*:*)
          IFS=: read -r _ a st <<<"$way"
          ra_args=("$data/disk2g.raw" $((a << 20)) $((st << 20))) nbd_env=("$agent_env")
          label="agent's cold path, read-ahead $a/$st MiB"
          ;;
        *) echo "unknown cold path $way" >&2; exit 2 ;;
      esac
      nbd_times=()
      for _ in 1 2 3; do
        rm -f "$sock"
        env "${nbd_env[@]}" qemu-nbd --read-only --socket="$sock" --export-name=bench "$data/disk2g.raw" 2>"$work/qemu-nbd.err" &
        nbd_pid=$!
        for _ in $(seq 1 100); do [ -S "$sock" ] && break; sleep 0.05; done
        cold
        t0=$(now)
        "$bins/bench/vm/vm_bench" nbd "$sock" bench "$req" "${ra_args[@]}" >"$work/nbd.out"
        nbd_times+=("$(echo "$(now) - $t0" | bc)")
        wait "$nbd_pid" 2>/dev/null || true  # qemu-nbd ends with its one client
        nbd_pid=""
      done
      nbd_best=$(min "${nbd_times[@]}")
      printf '%-60s %7.2f s %8s MB/s  = %s of dd  [%s]\n' "NBD, $((req >> 10)) KiB requests, $label" "$nbd_best" \
        "$(mb_s "$disk_bytes" "$nbd_best")" "$(echo "scale=2; $dd_best / $nbd_best" | bc)" "$(load)"
    done
  done
fi

if [[ " $steps " == *" vma "* ]]; then
  printf 'name: bench\nscsi0: local-lvm:vm-100-disk-0,size=2G\n' >"$work/vm.conf"
  out=$work/out
  cp_times=() vma_times=()
  for _ in 1 2 3; do
    rm -f "$out"
    cold
    t0=$(now)
    cp "$data/disk2g.raw" "$out"
    sync "$out"
    cp_times+=("$(echo "$(now) - $t0" | bc)")
    rm -f "$out"
    cold
    t0=$(now)
    "$bins/bench/vm/vm_bench" vma "$out" "$work/vm.conf" "drive-scsi0=$data/disk2g.raw" >"$work/vma.out"
    sync "$out"
    vma_times+=("$(echo "$(now) - $t0" | bc)")
  done
  "$bins/bench/vm/vma_check" "$out" "drive-scsi0=$data/disk2g.raw" >"$work/check.out" || { cat "$work/check.out"; exit 1; }
  rm -f "$out"
  cp_best=$(min "${cp_times[@]}")
  vma_best=$(min "${vma_times[@]}")
  printf '%-44s %7.2f s %8s MB/s  [%s]\n' "cp of the 2 GiB disk + sync, cold" "$cp_best" "$(mb_s "$disk_bytes" "$cp_best")" "$(load)"
  printf '%-44s %7.2f s %8s MB/s  = %s of cp  [%s]\n' "VMA writer, 2 GiB machine + sync, cold" "$vma_best" \
    "$(mb_s "$disk_bytes" "$vma_best")" "$(echo "scale=2; $cp_best / $vma_best" | bc)" "$(load)"
fi

if [[ " $steps " == *" restore "* || " $steps " == *" incremental "* ]]; then
  # 101 "big": 4 GiB in two disks; 103 "inc": one 1 GiB disk of text. Both stopped (qemu-nbd).
  sparse_disk "$data/vm-101-disk-0.raw" 2048 0:random:512 1024:text:256
  sparse_disk "$data/vm-101-disk-1.raw" 2048 0:text:256 1536:random:256
  sparse_disk "$data/vm-103-disk-0.raw" 1024 0:text:1024
  node=$work/n
  fake_node_init "$node"
  fake_node_volume "$node" local-lvm:vm-101-disk-0 "$data/vm-101-disk-0.raw"
  fake_node_volume "$node" local-lvm:vm-101-disk-1 "$data/vm-101-disk-1.raw"
  # The incremental step changes a copy, so the data stay as made.
  cp "$data/vm-103-disk-0.raw" "$work/inc.raw"
  fake_node_volume "$node" local-lvm:vm-103-disk-0 "$work/inc.raw"
  fake_node_vm "$node" 101 $'name: big\ncores: 2\nscsi0: local-lvm:vm-101-disk-0,size=2G\nscsi1: local-lvm:vm-101-disk-1,size=2G\n'
  fake_node_vm "$node" 103 $'name: inc\nscsi0: local-lvm:vm-103-disk-0,size=1G\n'
  token_id='root@pam!bench' token_secret=bench-secret-0042
  fake_node_api "$node" "$token_id=$token_secret"

  agent_sandbox "$work"
  # The application defaults beside the executable win over the working folder's: a copy of vexo
  # with the VM module in its own.
  mkdir -p "$work/bin"
  ln -f "$vexo" "$work/bin/vexo" 2>/dev/null || cp "$vexo" "$work/bin/vexo"
  vexo=$work/bin/vexo
  echo '{"modules": ["vmModule"]}' | tee "$work/bin/config.json" >"$work/work/config.json"
  export TMPDIR=$work/tmp
  mkdir -p "$TMPDIR"
  start_refserver "$refserver" "$work/server" "$work/server.out" --admin --no-sync
  received() {
    curl -s "$url/_admin/requests" | python3 -c 'import json,sys; print(sum(r.get("body_length",0) for r in json.load(sys.stdin)))'
    curl -s -X DELETE "$url/_admin/requests" >/dev/null
  }
  for job in big inc; do
    vmid=101
    [ $job = inc ] && vmid=103
    "$vexo" --job $job install -n "bench-$job" -k demo -s "$url" >/dev/null 2>&1
    "$vexo" --job $job addhypervisor pve1 proxmox https://127.0.0.1:8006/ "$token_id" "$token_secret" >/dev/null
    "$vexo" --job $job add2backup --reset "proxmox:/pve1/$job-$vmid" >/dev/null
  done
  backup() {  # job, log name
    cold
    local t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$work/time.txt" "$vexo" --job "$1" backup >"$work/$2.log" 2>&1
    t1=$(now)
    if ! grep -q '"label": *"Backup OK"' "$VEXO_ALT_DATADIR/$1-progress.json"; then
      tail -n 30 "$work/$2.log"
      echo "backup $2 failed" >&2
      exit 1
    fi
    backup_s=$(echo "$t1 - $t0" | bc)
    backup_rss=$(($(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt") / 1024))
  }
fi

if [[ " $steps " == *" restore "* ]]; then
  machine_bytes=$((4096 << 20))
  received >/dev/null
  backup big backup-big
  printf '%-44s %7.2f s %8s MB/s  %s MB sent, peak RSS %s MB  [%s]\n' "backup of the 4 GiB machine" "$backup_s" \
    "$(mb_s "$machine_bytes" "$backup_s")" "$(($(received) / 1000000))" "$backup_rss" "$(load)"

  dest=$work/restored
  du_peak() {  # samples the agent's folders, TMPDIR and the destination while pid $1 lives
    local peak=0 b
    while kill -0 "$1" 2>/dev/null; do
      b=$(du -sb "$work/agent" "$TMPDIR" "$dest" "$work/work" 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
      [ "$b" -gt "$peak" ] && peak=$b
      sleep 0.05
    done
    echo "$peak"
  }
  rm -rf "$dest"
  mkdir -p "$dest"
  base=$(du -sb "$work/agent" "$TMPDIR" "$dest" "$work/work" | awk '{ s += $1 } END { print s }')
  cold
  t0=$(now)
  /usr/bin/time -v -o "$work/time.txt" "$vexo" --job big restore proxmox:/pve1/big-101 --dest "$dest" >"$work/restore.log" 2>&1 &
  restore_pid=$!
  peak=$(du_peak "$restore_pid")
  wait "$restore_pid" || { tail -n 30 "$work/restore.log"; exit 1; }
  t1=$(now)
  archive=$dest/vzdump-qemu-101.vma
  [ -f "$archive" ] || { tail -n 30 "$work/restore.log"; echo "no archive" >&2; exit 1; }
  rss=$(($(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt") / 1024))
  archive_bytes=$(stat -c %s "$archive")
  restore_s=$(echo "$t1 - $t0" | bc)
  printf '%-44s %7.2f s %8s MB/s  peak RSS %s MB  [%s]\n' "restore of the 4 GiB machine to VMA" "$restore_s" \
    "$(mb_s "$machine_bytes" "$restore_s")" "$rss" "$(load)"
  printf '%-44s %s MB peak extra disk use, archive %s MB\n' "" "$(((peak - base) / 1000000))" "$((archive_bytes / 1000000))"
  "$bins/bench/vm/vma_check" "$archive" "drive-scsi0=$data/vm-101-disk-0.raw" "drive-scsi1=$data/vm-101-disk-1.raw" \
    >"$work/check.out" || { cat "$work/check.out"; exit 1; }
  sed 's/^/   /' "$work/check.out"
  # Every file the restore opens for writing, outside /dev and /proc.
  rm -rf "$dest"
  strace -f -qq -e trace=open,openat,creat -o "$work/strace.out" "$vexo" --job big restore proxmox:/pve1/big-101 --dest "$dest" >/dev/null 2>&1
  echo "   files the restore opened for writing:"
  grep -E 'O_WRONLY|O_RDWR|O_CREAT|creat\(' "$work/strace.out" | grep -v ENOENT | sed -E 's/^[0-9]+ +//; s/^[a-z]+\((AT_FDCWD, )?"([^"]*)".*/\2/' |
    grep -vE '^/(dev|proc)/' | sed -E "s|^$work/|   <run>/|; s|\.[A-Za-z0-9]{6}\.tmp$|.XXXXXX.tmp (atomic write)|" | sort -u
  rm -rf "$dest"
fi

if [[ " $steps " == *" incremental "* ]]; then
  inc_bytes=$((1024 << 20))
  received >/dev/null
  backup inc backup-inc1
  first=$(received)
  printf '%-44s %7.2f s %8s MB/s  %s MB sent  [%s]\n' "first backup of the 1 GiB disk" "$backup_s" "$(mb_s "$inc_bytes" "$backup_s")" \
    "$((first / 1000000))" "$(load)"
  random_bytes change 1 | dd of="$work/inc.raw" bs=1M seek=400 conv=notrunc status=none
  backup inc backup-inc2
  second=$(received)
  printf '%-44s %7.2f s %8s MB/s  %s bytes sent = %s %% of the disk  [%s]\n' "second backup after 1 MiB changed" "$backup_s" \
    "$(mb_s "$inc_bytes" "$backup_s")" "$second" "$(echo "scale=2; 100 * $second / $inc_bytes" | bc)" "$(load)"
fi
