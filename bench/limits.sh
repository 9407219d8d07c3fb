#!/usr/bin/env bash
# What the gateway's limits on clients cost it under attack, measured in one run on this machine:
# its memory and the time to its refusal for a 1 GB body (by Content-Length and chunked) and for a
# Content-Length of 2^63 awaiting 100-continue; when it closes 500 slowloris and 500 silent
# connections at the default 30 s head limit, and how a health check fares meanwhile; how a new
# client is served with 1,100 idle connections under a limit of 1,024 open files; its memory
# during and after 50 heads of 1 MB each; and what it answers to the smuggling forms of
# Transfer-Encoding. Memory is read from /proc/<pid>/status (VmHWM is the peak of the resident
# set; MB here is 1024 kB, as /proc counts).
#
#   bench/limits.sh [path/to/kest]
#
# Takes about 50 s. Starts its own gateways and a fake llama.cpp upstream (python3) on free
# loopback ports and stops only what it started. Needs python3 and prlimit. Each figure is one
# line that starts with "limits".
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

for tool in python3 prlimit; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

# The attacks hold over 1,100 sockets at once in this shell's children.
files=$(ulimit -Hn)
[ "$files" != unlimited ] || files=65536
if [ "$files" -lt 2400 ]; then
  echo "the hard limit of open files ($files) is too low for 1,100 connections" >&2
  exit 1
fi
ulimit -n "$files"

status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN {printf "%.1f MB", k / 1024}'; }
memory() { echo "VmHWM $(mb "$(status_kb "$1" VmHWM)"), VmRSS $(mb "$(status_kb "$1" VmRSS)")"; }

cat >"$work/attack.py" <<'PY'
"""The clients of bench/limits.sh: one subcommand per attack, each printing its figures."""
import os, selectors, socket, sys, time

HOST = "127.0.0.1"
CHAT = b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"


def connect(port, timeout=5):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_of(raw):
    line = raw.split(b"\r\n", 1)[0].split()
    return line[1].decode() if len(line) > 1 and raw.startswith(b"HTTP/") else "none"


def read_to_close(s, limit):
    """What the server wrote until it closed, and whether it closed within `limit` seconds."""
    raw, end = b"", time.monotonic() + limit
    while True:
        s.settimeout(max(0.001, end - time.monotonic()))
        try:
            piece = s.recv(65536)
        except socket.timeout:
            return raw, False
        except ConnectionResetError:
            return raw, True
        if not piece:
            return raw, True
        raw += piece


def answer_length(raw):
    """The length of the first answer in `raw`, by its own framing; None while incomplete."""
    end = raw.find(b"\r\n\r\n")
    if end < 0:
        return None
    head, at = raw[:end].lower(), end + 4
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip() == b"content-length":
            return at + int(value)
        if name.strip() == b"transfer-encoding" and b"chunked" in value:
            while True:
                eol = raw.find(b"\r\n", at)
                if eol < 0:
                    return None
                size = int(raw[at:eol].split(b";")[0], 16)
                at = eol + 2 + size + 2
                if size == 0:
                    return at if at <= len(raw) else None
    return len(raw)  # framed by the close


def body(mode):
    """A 1 GB body: the head's framing field and an iterator of the bytes on the wire."""
    total, piece = 10**9, 64 << 10  # small pieces, so the answer is looked for often
    first = b'{"model":"m","messages":[],"pad":"'
    data = first + b"x" * (piece - len(first))
    if mode == "content-length":
        return b"Content-Length: %d\r\n" % total, (data for _ in range(total // piece))
    chunk = b"%x\r\n" % piece + data + b"\r\n"
    return b"Transfer-Encoding: chunked\r\n", (chunk for _ in range(total // piece))


def big_body(port, mode):
    """Sends the head, then the body as fast as the gateway takes it until an answer or a close."""
    framing, pieces = body(mode)
    s = connect(port)
    s.sendall(CHAT + framing + b"\r\n")
    start = time.monotonic()
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    raw, sent, at_status, pending, closed = b"", 0, None, memoryview(b""), False
    while not closed and time.monotonic() - start < 60:
        for _, events in sel.select(timeout=5):
            if events & selectors.EVENT_READ:
                try:
                    piece = s.recv(65536)
                except ConnectionResetError:
                    piece = b""
                if not piece:
                    closed = True
                    break
                raw += piece
                if at_status is None and b"\r\n" in raw:
                    at_status = time.monotonic() - start
                    sel.modify(s, selectors.EVENT_READ)  # no more body once it has answered
            elif events & selectors.EVENT_WRITE:
                if not pending:
                    pending = memoryview(next(pieces, b""))
                    if not pending:
                        sel.modify(s, selectors.EVENT_READ)
                        continue
                try:
                    n = s.send(pending)
                except (BrokenPipeError, ConnectionResetError):
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                sent += n
                pending = pending[n:]
    took = "after %.1f ms" % (at_status * 1000) if at_status is not None else "never"
    print("status %s %s, %.1f MB of body sent by then, %s" % (
        status_of(raw), took, sent / 2**20, "closed" if closed else "left open"))


def huge_length(port):
    """A length of 2^63 awaiting 100-continue: the refusal, and whether 100 Continue came first."""
    s = connect(port)
    start = time.monotonic()
    s.sendall(CHAT + b"Expect: 100-continue\r\nContent-Length: 9223372036854775808\r\n\r\n")
    raw, closed = read_to_close(s, 5)
    took = (time.monotonic() - start) * 1000
    continued = raw.startswith(b"HTTP/1.1 100")
    final = raw.split(b"\r\n\r\n", 1)[1] if continued else raw
    print("status %s in %.1f ms, 100 Continue %s, %s" % (
        status_of(final), took, "sent" if b" 100 Continue" in raw else "not sent",
        "closed" if closed else "left open"))


def slow_heads(port, slow, silent, limit):
    """Opens `slow` connections that dribble a head and `silent` ones that send nothing, all at
    once; prints for each kind how many closed and the latest close after the open."""
    start = time.monotonic()
    conns = []  # [socket, kind, opened, closed, answered]
    for i in range(slow + silent):
        s = connect(port)
        kind = "slowloris" if i < slow else "silent"
        if kind == "slowloris":
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        s.setblocking(False)
        conns.append([s, kind, time.monotonic(), None, 0])
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c[0], selectors.EVENT_READ, c)
    open_left, next_byte = len(conns), time.monotonic() + 2
    while open_left and time.monotonic() - start < limit:
        for key, _ in sel.select(timeout=0.1):
            c = key.data
            try:
                piece = c[0].recv(65536)
            except ConnectionResetError:
                piece = b""
            if piece:
                c[4] += len(piece)
                continue
            c[3] = time.monotonic()
            sel.unregister(c[0])
            open_left -= 1
        if time.monotonic() >= next_byte:  # a header byte every 2 s on each slow one
            next_byte += 2
            for c in conns:
                if c[1] == "slowloris" and c[3] is None:
                    try:
                        c[0].send(b"a")
                    except OSError:
                        pass
    for kind, count in (("slowloris", slow), ("silent", silent)):
        mine = [c for c in conns if c[1] == kind]
        done = [c[3] - c[2] for c in mine if c[3] is not None]
        answered = sum(1 for c in mine if c[4])
        print("%s: closed %d of %d, %d with an answer, earliest %.2f s and latest %.2f s after its "
              "open" % (kind, len(done), count, answered, min(done, default=0),
                        max(done, default=0)))


def health_checks(port, stop_file):
    """GET /health on a new connection every 100 ms until `stop_file` exists."""
    latencies, statuses, tick = [], {}, time.monotonic()
    while not os.path.exists(stop_file):
        start = time.monotonic()
        try:
            s = connect(port)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            raw, _ = read_to_close(s, 5)
            s.close()
            status = status_of(raw)
        except OSError:
            status = "failed"
        latencies.append(time.monotonic() - start)
        statuses[status] = statuses.get(status, 0) + 1
        tick += 0.1
        time.sleep(max(0, tick - time.monotonic()))
    latencies.sort()
    print("%d checks, %s, median %.1f ms, worst %.1f ms" % (
        len(latencies),
        "all 200" if list(statuses) == ["200"] else "statuses %s" % statuses,
        latencies[len(latencies) // 2] * 1000, latencies[-1] * 1000))


def timed_exchange(port, request):
    start = time.monotonic()
    s = connect(port)
    s.sendall(request)
    raw, _ = read_to_close(s, 5)
    s.close()
    return status_of(raw), (time.monotonic() - start) * 1000


def many_idle(port, count):
    """`count` connections that send nothing, then a new client's health check and chat POST,
    each on a new connection; and how many of the idle ones the gateway closed."""
    idle, failed = [], 0
    for _ in range(count):
        try:
            idle.append(connect(port))
        except OSError:
            failed += 1
    time.sleep(0.5)
    health = timed_exchange(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    chat_body = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'
    chat = timed_exchange(port, CHAT + b"Connection: close\r\nContent-Length: %d\r\n\r\n" %
                          len(chat_body) + chat_body)
    time.sleep(0.2)
    closed = 0
    for s in idle:
        s.setblocking(False)
        try:
            closed += s.recv(1) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed += 1
    print("health %s after %.1f ms, chat %s after %.1f ms, %d of the %d idle closed by the gateway%s"
          % (health[0], health[1], chat[0], chat[1], closed, count,
             ", %d never connected" % failed if failed else ""))


def big_heads(port, count):
    """`count` connections at once, each sending a 1 MB head of 200,000 `a:b` fields."""
    head = b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"a:b\r\n" * 200000 + b"\r\n"
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    conns = []
    for _ in range(count):
        s = connect(port)
        s.setblocking(False)
        c = {"s": s, "left": memoryview(head), "raw": b"", "sent": 0, "at": None}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    open_left = count
    while open_left and time.monotonic() - start < 30:
        for key, events in sel.select(timeout=1):
            c = key.data
            if events & selectors.EVENT_READ:
                try:
                    piece = c["s"].recv(65536)
                except ConnectionResetError:
                    piece = b""
                if piece:
                    c["raw"] += piece
                    if c["at"] is None:
                        c["at"] = time.monotonic() - start
                        sel.modify(c["s"], selectors.EVENT_READ, c)
                    continue
                sel.unregister(c["s"])
                c["s"].close()
                open_left -= 1
            elif events & selectors.EVENT_WRITE:
                try:
                    n = c["s"].send(c["left"])
                except (BrokenPipeError, ConnectionResetError):
                    n = 0
                    sel.modify(c["s"], selectors.EVENT_READ, c)
                c["sent"] += n
                c["left"] = c["left"][n:]
                if not c["left"]:
                    sel.modify(c["s"], selectors.EVENT_READ, c)
    statuses = {}
    for c in conns:
        st = status_of(c["raw"])
        statuses[st] = statuses.get(st, 0) + 1
    print("statuses %s, all answered within %.1f ms, up to %.0f kB of a head taken by the "
          "socket before its answer, %d left open" % (
              " ".join("%s x%d" % kv for kv in sorted(statuses.items())),
              max((c["at"] or 0) for c in conns) * 1000,
              max(c["sent"] for c in conns) / 1024, open_left))


def smuggle(port, form):
    """A chat POST whose body is a whole second request, framed by `form`."""
    hidden = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    framing = {
        "te-gzip": b"Transfer-Encoding: gzip\r\n",
        "te-identity": b"Transfer-Encoding: identity\r\n",
        "te-chunked-gzip": b"Transfer-Encoding: chunked, gzip\r\n",
        "te-gzip-chunked": b"Transfer-Encoding: gzip, chunked\r\n",
        "te-and-cl": b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n" % len(hidden),
    }[form]
    s = connect(port)
    s.sendall(CHAT + framing + b"\r\n" + hidden)
    raw, closed = read_to_close(s, 5)
    length = answer_length(raw)
    rest = raw[length:] if length is not None else b""
    print("status %s, %s, %s" % (
        status_of(raw), "closed" if closed else "left open",
        "a second response of %d bytes" % len(rest) if rest else "no second response"))


if __name__ == "__main__":
    what, port, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    {"big-body": lambda: big_body(port, args[0]),
     "huge-length": lambda: huge_length(port),
     "slow-heads": lambda: slow_heads(port, int(args[0]), int(args[1]), float(args[2])),
     "health-checks": lambda: health_checks(port, args[0]),
     "many-idle": lambda: many_idle(port, int(args[0])),
     "big-heads": lambda: big_heads(port, int(args[0])),
     "smuggle": lambda: smuggle(port, args[0])}[what]()
PY
attack() { python3 "$work/attack.py" "$@"; }

# The fake llama.cpp: one model, and a completion for every POST.
cat >"$work/upstream.py" <<'PY'
import http.server, json, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, code, body):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            self.reply(200, {"status": "ok"})
        elif self.path == "/v1/models":
            self.reply(200, {"object": "list", "data": [{"id": "m"}]})
        else:
            self.reply(404, {"error": "not found"})

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.reply(200, {"id": "chatcmpl-limits", "object": "chat.completion", "choices": [
            {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "ok"}}]})

    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
upstream_port=$(free_port)
closed_port=$(free_port)  # the other local servers the gateway looks for are not there
python3 "$work/upstream.py" "$upstream_port" 2>/dev/null &
pids+=("$!")
wait_for_port "$upstream_port"

# Starts a gateway with nothing of this shell's environment but PATH and HOME (so no cloud key
# and no shortened time limit), after the given command prefix; sets gw_port and gw_pid.
start_gateway() {
  gw_port=$(free_port)
  env -i PATH="$PATH" HOME="$HOME" "$@" "$kest" serve --port "$gw_port" \
    --llama-url "http://127.0.0.1:$upstream_port" --ollama-url "http://127.0.0.1:$closed_port" \
    --lmstudio-url "http://127.0.0.1:$closed_port" --vllm-url "http://127.0.0.1:$closed_port" \
    >"$work/gateway-$gw_port.out" 2>"$work/gateway-$gw_port.err" &
  gw_pid=$!
  pids+=("$gw_pid")
  wait_for_port "$gw_port"
  sleep 0.2
}

# A process that has been waited for leaves the list, so that the exit never signals its number
# once the system has given it to another.
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

# Each attack gets a gateway of its own, so that its peak memory is its own.
stop_gateway() {
  kill "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
  forget "$gw_pid"
}

start_gateway
echo "limits idle: $(memory "$gw_pid")"
stop_gateway

start_gateway
echo "limits 1GB-content-length: $(attack big-body "$gw_port" content-length), $(memory "$gw_pid")"
stop_gateway

start_gateway
echo "limits 1GB-chunked: $(attack big-body "$gw_port" chunked), $(memory "$gw_pid")"
# Each loop thread allocates from a heap of its own, which may keep what a refused body took; the
# connections go to the loops in turn, so one more body per loop shows the most that stays.
loops=$(grep -lx kest-loop /proc/"$gw_pid"/task/*/comm | wc -l)
for _ in $(seq "$loops"); do attack big-body "$gw_port" chunked >/dev/null; done
echo "limits 1GB-chunked-on-every-loop: $((loops + 1)) bodies over $loops loops, $(memory "$gw_pid")"
stop_gateway

start_gateway
echo "limits 2^63-content-length-expect-100-continue: $(attack huge-length "$gw_port"), $(memory "$gw_pid")"
stop_gateway

# The head limit is the default 30 s: a connection must be gone within a second of it.
start_gateway
attack health-checks "$gw_port" "$work/stop-health" >"$work/health.txt" &
checker=$!
pids+=("$checker")
attack slow-heads "$gw_port" 500 500 40 >"$work/slow.txt"
touch "$work/stop-health"
wait "$checker"
forget "$checker"
sed -n 's/^slowloris: /limits 500-slowloris: /p; s/^silent: /limits 500-silent: /p' "$work/slow.txt"
echo "limits health-during-slowloris: GET /health every 100 ms, $(cat "$work/health.txt"), gateway $(memory "$gw_pid")"
stop_gateway

# prlimit runs the gateway in its own place, so gw_pid is the gateway's.
start_gateway prlimit --nofile=1024:1024
echo "limits 1100-idle-under-1024-files: $(attack many-idle "$gw_port" 1100), $(memory "$gw_pid")"
stop_gateway

start_gateway
before=$(status_kb "$gw_pid" VmRSS)
figure=$(attack big-heads "$gw_port" 50)
peak=$(status_kb "$gw_pid" VmHWM)
sleep 10
after=$(status_kb "$gw_pid" VmRSS)
echo "limits 50-heads-of-1MB: $figure, VmHWM $(mb "$peak"); VmRSS idle before $(mb "$before"), 10 s after $(mb "$after")"
stop_gateway

start_gateway
for form in te-gzip te-identity te-chunked-gzip te-gzip-chunked te-and-cl; do
  echo "limits smuggle-$form: $(attack smuggle "$gw_port" "$form")"
done
stop_gateway
