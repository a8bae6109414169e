#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcli11-dev libspdlog-dev libfmt-dev libyaml-cpp-dev nlohmann-json3-dev
  libcurl4-openssl-dev libcpp-httplib-dev libsqlite3-dev liblz4-dev zlib1g-dev
  libarchive-dev libssl-dev libre2-dev libgoogle-perftools-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  lz4 gzip tar sqlite3 openssl curl procps util-linux python3 time bc diffutils findutils
  clang-format
  # the sanitizer and fuzz builds: clang, and mold to link the test programs quickly
  clang-16 libclang-rt-16-dev llvm-16 mold
  # Virtual machines: real peers of the VM module's tests, benchmarks and demo step (a QEMU
  # machine with its QMP monitor and NBD server; qemu-nbd and qemu-img for stopped machines).
  qemu-system-x86 qemu-utils
  # Scheduler service and packaging tests: libfaketime for runCron under a fake clock, dpkg-dev
  # for dpkg-shlibdeps (cpack), systemd for systemd-analyze verify of the unit.
  faketime dpkg-dev systemd
  # bench/peers.sh: the backup tools vexo is measured against
  restic borgbackup
)

# Web interface: the browser tests run Debian's Chromium through playwright-core from npm,
# pinned by tests/browser/package-lock.json.
packages+=(chromium nodejs zip)
# A Node.js from elsewhere brings its own npm; Debian's npm would conflict with it.
command -v npm >/dev/null 2>&1 || packages+=(npm)
install_browser_test_deps() {
  local dir
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules/playwright-core" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
}
trap install_browser_test_deps EXIT

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
