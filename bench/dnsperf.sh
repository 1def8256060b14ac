#!/usr/bin/env bash
# dnsperf against tarndnsd forwarding to a local knotd on 127.0.0.1:
#   upstream  knotd alone (the ceiling)
#   hit       tarndnsd, a small set of names answered from its cache
#   miss      tarndnsd, every name new (each query goes to knotd)
#   blocked   tarndnsd with a 1,000,000-domain block list, blocked names
# Pinning: tarndnsd on 2 cores with 2 workers, knotd on 2, dnsperf on 4.
# 32 clients, 10 s per run, median of 3 rounds. Prints `name: value` last.
#
# Usage: bench/dnsperf.sh BUILD_DIR   (environment: ROUNDS, SECONDS_PER_RUN, CLIENTS)
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
tarndnsd="$build/apps/resolver-daemon/tarndnsd"
rounds="${ROUNDS:-3}"
secs="${SECONDS_PER_RUN:-10}"
clients="${CLIENTS:-32}"
ncpu="$(nproc)"

for tool in knotd dnsperf taskset /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "dnsperf.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$tarndnsd" ] || { echo "dnsperf.sh: $tarndnsd not built" >&2; exit 1; }

# Cores: knotd 0-1, daemon 2-3, dnsperf 4-7 (shared when the machine is
# smaller). knotd pins its UDP workers to the first CPUs by itself, whatever
# taskset says, so it gets those and the daemon the next two.
cores() { # first count
  local first=$1 count=$2 out="" i
  for ((i = 0; i < count; i++)); do out+="${out:+,}$(((first + i) % ncpu))"; done
  echo "$out"
}
knot_cpus="$(cores 0 2)"
daemon_cpus="$(cores 2 2)"
perf_cpus="$(cores 4 4)"

work="$(mktemp -d /tmp/tarndns-bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 - <<'EOF'
import socket
while True:
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port)); break
    except OSError:
        pass
    finally:
        u.close(); t.close()
print(port)
EOF
}

# ---- data -------------------------------------------------------------------

/usr/bin/python3 - "$work" "$rounds" <<'EOF'
import sys
work, rounds = sys.argv[1], int(sys.argv[2])
with open(f"{work}/hit.txt", "w") as f:
    for i in range(1000):
        f.write(f"h{i}.bench A\n")
# Miss names: enough unique names that no run wraps around (the cache would
# turn a wrapped run into hits). One set per round and a warm-up set.
for r in range(rounds):
    with open(f"{work}/miss{r}.txt", "w") as f:
        for i in range(1500000):
            f.write(f"r{r}-m{i}.bench A\n")
with open(f"{work}/block.txt", "w") as f:
    f.write("# 1,000,000 generated domains\n")
    for i in range(1000000):
        f.write(f"ad{i:07d}.tracker{i % 997}.example\n")
with open(f"{work}/blocked.txt", "w") as f:
    for i in range(0, 1000000, 7):
        f.write(f"ad{i:07d}.tracker{i % 997}.example A\n")
EOF

# ---- knotd ------------------------------------------------------------------

knot_port="$(free_port)"
mkdir -p "$work/knot"
cat >"$work/knot/bench.zone" <<'EOF'
$ORIGIN bench.
$TTL 3600
@ SOA ns.bench. admin.bench. 1 3600 600 86400 3600
@ NS ns.bench.
ns A 192.0.2.53
* A 192.0.2.1
EOF
cat >"$work/knot/knot.conf" <<EOF
server:
    rundir: "$work/knot"
    listen: 127.0.0.1@$knot_port
    udp-workers: 2
    tcp-workers: 1
    background-workers: 1
log:
  - target: stderr
    any: error
database:
    storage: "$work/knot"
template:
  - id: default
    storage: "$work/knot"
zone:
  - domain: bench
    file: "$work/knot/bench.zone"
EOF
taskset -c "$knot_cpus" knotd -c "$work/knot/knot.conf" 2>"$work/knot/knotd.log" &
pids+=($!)
for _ in $(seq 200); do
  dig +short +time=1 +tries=1 @127.0.0.1 -p "$knot_port" ns.bench A >/dev/null 2>&1 && break
  sleep 0.05
done

# ---- tarndnsd ---------------------------------------------------------------

# start_daemon NAME [POLICY_TOML]: starts tarndnsd, sets daemon_pid,
# daemon_port and ready_secs (start to "TarnDNS listening").
start_daemon() {
  local name=$1 policy=${2:-}
  local dir="$work/$name"
  mkdir -p "$dir"
  daemon_port="$(free_port)"
  cat >"$dir/tarndnsd.toml" <<EOF
[listeners]
udp = ["127.0.0.1:$daemon_port"]
tcp = ["127.0.0.1:$daemon_port"]

[[upstream]]
name = "knot"
transport = "udp"
address = "127.0.0.1:$knot_port"

[failure]
allow_plaintext_upstreams = true

[health]
probe_domain = "bench"

[limits]
cache_size = 100000

[logging]
level = "warn"

$policy
EOF
  local start end
  start=$(date +%s.%N)
  NO_COLOR=1 TARNDNS_WORKERS=2 taskset -c "$daemon_cpus" "$tarndnsd" run -c "$dir/tarndnsd.toml" \
    >"$dir/stdout.log" 2>"$dir/stderr.log" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  for _ in $(seq 3000); do
    grep -q "TarnDNS listening" "$dir/stdout.log" 2>/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$dir/stdout.log" "$dir/stderr.log" >&2; exit 1; }
    sleep 0.002
  done
  end=$(date +%s.%N)
  ready_secs=$(/usr/bin/python3 -c "print(f'{$end - $start:.3f}')")
}

stop_daemon() {
  kill -TERM "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
}

# run_perf PORT FILE SECONDS -> "qps lost avg_latency_ms"
run_perf() {
  local port=$1 file=$2 seconds=$3
  taskset -c "$perf_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c "$clients" -T 4 -l "$seconds" \
    -q 100 -t 5 2>&1 | /usr/bin/python3 -c '
import re, sys
text = sys.stdin.read()
qps = re.search(r"Queries per second:\s+([\d.]+)", text)
lost = re.search(r"Queries lost:\s+(\d+)", text)
lat = re.search(r"Average Latency \(s\):\s+([\d.]+)", text)
if not (qps and lost and lat):
    sys.stderr.write(text); sys.exit(1)
print(qps.group(1), lost.group(1), float(lat.group(1)) * 1000)
'
}

declare -A results
record() { # name round "qps lost lat"
  results[$1.$2]="$3"
}

echo "== dnsperf: $rounds rounds of ${secs}s, $clients clients (daemon cpus $daemon_cpus, knotd $knot_cpus, dnsperf $perf_cpus)"

# Rounds interleave the four workloads so that any load from elsewhere on
# the machine weighs on all of them alike.
start_daemon hit
hit_pid=$daemon_pid hit_port=$daemon_port
run_perf "$hit_port" "$work/hit.txt" 2 >/dev/null  # warm the 1000 names

start_daemon blocked "[policy]
block_files = [\"$work/block.txt\"]"
blocked_pid=$daemon_pid blocked_port=$daemon_port
block_ready="$ready_secs"
block_rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$blocked_pid/status")

for ((r = 0; r < rounds; r++)); do
  record upstream $r "$(run_perf "$knot_port" "$work/hit.txt" "$secs")"
  echo "upstream round $r: ${results[upstream.$r]}"

  record hit $r "$(run_perf "$hit_port" "$work/hit.txt" "$secs")"
  echo "hit round $r: ${results[hit.$r]}"

  # Misses: a fresh daemon (empty cache) and fresh names every round.
  start_daemon "miss$r"
  record miss $r "$(run_perf "$daemon_port" "$work/miss$r.txt" "$secs")"
  echo "miss round $r: ${results[miss.$r]}"
  stop_daemon

  record blocked $r "$(run_perf "$blocked_port" "$work/blocked.txt" "$secs")"
  echo "blocked round $r: ${results[blocked.$r]}"
done
block_hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$blocked_pid/status")
daemon_pid=$hit_pid; stop_daemon
daemon_pid=$blocked_pid; stop_daemon

# ---- figures ----------------------------------------------------------------

for key in "${!results[@]}"; do echo "$key ${results[$key]}"; done >"$work/results.txt"
/usr/bin/python3 - "$work/results.txt" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    key, qps, lost, lat = line.split()
    rows.setdefault(key.split(".")[0], []).append((float(qps), int(lost), float(lat)))
med = {n: statistics.median(q for q, _, _ in v) for n, v in rows.items()}
lat = {n: statistics.median(l for _, _, l in v) for n, v in rows.items()}
lost = sum(l for n, v in rows.items() if n != "upstream" for _, l, _ in v)
upstream_lost = sum(l for _, l, _ in rows["upstream"])
print(f"upstream_qps: {med['upstream']:.0f}")
print(f"hit_qps: {med['hit']:.0f}")
print(f"miss_qps: {med['miss']:.0f}")
print(f"blocked_qps: {med['blocked']:.0f}")
print(f"hit_ratio_to_upstream: {med['hit'] / med['upstream']:.3f}")
print(f"miss_ratio_to_upstream: {med['miss'] / med['upstream']:.3f}")
print(f"blocked_ratio_to_upstream: {med['blocked'] / med['upstream']:.3f}")
print(f"lost_queries: {lost}")
print(f"upstream_lost_queries: {upstream_lost}")
for n in ("upstream", "hit", "miss", "blocked"):
    print(f"{n}_avg_latency_ms: {lat[n]:.3f}")
EOF
echo "blocklist_1m_ready_secs: $block_ready"
echo "blocklist_1m_rss_mb: $((block_rss_kb / 1024))"
echo "blocklist_1m_peak_rss_mb: $((block_hwm_kb / 1024))"
