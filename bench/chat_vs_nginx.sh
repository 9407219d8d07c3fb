#!/usr/bin/env bash
# POST /v1/chat/completions through the gateway against nginx proxying the same requests to the
# same upstream (an nginx that plays llama.cpp and answers every chat request with a fixed
# completion), measured in one run on this machine: requests per second, latency percentiles (and
# those of a direct call to the upstream), CPU time per request of the gateway and of the
# proxying nginx, for a 1 KB chat request, a 200 KB coding agent's request
# (bench/assistant_body.py) and a 60 KB answer, over 1 and 32 connections; and the gateway's
# threads and resident memory under that load.
#
#   bench/chat_vs_nginx.sh [path/to/kest] [seconds]
#
# The gateway and the proxying nginx run on the CPUs of KEST_BENCH_CPUS (default 0,1), nginx
# with a worker per CPU, the gateway with its loop per CPU; wrk and the upstream on the other
# CPUs (see common.sh). Each scenario is measured in KEST_BENCH_ROUNDS rounds (default 2), the
# gateway and nginx in turns, the one that goes first alternating, so a machine shared with other
# work slows both alike; the ratios are those of each round and their median.
# KEST_BENCH_SCENARIOS picks scenarios ("size connections answer", comma separated; default all
# six).
#
# Starts its own gateways and nginx instances on free loopback ports and stops only what it
# started. Needs nginx, wrk, curl, taskset and python3. One line per round starts with "round",
# one per scenario with "scenario".
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
rounds=${KEST_BENCH_ROUNDS:-2}
scenarios=${KEST_BENCH_SCENARIOS:-1024 1 small,1024 32 small,204800 1 small,204800 32 small,1024 1 big,1024 32 big}

small_port=$(free_port)  # upstream answering a small completion
big_port=$(free_port)    # upstream answering a 60 KB completion
proxy_small_port=$(free_port)
proxy_big_port=$(free_port)
proxy_buffered_port=$(free_port)  # the small upstream, the request body held in memory first
gateway_small_port=$(free_port)
gateway_big_port=$(free_port)

# The completion has no quote or backslash that nginx's config syntax would reinterpret.
completion='{"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":"def add(a, b): return a + b"}}],"created":1765800123,"model":"qwen2.5-coder-7b-instruct-q4_k_m.gguf","object":"chat.completion","usage":{"completion_tokens":12,"prompt_tokens":25,"total_tokens":37},"id":"chatcmpl-bench"}'
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"
python3 - "$work/www/answer.json" <<'PY'
import json, sys
text = ("def add(a, b):\n    return a + b\n" * 2000)[:60000]
body = {"choices": [{"finish_reason": "stop", "index": 0,
                     "message": {"role": "assistant", "content": text}}],
        "object": "chat.completion", "id": "chatcmpl-bench"}
open(sys.argv[1], "w").write(json.dumps(body, separators=(",", ":")))
PY
chmod 644 "$work/www/answer.json"

# The big answer is a static file; a POST to it is answered as a GET would be.
nginx_conf upstream "$load_workers" "server {
    listen 127.0.0.1:$small_port;
    location = /v1/chat/completions { default_type application/json; return 200 '$completion'; }
  }
  server {
    listen 127.0.0.1:$big_port;
    root $work/www;
    location = /v1/chat/completions {
      default_type application/json;
      try_files /answer.json =404;
      error_page 405 =200 \$uri;
    }
  }"
# The proxy keeps upstream connections alive, as the gateway's client does, and relays the
# answer as it comes, as the gateway does. For the big request the gateway reads the whole body
# before it sends any of it upstream, so there nginx does the same, in memory.
nginx_conf proxy "$bench_workers" "upstream small { server 127.0.0.1:$small_port; keepalive 64; }
  upstream big { server 127.0.0.1:$big_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_small_port;
    location = /v1/chat/completions {
      proxy_pass http://small; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_buffering off; proxy_request_buffering off;
    }
  }
  server {
    listen 127.0.0.1:$proxy_buffered_port;
    client_body_buffer_size 1m;
    location = /v1/chat/completions {
      proxy_pass http://small; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_buffering off; proxy_request_buffering on;
    }
  }
  server {
    listen 127.0.0.1:$proxy_big_port;
    location = /v1/chat/completions {
      proxy_pass http://big; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_buffering off; proxy_request_buffering off;
    }
  }"

"${on_load[@]}" nginx -c "$work/upstream.conf" -p "$work" &
pids+=("$!")
wait_for_port "$small_port"
wait_for_port "$big_port"
"${on_bench[@]}" nginx -c "$work/proxy.conf" -p "$work" &
proxy=$!
pids+=("$proxy")
wait_for_port "$proxy_small_port"

"${on_bench[@]}" "$kest" serve --port "$gateway_small_port" --llama-url "http://127.0.0.1:$small_port" \
  >/dev/null 2>"$work/gateway-small.err" &
gateway_small=$!
pids+=("$gateway_small")
"${on_bench[@]}" "$kest" serve --port "$gateway_big_port" --llama-url "http://127.0.0.1:$big_port" \
  >/dev/null 2>"$work/gateway-big.err" &
gateway_big=$!
pids+=("$gateway_big")
wait_for_port "$gateway_small_port"
wait_for_port "$gateway_big_port"

# A chat request of 1 KB, one user message padded to size; and one of 200 KB as a coding agent
# sends it late in a session.
python3 - 1024 >"$work/body-1024.json" <<'PY'
import json, sys
size = int(sys.argv[1])
body = {"model": "kest/coder", "stream": False, "temperature": 0.2,
        "messages": [{"role": "system", "content": "You are a coding assistant."},
                     {"role": "user", "content": ""}]}
pad = size - len(json.dumps(body, separators=(",", ":")))
body["messages"][1]["content"] = ("write a function that adds two numbers " * (size // 30))[:pad]
print(json.dumps(body, separators=(",", ":")), end="")
PY
python3 "$(dirname "$0")/assistant_body.py" 204800 >"$work/body-204800.json"
for size in 1024 204800; do
  cat >"$work/post-$size.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local f = io.open("$work/body-$size.json", "rb")
wrk.body = f:read("*a")
f:close()
LUA
done

for check in "$gateway_small_port 1024" "$proxy_small_port 1024" "$gateway_small_port 204800" \
  "$proxy_buffered_port 204800"; do
  read -r port size <<<"$check"
  got=$(curl -sS --noproxy '*' -X POST -H 'Content-Type: application/json' \
    --data-binary @"$work/body-$size.json" "http://127.0.0.1:$port/v1/chat/completions")
  if [ "$got" != "$completion" ]; then
    echo "unexpected answer on port $port: $got" >&2
    exit 1
  fi
done
for port in "$gateway_big_port" "$proxy_big_port"; do
  curl -sS --noproxy '*' -X POST --data-binary @"$work/body-1024.json" \
    "http://127.0.0.1:$port/v1/chat/completions" >"$work/got.json"
  if ! cmp -s "$work/got.json" "$work/www/answer.json"; then
    echo "unexpected big answer on port $port: $(head -c 300 "$work/got.json")" >&2
    exit 1
  fi
done

# CPU time (user + system, in clock ticks) of a process and its children's threads so far.
ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids() { echo "$proxy $(pgrep -P "$proxy" | tr '\n' ' ')"; }
hz=$(getconf CLK_TCK)

# wrk against one port; prints requests/s, p50 and p99 latency (ms) and CPU microseconds per
# request of the given processes, and reports error answers.
measure() { # port body-size connections pids...
  local port=$1 size=$2 c=$3
  shift 3
  local before after out
  before=$(ticks "$@")
  out=$("${on_load[@]}" wrk -c"$c" -t"$((c < load_workers ? c : load_workers))" -d"${seconds}s" \
    --latency -s "$work/post-$size.lua" "http://127.0.0.1:$port/v1/chat/completions")
  after=$(ticks "$@")
  if grep -q "Non-2xx\|Socket errors" <<<"$out"; then echo "errors during the load on $port:" >&2; echo "$out" >&2; fi
  awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; return v * 1000 }
    /^Requests\/sec:/ {rps = $2}
    /^ +50%/ {p50 = ms($2)}
    /^ +99%/ {p99 = ms($2)}
    END {printf "%.0f %.3f %.3f %.1f\n", rps, p50, p99, t * 1e6 / hz / (rps * s)}' <<<"$out"
}

threads() { ls "/proc/$1/task" | wc -l; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# The median of each figure over the rounds of one scenario, and the ratios of each round.
summary() { # label rounds-file
  python3 - "$1" "$2" "$bench_cpus" <<'PY'
import statistics, sys
label, path, cpus = sys.argv[1:]
keys = "g_rps g_p50 g_p99 g_cpu n_rps n_p50 n_p99 n_cpu d_p50 d_p99 threads rss".split()
rounds = [dict(zip(keys, map(float, line.split()))) for line in open(path)]
ratio = [r["g_rps"] / r["n_rps"] for r in rounds]
cpu = [r["g_cpu"] / r["n_cpu"] for r in rounds]
# The figures shown beside a median ratio are those of the round it comes from, so they agree.
by_rps = rounds[ratio.index(statistics.median_low(ratio))]
by_cpu = rounds[cpu.index(statistics.median_low(cpu))]
fields = {"label": label, "g_rps": "%.0f" % by_rps["g_rps"], "n_rps": "%.0f" % by_rps["n_rps"],
          "g_cpu_us": "%.1f" % by_cpu["g_cpu"], "n_cpu_us": "%.1f" % by_cpu["n_cpu"],
          "ratio": "%.2f" % statistics.median(ratio), "cpu_ratio": "%.2f" % statistics.median(cpu),
          "rounds": ",".join("%.2f" % x for x in ratio), "cpu_rounds": ",".join("%.2f" % x for x in cpu),
          "round_rps": ",".join("%.0f/%.0f" % (r["g_rps"], r["n_rps"]) for r in rounds),
          "threads": "%d" % max(r["threads"] for r in rounds), "rss_kb": "%d" % max(r["rss"] for r in rounds),
          "cpus": cpus}
if all(r["d_p50"] >= 0 for r in rounds):
    for q in ("p50", "p99"):
        fields["added_%s_ms" % q] = "%.3f/%.3f" % (
            statistics.median(r["g_" + q] - r["d_" + q] for r in rounds),
            statistics.median(r["n_" + q] - r["d_" + q] for r in rounds))
print("scenario", " ".join("%s=%s" % kv for kv in fields.items()))
PY
}

echo "CPUs: gateway and proxying nginx on ${bench_cpus/#-/any} ($bench_workers workers), wrk and upstream on ${load_cpus/#-/any}"
echo "gateway idle: VmRSS $(status_kb "$gateway_small" VmRSS) kB, $(threads "$gateway_small") threads"
IFS=, read -ra scenario_list <<<"$scenarios"
for scenario in "${scenario_list[@]}"; do
  read -r size c answer <<<"$scenario"
  if [ "$answer" = small ]; then
    gport=$gateway_small_port pport=$proxy_small_port uport=$small_port gpid=$gateway_small
    [ "$size" = 1024 ] || pport=$proxy_buffered_port
  else
    gport=$gateway_big_port pport=$proxy_big_port uport=$big_port gpid=$gateway_big
  fi
  body=$([ "$size" = 1024 ] && echo 1KB-body || echo 200KB-agent-body)
  label="$body/$([ "$answer" = big ] && echo 60KB-answer || echo small-answer)/c$c"
  : >"$work/rounds"
  for round in $(seq "$rounds"); do
    # The side that goes first alternates, so a drift of the machine favours neither.
    for side in $([ $((round % 2)) = 1 ] && echo gateway nginx || echo nginx gateway); do
      if [ "$side" = gateway ]; then
        # Threads and memory are read while the gateway is under this load.
        (sleep "$((seconds / 2))"; echo "$(threads "$gpid") $(status_kb "$gpid" VmRSS)" >"$work/during") &
        sampler=$!
        read -r g_rps g_p50 g_p99 g_cpu <<<"$(measure "$gport" "$size" "$c" "$gpid")"
        wait "$sampler"
        read -r g_threads g_rss <"$work/during"
      else
        read -r n_rps n_p50 n_p99 n_cpu <<<"$(measure "$pport" "$size" "$c" $(nginx_pids))"
      fi
    done
    d_p50=-1 d_p99=-1
    [ "$c" = 1 ] && read -r _ d_p50 d_p99 _ <<<"$(measure "$uport" "$size" 1)"
    echo "round $label $round: gateway $g_rps req/s p50_ms $g_p50 p99_ms $g_p99 cpu_us $g_cpu," \
      "nginx $n_rps req/s p50_ms $n_p50 p99_ms $n_p99 cpu_us $n_cpu, direct p50_ms $d_p50 p99_ms $d_p99," \
      "gateway_threads $g_threads rss_kb $g_rss"
    echo "$g_rps $g_p50 $g_p99 $g_cpu $n_rps $n_p50 $n_p99 $n_cpu $d_p50 $d_p99 $g_threads $g_rss" >>"$work/rounds"
  done
  summary "$label" "$work/rounds"
  if [ "$size" = 1024 ] && [ "$c" = 32 ] && [ "$answer" = small ]; then
    echo "gateway VmHWM after the 1 KB runs: $(status_kb "$gateway_small" VmHWM) kB"
  fi
done
