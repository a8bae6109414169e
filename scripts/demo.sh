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
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_TESTS=OFF -DVEXO_BENCH=OFF &&
  cmake --build "$build" -j "$(nproc)" --target vexo vexo-refserver; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log"
  echo "build failed" >&2
  exit 1
fi
vexo=$repo/$build/vexo
refserver=$repo/$build/tools/refserver/vexo-refserver

demo=$(mktemp -d /tmp/vexo-demo.XXXXXX)
echo "== demo folder: $demo"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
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

echo "== stopping the server"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
echo "== demo complete"
