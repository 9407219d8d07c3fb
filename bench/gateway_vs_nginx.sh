#!/usr/bin/env bash
# Throughput of the gateway's GET /health against nginx serving a static file of the same size,
# measured in one run on this machine, and the gateway's resident memory when idle and with 100
# idle keep-alive connections. Both run on the CPUs of KEST_BENCH_CPUS and wrk on the others (see
# common.sh); KEST_BENCH_ROUNDS rounds (default 2) measure the two in turns.
#
#   bench/gateway_vs_nginx.sh [path/to/kest] [seconds]
#
# Starts its own gateway and nginx on free loopback ports and stops only what it started.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
rounds=${KEST_BENCH_ROUNDS:-2}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

gateway_port=$(free_port)
nginx_port=$(free_port)
closed_port=$(free_port)

# The llama.cpp address points at a closed port so the gateway starts without a backend.
"${on_bench[@]}" "$kest" serve --port "$gateway_port" --llama-url "http://127.0.0.1:$closed_port" \
  >"$work/gateway.out" 2>"$work/gateway.err" &
gateway=$!
pids+=("$gateway")
wait_for_port "$gateway_port"

mkdir -p "$work/www"
# nginx's workers run as an unprivileged user and must be able to read the file.
chmod 755 "$work" "$work/www"
curl -sS --noproxy '*' "http://127.0.0.1:$gateway_port/health" >"$work/www/health"
chmod 644 "$work/www/health"
nginx_conf nginx "$bench_workers" "server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /health { default_type application/json; }
  }"
"${on_bench[@]}" nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
wait_for_port "$nginx_port"

echo "body: $(wc -c <"$work/www/health") bytes"
echo "gateway idle VmRSS: $(rss_kb "$gateway") kB (anonymous: $(awk '/^RssAnon:/ {print $2}' "/proc/$gateway/status") kB)"

# 100 idle keep-alive connections, each after one request.
python3 - "$gateway_port" >"$work/holder.out" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for _ in range(100):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.recv(65536)
    conns.append(s)
print("ready", flush=True)
time.sleep(3600)
PY
holder=$!
pids+=("$holder")
for _ in $(seq 200); do grep -q ready "$work/holder.out" && break; sleep 0.05; done
sleep 0.5
echo "gateway VmRSS with 100 idle keep-alive connections: $(rss_kb "$gateway") kB (anonymous: $(awk '/^RssAnon:/ {print $2}' "/proc/$gateway/status") kB)"
kill "$holder"

load() { "${on_load[@]}" wrk -c32 -t"$((load_workers < 2 ? 2 : load_workers))" -d"${seconds}s" "http://127.0.0.1:$1/health"; }
ratios=()
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then gw=$(load "$gateway_port"); ng=$(load "$nginx_port")
  else ng=$(load "$nginx_port"); gw=$(load "$gateway_port"); fi
  if grep -q "Non-2xx" <<<"$gw$ng"; then echo "error answers during the load: figures are void" >&2; fi
  echo "--- round $round: gateway GET /health"
  echo "$gw"
  echo "--- round $round: nginx static file"
  echo "$ng"
  ratios+=("$(rps "$gw") $(rps "$ng")")
done
echo "gateway after load VmRSS: $(rss_kb "$gateway") kB"
# The median ratio of the rounds, with each round's requests/s.
printf '%s\n' "${ratios[@]}" | python3 -c 'import statistics, sys
rounds = [tuple(map(float, l.split())) for l in sys.stdin]
print("requests/s: gateway %.0f, nginx %.0f, ratio %.2f, rounds %s" % (
    statistics.median(g for g, _ in rounds), statistics.median(n for _, n in rounds),
    statistics.median(g / n for g, n in rounds), ",".join("%.0f/%.0f" % r for r in rounds)))'
