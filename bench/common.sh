# Shared by the comparison scripts: arguments, a scratch folder, the processes to stop at exit,
# free ports, wrk's figure and the CPUs each side runs on (cpus.sh). Source it after
# `set -euo pipefail`.
kest=${1:-$(dirname "$0")/../build/apps/cli/kest}
seconds=${2:-10}
work=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# An nginx configuration in $work/<name>.conf: its workers, files under $work, no access log, and
# the given blocks of its http section.
nginx_conf() { # name, workers, http blocks
  cat >"$work/$1.conf" <<CONF
daemon off;
worker_processes $2;
pid $work/$1.pid;
error_log $work/$1.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/$1-body;
  proxy_temp_path $work/$1-proxy;
  fastcgi_temp_path $work/$1-fastcgi;
  uwsgi_temp_path $work/$1-uwsgi;
  scgi_temp_path $work/$1-scgi;
  client_max_body_size 16m;
  $3
}
CONF
}


wait_for_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

rps() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }

# shellcheck source=bench/cpus.sh
source "$(dirname "${BASH_SOURCE[0]}")/cpus.sh"
