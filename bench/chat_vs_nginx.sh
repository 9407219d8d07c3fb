#!/usr/bin/env bash
# Throughput of POST /v1/chat/completions with a 1 KB body through the gateway, against nginx
# proxying the same requests to the same upstream: an nginx that plays llama.cpp and answers
# every chat request with a fixed completion. Both are measured in one run on this machine.
#
#   bench/chat_vs_nginx.sh [path/to/kest] [seconds]
#
# Starts its own gateway and two nginx instances on free loopback ports and stops only what it
# started. Needs nginx, wrk, curl and python3.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

upstream_port=$(free_port)
proxy_port=$(free_port)
gateway_port=$(free_port)

# The completion has no quote or backslash that nginx's config syntax would reinterpret.
completion='{"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"def add(a, b): return a + b"}}],"created":1765800123,"model":"qwen2.5-coder-7b-instruct-q4_k_m.gguf","object":"chat.completion","usage":{"completion_tokens":12,"prompt_tokens":25,"total_tokens":37},"id":"chatcmpl-bench"}'

nginx_conf() { # name, http server block
  cat >"$work/$1.conf" <<CONF
daemon off;
worker_processes 1;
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
  $2
}
CONF
}

nginx_conf upstream "server {
    listen 127.0.0.1:$upstream_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
  }"
# The proxy keeps upstream connections alive, as the gateway's client pool does.
nginx_conf proxy "upstream llama { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_port;
    location = /v1/chat/completions {
      proxy_pass http://llama;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"

nginx -c "$work/upstream.conf" -p "$work" &
pids+=("$!")
wait_for_port "$upstream_port"
nginx -c "$work/proxy.conf" -p "$work" &
pids+=("$!")
wait_for_port "$proxy_port"

"$kest" serve --port "$gateway_port" --llama-url "http://127.0.0.1:$upstream_port" \
  >"$work/gateway.out" 2>"$work/gateway.err" &
pids+=("$!")
wait_for_port "$gateway_port"

# A chat request of 1 KB: one user message padded to size.
python3 - >"$work/body.json" <<'PY'
import json
body = {"model": "kest/coder", "stream": False, "temperature": 0.2,
        "messages": [{"role": "system", "content": "You are a coding assistant."},
                     {"role": "user", "content": ""}]}
pad = 1024 - len(json.dumps(body, separators=(",", ":")))
body["messages"][1]["content"] = ("write a function that adds two numbers " * 40)[:pad]
print(json.dumps(body, separators=(",", ":")), end="")
PY
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$work/body.json", "rb")
wrk.body = f:read("*a")
f:close()
LUA

for port in "$gateway_port" "$proxy_port"; do
  got=$(curl -sS --noproxy '*' -X POST -H 'Content-Type: application/json' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$port/v1/chat/completions")
  if [ "$got" != "$completion" ]; then
    echo "unexpected answer on port $port: $got" >&2
    exit 1
  fi
done

echo "request body: $(wc -c <"$work/body.json") bytes, answer: ${#completion} bytes"
gw=$(wrk -c32 -t2 -d"${seconds}s" -s "$work/post.lua" "http://127.0.0.1:$gateway_port/v1/chat/completions")
ng=$(wrk -c32 -t2 -d"${seconds}s" -s "$work/post.lua" "http://127.0.0.1:$proxy_port/v1/chat/completions")
echo "--- gateway"
echo "$gw"
echo "--- nginx proxy_pass"
echo "$ng"
echo "ROUTE lines printed: $(grep -c '^\[ROUTE' "$work/gateway.out")"
awk -v g="$(rps "$gw")" -v n="$(rps "$ng")" \
  'BEGIN { printf "requests/s: gateway %.0f, nginx %.0f, ratio %.2f\n", g, n, g / n }'
