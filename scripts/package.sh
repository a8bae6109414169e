#!/usr/bin/env bash
# Builds the Debian package of vexo (dist/vexo_<version>_amd64.deb by default):
#   scripts/package.sh [--update-url URL] [--update-public-key PEMFILE] [--build-dir DIR] [--out DIR]
#                      [--compression xz|gzip|zstd|none]
# Without --build-dir a Release tree is configured and built in build-package/; with it, that
# already built tree is packaged as it is. --update-url (the update service URL ending in
# /check/) and --update-public-key (the PEM Ed25519 key that signs the packages) go into the
# packaged config.json; without them the installed agent does not update itself.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
out=dist
compression=xz
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --update-url) cmake_args+=("-DVEXO_UPDATE_URL=$2"); shift 2 ;;
    --update-public-key) cmake_args+=("-DVEXO_UPDATE_PUBLIC_KEY_FILE=$(realpath "$2")"); shift 2 ;;
    --build-dir) build=$2; shift 2
      if [ ! -f "$build/CPackConfig.cmake" ]; then echo "$0: no configured build tree in '$build'" >&2; exit 2; fi ;;
    --out) out=$2; shift 2 ;;
    --compression) compression=$2; shift 2 ;;
    *) echo "usage: $0 [--update-url URL] [--update-public-key PEMFILE] [--build-dir DIR] [--out DIR]" >&2
       exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  build=build-package
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF \
    "${launcher[@]}" "${cmake_args[@]}"
  cmake --build "$build" --target vexo -j "$(nproc)"
elif [ "${#cmake_args[@]}" -gt 0 ]; then
  cmake -S . -B "$build" "${cmake_args[@]}"
fi

mkdir -p "$out"
out=$(realpath "$out")
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE="$compression" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log" >&2
  exit 1
}
deb=$(ls -t "$out"/vexo_*.deb | head -n 1)
echo "$deb"
