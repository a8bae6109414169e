# shellcheck shell=bash
# A fake Proxmox node for scripts (sourced by scripts/demo.sh and bench/vm.sh), the shell
# counterpart of tests/vm/fake_node.cpp: machine configurations, a fake "pvesm path", the API
# (tests/vm/fake_pve.py) and running machines (qemu-system-x86_64 -machine none with a QMP
# monitor), all under one folder that the agent sees through VEXO_PROXMOX_ROOT and VEXO_PROXMOX_API.
#
#   fake_node_init ROOT               folders, pvesm, the API's certificate; exports the agent's seams
#   fake_node_volume ROOT VOLUME PATH  "pvesm path VOLUME" prints PATH
#   fake_node_vm ROOT VMID CONF        writes the machine's configuration (CONF: its text)
#   fake_node_api ROOT TOKEN          starts the API (node "pve1"); sets pve_pid and VEXO_PROXMOX_API
#   fake_node_run ROOT VMID NODE=PATH:FORMAT...  starts machine VMID; sets qemu_pid
# ROOT must be short: the NBD sockets under ROOT/tmp must fit the 108 bytes of a Unix address.

fake_node_init() {
  local root=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  fake_node_py=$here/fake_pve.py
  mkdir -p "$root/etc/pve/qemu-server" "$root/var/run/qemu-server" "$root/tmp" "$root/usr/sbin"
  : >"$root/storage.map"
  cat >"$root/usr/sbin/pvesm" <<PVESM
#!/bin/sh
# fake storage tool: pvesm path <volume>, from $root/storage.map
[ "\$1" = path ] || { echo "usage: pvesm path <volume>" >&2; exit 2; }
p=\$(awk -v v="\$2" '\$1 == v { print \$2; exit }' "$root/storage.map")
[ -n "\$p" ] || { echo "storage '\${2%%:*}' does not exist" >&2; exit 255; }
echo "\$p"
PVESM
  chmod 755 "$root/usr/sbin/pvesm"
  printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nsubjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:TRUE\nkeyUsage=digitalSignature,keyCertSign\nextendedKeyUsage=serverAuth\n' >"$root/pve-ext.cnf"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$root/pve.key" -out "$root/pve.crt" -days 2 \
    -subj /CN=127.0.0.1 -config "$root/pve-ext.cnf" -extensions ext >/dev/null 2>&1
  export VEXO_PROXMOX_ROOT=$root
  export SSL_CERT_FILE=$root/pve.crt
}

fake_node_volume() { echo "$2 $3" >>"$1/storage.map"; }

fake_node_vm() { printf '%s' "$3" >"$1/etc/pve/qemu-server/$2.conf"; }

fake_node_api() {
  local root=$1 token=$2
  python3 "$fake_node_py" "$root" pve1 "$token" "$root/pve.crt" "$root/pve.key" >"$root/api.out" 2>&1 &
  # shellcheck disable=SC2034 # for the caller
  pve_pid=$!
  local url=""
  for _ in $(seq 1 100); do
    url=$(sed -n 's/^listening on //p' "$root/api.out" | head -n1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    cat "$root/api.out" >&2
    echo "the fake Proxmox API did not start" >&2
    return 1
  fi
  export VEXO_PROXMOX_API=$url
}

fake_node_run() {
  local root=$1 vmid=$2 spec node rest
  shift 2
  local qmp=$root/var/run/qemu-server/$vmid.qmp
  local args=(-machine none -nodefaults -display none -qmp "unix:$qmp,server=on,wait=off")
  for spec in "$@"; do
    node=${spec%%=*}
    rest=${spec#*=}
    args+=(-blockdev "driver=${rest##*:},node-name=$node,file.driver=file,file.filename=${rest%:*}")
  done
  qemu-system-x86_64 "${args[@]}" >"$root/qemu-$vmid.out" 2>&1 &
  # shellcheck disable=SC2034 # for the caller
  qemu_pid=$!
  for _ in $(seq 1 200); do
    [ -S "$qmp" ] && return 0
    sleep 0.05
  done
  cat "$root/qemu-$vmid.out" >&2
  echo "machine $vmid did not start" >&2
  return 1
}
