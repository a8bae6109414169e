#!/usr/bin/env bash
# The main job: build, start the reference backup server on 127.0.0.1, register a job, back up a
# sample folder twice (the second run sends nothing again), restore it into a new folder and
# compare, then stop the server.
#
# Everything the run writes (server data, the agent's configuration, data folder, catalog, logs,
# cron entries, the sample and the restored copy) lands in one temporary folder that is printed;
# nothing is written under /etc or anywhere else outside it. Set VEXO_DEMO_KEEP=1 to keep it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/lib.sh
source "$repo/scripts/lib.sh"

bash scripts/install-deps.sh

build=${VEXO_DEMO_BUILD_DIR:-build-rel}
echo "== building vexo and vexo-refserver in $build (log: $build/demo-build.log)"
mkdir -p "$build"
# The VM step checks its archives with the independent VMA reader, built among the benchmarks.
with_bench=OFF targets=(vexo vexo-refserver)
if [ "${VEXO_DEMO_VM:-0}" = 1 ]; then with_bench=ON targets+=(vma_check); fi
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=$with_bench &&
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log"
  echo "build failed" >&2
  exit 1
fi
vexo=$repo/$build/vexo
refserver=$repo/$build/tools/refserver/vexo-refserver

demo=$(mktemp -d /tmp/vexo-demo.XXXXXX)
echo "== demo folder: $demo"
server_pid=""
qemu_pid="" pve_pid=""
cleanup() {
  for p in "$server_pid" "$qemu_pid" "$pve_pid"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
  done
  if [ "${VEXO_DEMO_KEEP:-0}" != 1 ]; then rm -rf "$demo"; else echo "== kept $demo"; fi
}
trap cleanup EXIT

agent_sandbox "$demo"

echo "== starting the reference server"
start_refserver "$refserver" "$demo/server" "$demo/server.out" --contract demo
echo "   $url"

echo "== sample folder"
sample=$demo/sample
mkdir -p "$sample/docs/nested"
for i in $(seq 1 20); do head -c $((i * 997)) /dev/urandom >"$sample/docs/file$i.bin"; done
printf 'hello from vexo\n' >"$sample/docs/nested/readme.txt"
: >"$sample/empty.txt"
head -c $((40 * 1024 * 1024)) /dev/urandom >"$sample/big.bin"
ln -s docs/nested/readme.txt "$sample/link-to-readme"
chmod 640 "$sample/docs/file3.bin"
touch -d '2024-01-02 03:04:05' "$sample/docs/file1.bin"
find "$sample" | sort | sed "s|^$demo/||"

echo "== registering job backup1"
"$vexo" install -n demo-machine -k demo -s "$url" >"$demo/install.log" 2>&1 || { cat "$demo/install.log"; exit 1; }
grep -E "register success|ERROR" "$demo/install.log" || true
"$vexo" add2backup --reset "$sample" >/dev/null

run_backup() {
  echo "== backup $1"
  local t0 t1
  t0=$(date +%s.%N)
  "$vexo" backup >"$demo/backup$1.log" 2>&1
  t1=$(date +%s.%N)
  if ! grep -q '"label": *"Backup OK"' "$VEXO_ALT_DATADIR/backup1-progress.json" 2>/dev/null; then
    tail -n 30 "$demo/backup$1.log"
    echo "backup $1 did not finish" >&2
    exit 1
  fi
  printf '   done in %.2f s\n' "$(echo "$t1 - $t0" | bc)"
}
run_backup 1
run_backup 2

echo "== backups in the catalog"
"$vexo" showbackups 2>&1 | grep -v ' open ' | sed -E 's/^\x1b\[[0-9;]*m[A-Z]+\x1b\[0m //'
echo "== statistics the server recorded (newest first)"
sqlite3 -header -column "$VEXO_ALT_DATADIR/backup1.db" \
  "SELECT datetime(date) AS date, elapsed_time AS seconds, source_files AS files,
          source_file_size AS bytes, send_tar_file_size AS bytes_sent FROM stat ORDER BY id DESC"

sent2=$(grep -c "=> send" "$demo/backup2.log" || true)
echo "   entries sent again by the second backup: $sent2"

echo "== restore into $demo/restored"
"$vexo" restore --dest "$demo/restored" "$sample" >"$demo/restore.log" 2>&1 || { tail -n 30 "$demo/restore.log"; exit 1; }
copy=$demo/restored$sample
if diff -r --no-dereference "$sample" "$copy" >/dev/null; then
  echo "   content: identical"
else
  diff -r --no-dereference "$sample" "$copy" || true
  echo "restored content differs" >&2
  exit 1
fi
# Path, type, mode, modification time (whole seconds; directories and links by mode and target only:
# directory times move as entries are restored, and link times are not kept) and link target.
meta() { (cd "$1" && find . -printf '%p %y %m %T@ %l\n' | awk '{ $4 = ($2 == "f") ? int($4) : "-"; print }' | sort); }
if diff <(meta "$sample") <(meta "$copy"); then
  echo "   modes, modification times and the link: identical"
else
  echo "restored metadata differs" >&2
  exit 1
fi

# Optional (VEXO_DEMO_VM=1, needs QEMU): virtual machines on a fake Proxmox node (tests/vm): 101
# running under QEMU (read through its own NBD server over QMP), 102 stopped (read through
# qemu-nbd); backed up, restored as VMA archives and checked with the independent VMA reader.
if [ "${VEXO_DEMO_VM:-0}" = 1 ]; then
  if ! command -v qemu-system-x86_64 >/dev/null || ! command -v qemu-nbd >/dev/null; then
    echo "== VM step skipped: QEMU is not installed (scripts/install-deps.sh installs qemu-system-x86 and qemu-utils)"
  else
    # shellcheck source=tests/vm/fake_node.sh
    source "$repo/tests/vm/fake_node.sh"
    echo "== VM step: fake Proxmox node, machine 101 running (QEMU), 102 stopped"
    node=$demo/n img=$demo/images
    mkdir -p "$img"
    fake_node_init "$node"
    # Raw disks: random bytes, text and holes. 101's scsi1 and 102's virtio0 are served as qcow2.
    truncate -s 24M "$img/vm-101-disk-0.raw" "$img/vm-101-disk-1.raw" "$img/vm-102-disk-0.raw"
    for f in vm-101-disk-0 vm-101-disk-1 vm-102-disk-0; do
      head -c $((3 << 20)) /dev/urandom | dd of="$img/$f.raw" bs=1M conv=notrunc status=none
      seq -f "$f line %.0f" 1 200000 | dd of="$img/$f.raw" bs=1M seek=12 conv=notrunc status=none
    done
    qemu-img convert -f raw -O qcow2 "$img/vm-101-disk-1.raw" "$img/vm-101-disk-1.qcow2"
    qemu-img convert -f raw -O qcow2 "$img/vm-102-disk-0.raw" "$img/vm-102-disk-0.qcow2"
    fake_node_volume "$node" local-lvm:vm-101-disk-0 "$img/vm-101-disk-0.raw"
    fake_node_volume "$node" local:101/vm-101-disk-1.qcow2 "$img/vm-101-disk-1.qcow2"
    fake_node_volume "$node" local:102/vm-102-disk-0.qcow2 "$img/vm-102-disk-0.qcow2"
    conf101=$'name: web\ncores: 2\nide2: local:iso/debian.iso,media=cdrom\nscsi0: local-lvm:vm-101-disk-0,size=24M\nscsi1: local:101/vm-101-disk-1.qcow2,size=24M\n'
    conf102=$'name: files\nvirtio0: local:102/vm-102-disk-0.qcow2,size=24M\n'
    fake_node_vm "$node" 101 "$conf101"
    fake_node_vm "$node" 102 "$conf102"
    fake_node_api "$node" 'root@pam!demo=demo-token-secret'
    fake_node_run "$node" 101 "drive-scsi0=$img/vm-101-disk-0.raw:raw" "drive-scsi1=$img/vm-101-disk-1.qcow2:qcow2"
    echo "   API $VEXO_PROXMOX_API, QEMU pid $qemu_pid"

    # The application defaults beside the executable win: a copy of vexo with the VM module in its own.
    mkdir -p "$demo/bin"
    ln -f "$vexo" "$demo/bin/vexo" 2>/dev/null || cp "$vexo" "$demo/bin/vexo"
    vexo=$demo/bin/vexo
    echo '{"modules": ["scriptModule", "shutdownModule", "vmModule"]}' | tee "$demo/bin/config.json" >config.json
    "$vexo" --job vms install -n demo-vms -k demo -s "$url" >"$demo/install-vms.log" 2>&1 || { cat "$demo/install-vms.log"; exit 1; }
    "$vexo" --job vms addhypervisor pve1 proxmox https://127.0.0.1:8006/ 'root@pam!demo' demo-token-secret >/dev/null
    "$vexo" --job vms add2backup --reset proxmox:/pve1 >/dev/null
    echo "== VM backup"
    "$vexo" --job vms -l info backup >"$demo/backup-vms.log" 2>&1
    if ! grep -q '"label": *"Backup OK"' "$VEXO_ALT_DATADIR/vms-progress.json" 2>/dev/null; then
      tail -n 30 "$demo/backup-vms.log"
      echo "VM backup did not finish" >&2
      exit 1
    fi
    grep -oE 'Proxmox vmid=[0-9]+ is (running|stopped)[^"]*backup path' "$demo/backup-vms.log" | sort -u | sed 's/^/   /' || true
    sqlite3 -separator ' ' "$VEXO_ALT_DATADIR/vms.db" "SELECT type, path FROM f WHERE path LIKE 'proxmox:%' ORDER BY path" |
      sed 's/^/   /' || true

    echo "== VM restore to VMA archives in $demo/vma"
    for vm in web-101 files-102; do
      "$vexo" --job vms restore "proxmox:/pve1/$vm" --dest "$demo/vma" >"$demo/restore-$vm.log" 2>&1 ||
        { tail -n 30 "$demo/restore-$vm.log"; exit 1; }
    done
    printf '%s#qmdump#map:scsi0:drive-scsi0:local-lvm:raw:\n#qmdump#map:scsi1:drive-scsi1:local:qcow2:\n' "$conf101" >"$demo/want101.conf"
    printf '%s#qmdump#map:virtio0:drive-virtio0:local:qcow2:\n' "$conf102" >"$demo/want102.conf"
    check=$repo/$build/bench/vm/vma_check
    "$check" "$demo/vma/vzdump-qemu-101.vma" --config "$demo/want101.conf" \
      "drive-scsi0=$img/vm-101-disk-0.raw" "drive-scsi1=$img/vm-101-disk-1.raw" | sed "s|$demo/||; s|^|   |"
    "$check" "$demo/vma/vzdump-qemu-102.vma" --config "$demo/want102.conf" "drive-virtio0=$img/vm-102-disk-0.raw" |
      sed "s|$demo/||; s|^|   |"
    kill "$qemu_pid" "$pve_pid"
    wait "$qemu_pid" "$pve_pid" 2>/dev/null || true
    qemu_pid="" pve_pid=""
  fi
fi

echo "== stopping the server"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
echo "== demo complete"
