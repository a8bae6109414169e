# Shared by scripts/demo.sh and bench/e2e.sh (sourced): an agent confined to one folder, and the
# reference server on loopback.

# agent_sandbox DIR: the agent's configuration, data folder (catalog, progress, logs, locks) and
# cron folder under DIR/agent, and its working folder DIR/work (application defaults are read
# from there), which becomes the current folder.
agent_sandbox() {
  export VEXO_CONFIG_FILE=$1/agent/vexo.conf
  export VEXO_ALT_DATADIR=$1/agent/data
  export VEXO_CRON_DIR=$1/agent/cron
  mkdir -p "$1/agent/data" "$1/agent/cron" "$1/work"
  echo '{"modules": ["scriptModule", "shutdownModule"]}' >"$1/work/config.json"
  cd "$1/work"
}

# start_refserver BIN DATA OUT [FLAG...]: starts the server on 127.0.0.1 with a port the system
# chooses, its output in OUT; sets server_pid and url. Fails, showing OUT, if it does not start.
start_refserver() {
  local bin=$1 data=$2 out=$3
  shift 3
  "$bin" --data "$data" --listen 127.0.0.1:0 "$@" >"$out" 2>&1 &
  server_pid=$!
  url=""
  for _ in $(seq 1 200); do
    url=$(sed -n 's/^listening on //p' "$out" | head -n1)
    [ -n "$url" ] && return 0
    sleep 0.05
  done
  cat "$out"
  echo "the reference server did not start" >&2
  return 1
}
