#!/usr/bin/env bash
# The gateway's own work per proxied chat request, counted rather than timed: user-space
# instructions and calls to malloc per POST /v1/chat/completions (a 1 KB chat request, or the body
# in a file) relayed from an nginx that plays llama.cpp, under callgrind. Unlike requests per
# second on a shared machine, the figure moves only when the code does, so it shows what a change
# to the request path saves.
#
#   bench/instructions.sh [path/to/kest] [requests] [route] [body.json]
#
# `route` is the gateway's path to post to (default /v1/chat/completions; /v1/messages and the
# other cascade routes cost the same way). With KEST_CALLGRIND_OUT set, the dump is kept there,
# for callgrind_annotate.
#
# Starts its own nginx and gateway on free loopback ports and stops only what it started. Needs
# valgrind, nginx and python3. Prints one line starting with "per request".
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
requests=${2:-1000}
route=${3:-/v1/chat/completions}
body_file=${4:-}

upstream_port=$(free_port)
gateway_port=$(free_port)
completion='{"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"def add(a, b): return a + b"}}],"id":"chatcmpl-bench"}'
chmod 755 "$work"
cat >"$work/upstream.conf" <<CONF
daemon off; worker_processes 1; pid $work/upstream.pid; error_log $work/upstream.err warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/b; proxy_temp_path $work/p; fastcgi_temp_path $work/f;
  uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server {
    listen 127.0.0.1:$upstream_port;
    location /v1/ { default_type application/json; return 200 '$completion'; }
  }
}
CONF
nginx -c "$work/upstream.conf" -p "$work" &
pids+=($!)
valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
  "$kest" serve --port "$gateway_port" --llama-url "http://127.0.0.1:$upstream_port" \
  >/dev/null 2>"$work/gateway.err" &
gateway=$!
pids+=("$gateway")
wait_for_port "$upstream_port"
wait_for_port "$gateway_port"

cat >"$work/client.py" <<'PY'
import http.client, json, sys
port, count, route = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if len(sys.argv) > 4:
    body = open(sys.argv[4], "rb").read()
else:
    body = json.dumps({"model": "kest/coder", "stream": False,
                       "messages": [{"role": "user", "content": "x" * 900}]})
conn = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(count):
    conn.request("POST", route, body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit("the gateway answered %d" % answer.status)
PY
# Start-up and the first requests (connections, lazily loaded libraries) are left out.
python3 "$work/client.py" "$gateway_port" 200 "$route" ${body_file:+"$body_file"}
callgrind_control -z "$gateway" >/dev/null 2>&1
python3 "$work/client.py" "$gateway_port" "$requests" "$route" ${body_file:+"$body_file"}
callgrind_control -d "$gateway" >/dev/null 2>&1
for _ in $(seq 50); do compgen -G "$work/cg.out.*" >/dev/null && break; sleep 0.1; done
compgen -G "$work/cg.out.*" >/dev/null || { echo "callgrind wrote no dump" >&2; exit 1; }
sleep 0.2
[ -n "${KEST_CALLGRIND_OUT:-}" ] && cat "$work"/cg.out.* >"$KEST_CALLGRIND_OUT"

# The dump holds each function's own cost and the calls it made; instructions are the sum of the
# former, allocations the calls into malloc.
python3 - "$requests" "$work"/cg.out.* <<'PY'
import re, sys
requests = int(sys.argv[1])
names, instructions, mallocs = {}, 0, 0
for path in sys.argv[2:]:
    callee, after_call = None, False
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?)fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3)
            if m.group(1):
                callee = names.get(m.group(2), "")
            else:
                after_call = False
            continue
        m = re.match(r"^calls=(\d+)", line)
        if m:
            after_call = True
            if callee == "malloc":
                mallocs += int(m.group(1))
            continue
        m = re.match(r"^(?:[+-]?\d+|\*) (\d+)$", line)
        if m:
            if after_call:
                after_call = False  # the cost of the call just named, counted where it is spent
            else:
                instructions += int(m.group(1))
print("per request: %d instructions, %.1f allocations" % (instructions // requests,
                                                           mallocs / requests))
PY
