#!/usr/bin/env bash
# The gateway's footprint against nginx proxying the same streamed answers, measured in one run on
# this machine: resident memory idle and while 32 streamed chat answers are held open at once (an
# upstream that plays llama.cpp and sends each answer as 30 server-sent events, 0.1 s apart), and
# the time from starting the process to its first accepted connection (the median of
# KEST_BENCH_STARTS starts, default 20). The gateway and nginx (a worker per CPU) run on the CPUs
# of KEST_BENCH_CPUS, the upstream and the clients on the others (see common.sh). nginx's memory
# is that of its master and workers together.
#
#   bench/footprint_vs_nginx.sh [path/to/kest]
#
# Starts its own gateway, nginx and upstream on free loopback ports and stops only what it
# started. Needs nginx, taskset and python3. Prints lines starting with "idle_kb",
# "streams_kb" and "first_accept_ms".
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
starts=${KEST_BENCH_STARTS:-20}
streams=32

upstream_port=$(free_port)
gateway_port=$(free_port)
proxy_port=$(free_port)
chmod 755 "$work"

# Every chat request gets the same 30 events, slowly; anything else (the gateway's probes) a 404.
cat >"$work/upstream.py" <<'PY'
import http.server, sys, time

EVENTS = 30

def event(i):
    return ('data: {"choices":[{"index":0,"delta":{"content":"token %d"}}],'
            '"object":"chat.completion.chunk","id":"chatcmpl-bench"}\n\n' % i).encode()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply404(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = reply404

    def do_POST(self):
        if self.path != "/v1/chat/completions":
            return self.reply404()
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in [event(i) for i in range(EVENTS)] + [b"data: [DONE]\n\n"]:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
            time.sleep(0.1)
        self.wfile.write(b"0\r\n\r\n")

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
PY
"${on_load[@]}" python3 "$work/upstream.py" "$upstream_port" &
pids+=("$!")

nginx_conf proxy "$bench_workers" "upstream llama { server 127.0.0.1:$upstream_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_port;
    location = /v1/chat/completions {
      proxy_pass http://llama; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_buffering off; proxy_request_buffering off;
    }
  }"
wait_for_port "$upstream_port"
"${on_bench[@]}" nginx -c "$work/proxy.conf" -p "$work" &
proxy=$!
pids+=("$proxy")
"${on_bench[@]}" "$kest" serve --port "$gateway_port" --llama-url "http://127.0.0.1:$upstream_port" \
  >/dev/null 2>"$work/gateway.err" &
gateway=$!
pids+=("$gateway")
wait_for_port "$proxy_port"
wait_for_port "$gateway_port"
sleep 0.5
nginx_pids() { echo "$proxy $(pgrep -P "$proxy" | tr '\n' ' ')"; }

# Resident memory of processes together, in kB, and their proportional share (shared pages
# divided among the processes that map them).
memory_kb() {
  local rss=0 pss=0 pid
  for pid in "$@"; do
    rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")))
  done
  echo "$rss $pss"
}

# Opens the streams at once, reads the memory of the given processes once every stream has its
# first event, then reads each stream to its end and checks it event by event.
cat >"$work/streams.py" <<'PY'
import http.client, json, sys, threading

port, count, pids = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
expected = ['data: {"choices":[{"index":0,"delta":{"content":"token %d"}}],'
            '"object":"chat.completion.chunk","id":"chatcmpl-bench"}' % i for i in range(30)]
expected.append("data: [DONE]")
body = json.dumps({"model": "kest/coder", "stream": True,
                   "messages": [{"role": "user", "content": "write a function that adds"}]})
started = threading.Barrier(count + 1)

def memory_kb():
    rss = pss = 0
    for pid in pids:
        rss += int(next(l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS:")))
        pss += int(next(l.split()[1] for l in open("/proc/%s/smaps_rollup" % pid) if l.startswith("Pss:")))
    return "%d %d" % (rss, pss)
failures = []

def stream():
    lines, first = [], True
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
        answer = conn.getresponse()
        if answer.status != 200:
            raise RuntimeError("status %d" % answer.status)
        for raw in iter(answer.readline, b""):
            line = raw.decode().rstrip("\r\n")
            if line:
                lines.append(line)
                if first:
                    first = False
                    started.wait()
    except Exception as e:
        failures.append(repr(e))
    finally:
        if first:
            started.abort()
    if lines != expected and not failures:
        failures.append("stream differs: %r" % lines[:3])

threads = [threading.Thread(target=stream) for _ in range(count)]
for t in threads:
    t.start()
try:
    started.wait(timeout=20)
    held = memory_kb()
except threading.BrokenBarrierError:
    held = ""
for t in threads:
    t.join()
if failures:
    sys.exit("%d of %d streams failed on port %d: %s" % (len(failures), count, port, failures[0]))
print(held)
PY

read -r g_idle g_idle_pss <<<"$(memory_kb "$gateway")"
read -r n_idle n_idle_pss <<<"$(memory_kb $(nginx_pids))"
echo "idle_kb gateway $g_idle nginx $n_idle (proportional: gateway $g_idle_pss nginx $n_idle_pss)"
held_kb() { "${on_load[@]}" python3 "$work/streams.py" "$@"; } # port streams pids...
read -r g_held g_held_pss <<<"$(held_kb "$gateway_port" "$streams" "$gateway")"
read -r n_held n_held_pss <<<"$(held_kb "$proxy_port" "$streams" $(nginx_pids))"
echo "streams_kb gateway $g_held nginx $n_held streams $streams (proportional: gateway $g_held_pss nginx $n_held_pss)"

# Each start: a fresh port, the process started, then connect until one is accepted; the time
# between is the figure. One request then shows it is the server meant, before it is stopped.
cat >"$work/first_accept.py" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time, urllib.request

kind, starts, cpus, work, kest, closed, workers = sys.argv[1], int(sys.argv[2]), *sys.argv[3:8]
pin = None
if cpus != "-":
    chosen = set()
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        chosen.update(range(int(low), int(high or low) + 1))
    pin = lambda: os.sched_setaffinity(0, chosen)

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def command(port, i):
    if kind == "gateway":
        return [kest, "serve", "--port", str(port), "--llama-url", "http://127.0.0.1:%s" % closed]
    conf = "%s/start-%d.conf" % (work, i)
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes %s; pid %s/start-%d.pid; error_log %s/start.err warn;
events { worker_connections 64; }
http { access_log off; client_body_temp_path %s/b; proxy_temp_path %s/p; fastcgi_temp_path %s/f;
  uwsgi_temp_path %s/u; scgi_temp_path %s/s;
  server { listen 127.0.0.1:%d; location = /health { return 200 "ok"; } } }
""" % (workers, work, i, work, work, work, work, work, work, port))
    return ["nginx", "-c", conf, "-p", work]

times = []
for i in range(starts):
    port = free_port()
    argv = command(port, i)
    begin = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=pin)
    while True:
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except ConnectionRefusedError:
            if process.poll() is not None or time.perf_counter() - begin > 10:
                sys.exit("%s never accepted a connection on %d" % (kind, port))
            time.sleep(0.0002)
    times.append((time.perf_counter() - begin) * 1000)
    with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5) as answer:
        if answer.status != 200:
            sys.exit("%s answered %d" % (kind, answer.status))
    process.send_signal(signal.SIGINT if kind == "gateway" else signal.SIGTERM)
    process.wait(timeout=10)
print("%.2f" % statistics.median(times), ",".join("%.1f" % t for t in sorted(times)))
PY
closed=$(free_port)
first_accept() { # gateway|nginx
  no_proxy='*' "${on_load[@]}" python3 "$work/first_accept.py" "$1" "$starts" "$bench_cpus" \
    "$work" "$kest" "$closed" "$bench_workers"
}
read -r g_start g_starts <<<"$(first_accept gateway)"
read -r n_start n_starts <<<"$(first_accept nginx)"
echo "first_accept_ms gateway $g_start nginx $n_start starts $starts (gateway $g_starts; nginx $n_starts)"
