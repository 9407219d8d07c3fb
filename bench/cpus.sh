# The CPUs each side of a comparison runs on, for bench/run and the comparison scripts. Source it
# after `set -euo pipefail`.
#
# What is measured (a gateway, the nginx it is compared with) runs on the CPUs of
# KEST_BENCH_CPUS (a taskset list, default 0,1) and what makes the load (wrk, the upstreams) on
# the others, so the two do not take turns on the same CPUs. Prints the measured list, the load
# list ("-": anywhere) and how many CPUs the measured side has; "- - N" when this process may use
# 2 CPUs or fewer, where nothing can be separated.
# With a count N as second argument it picks N CPUs instead, those of the list first, and prints
# nothing when fewer than N + 2 are there (two left for the load).
cpu_split() {
  python3 - "$@" <<'PY'
import os, sys
allowed = sorted(os.sched_getaffinity(0))
wanted = set()
for part in sys.argv[1].split(","):
    low, _, high = part.partition("-")
    wanted.update(range(int(low), int(high or low) + 1))
if len(sys.argv) > 2:
    count = int(sys.argv[2])
    if len(allowed) < count + 2:
        sys.exit()
    wanted = ([c for c in allowed if c in wanted] + [c for c in allowed if c not in wanted])[:count]
    wanted = set(wanted)
elif len(allowed) <= 2:
    print("-", "-", len(allowed))
    sys.exit()
if not wanted <= set(allowed):
    sys.exit("KEST_BENCH_CPUS=%s names CPUs this process may not use (it may use %s)"
             % (sys.argv[1], ",".join(map(str, allowed))))
def ranges(cpus):
    runs = []
    for c in sorted(cpus):
        if runs and runs[-1][1] == c - 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs) or "-"
print(ranges(wanted), ranges(set(allowed) - wanted), len(wanted))
PY
}

split=$(cpu_split "${KEST_BENCH_CPUS:-0,1}")
read -r bench_cpus load_cpus bench_cpu_count <<<"$split"
# Command prefixes: `"${on_bench[@]}" cmd &` keeps $! the pid of cmd, as taskset execs it.
on_bench=()
on_load=()
[ "$bench_cpus" = - ] || on_bench=(taskset -c "$bench_cpus")
[ "$load_cpus" = - ] || on_load=(taskset -c "$load_cpus")
# nginx gets a worker per CPU it may use, as the gateway gets a loop per CPU ("auto" would count
# the machine's CPUs, not those it may use).
bench_workers=$bench_cpu_count
# The upstreams and wrk share the load CPUs; a few workers each keep them ahead of the gateway.
load_count=$(if [ "$load_cpus" = - ]; then nproc; else taskset -c "$load_cpus" nproc; fi)
load_workers=$((load_count / 2 < 1 ? 1 : load_count / 2 > 4 ? 4 : load_count / 2))
