#!/usr/bin/env bash
# dnsperf against tarndnsd forwarding to a local knotd on 127.0.0.1:
#   upstream  knotd alone (the ceiling)
#   hit       tarndnsd, a small set of names answered from its cache
#   miss      tarndnsd, every name new (each query goes to knotd)
#   blocked   tarndnsd with a 1,000,000-domain block list, blocked names
#   rate      hit and miss at a fixed light load (RATE_QPS, 5,000 a second):
#             the median of the per-query latencies that dnsperf -v reports
#   soak      a steady SOAK_QPS for SOAK_SECS of mixed names (75% repeated,
#             20% unique, 5% local, blocked or AAAA): lost queries, the
#             daemon's CPU share and its RSS once the cache has filled
# Pinning: tarndnsd on 2 cores with 2 workers, knotd on 2, dnsperf on 4.
# 32 clients, 10 s per run, median of 3 rounds. CPU per query is the
# daemon's user + system time (/proc/PID/stat) over the queries answered.
# Prints `name: value` last.
#
# Usage: bench/dnsperf.sh BUILD_DIR
#   environment: ROUNDS, SECONDS_PER_RUN, CLIENTS, RATE_QPS, RATE_SECS,
#   SOAK_QPS, SOAK_SECS (0 skips the soak), TARNDNSD (another binary to
#   measure, e.g. a build of an older revision)
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
tarndnsd="${TARNDNSD:-$build/apps/resolver-daemon/tarndnsd}"
rounds="${ROUNDS:-3}"
secs="${SECONDS_PER_RUN:-10}"
clients="${CLIENTS:-32}"
rate_qps="${RATE_QPS:-5000}"
rate_secs="${RATE_SECS:-5}"
soak_qps="${SOAK_QPS:-20000}"
soak_secs="${SOAK_SECS:-60}"
clk_tck="$(getconf CLK_TCK)"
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

/usr/bin/python3 - "$work" "$rounds" "$rate_qps" "$rate_secs" "$soak_qps" "$soak_secs" <<'EOF'
import random, sys
work, rounds = sys.argv[1], int(sys.argv[2])
rate_qps, rate_secs, soak_qps, soak_secs = map(int, sys.argv[3:7])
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
# Fixed-rate misses: new names for every round, none wrapping around.
for r in range(rounds):
    with open(f"{work}/rate_miss{r}.txt", "w") as f:
        for i in range(rate_qps * rate_secs * 2):
            f.write(f"q{r}-m{i}.bench A\n")
# The soak's mix, in a fixed pseudo-random order; unique names never repeat.
rng = random.Random(7)
with open(f"{work}/soak_block.txt", "w") as f:
    for i in range(1000):
        f.write(f"ad{i}.soak-tracker.example\n")
with open(f"{work}/soak.txt", "w") as f:
    unique = 0
    for _ in range(max(soak_qps * soak_secs * 11 // 10, 1)):
        x = rng.random()
        if x < 0.75:
            f.write(f"s{rng.randrange(1000)}.bench A\n")
        elif x < 0.95:
            f.write(f"u{unique}.bench A\n")
            unique += 1
        elif x < 0.967:
            f.write(f"host0.lan A\n")
        elif x < 0.984:
            f.write(f"ad{rng.randrange(1000)}.soak-tracker.example A\n")
        else:
            f.write(f"s{rng.randrange(1000)}.bench AAAA\n")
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

# start_daemon NAME [POLICY_TOML] [CACHE_SIZE]: starts tarndnsd, sets
# daemon_pid, daemon_port and ready_secs (start to "TarnDNS listening").
start_daemon() {
  local name=$1 policy=${2:-} cache=${3:-100000}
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
cache_size = $cache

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

# The daemon's user + system CPU time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run_perf PORT FILE SECONDS [PID] -> "qps lost avg_latency_ms cpu_us_per_query"
# (the CPU figure is that of PID over the run, "-" without one)
run_perf() {
  local port=$1 file=$2 seconds=$3 pid=${4:-} before=0 after=0
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  taskset -c "$perf_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c "$clients" -T 4 -l "$seconds" \
    -q 100 -t 5 >"$work/perf.out" 2>&1 || true
  [ -n "$pid" ] && after=$(cpu_ticks "$pid")
  /usr/bin/python3 - "$work/perf.out" "${pid:+$((after - before))}" "$clk_tck" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r"Queries per second:\s+([\d.]+)", text)
lost = re.search(r"Queries lost:\s+(\d+)", text)
lat = re.search(r"Average Latency \(s\):\s+([\d.]+)", text)
done = re.search(r"Queries completed:\s+(\d+)", text)
if not (qps and lost and lat and done):
    sys.stderr.write(text); sys.exit(1)
cpu = "-"
if sys.argv[2] and int(done.group(1)) > 0:
    cpu = f"{int(sys.argv[2]) * 1e6 / int(sys.argv[3]) / int(done.group(1)):.1f}"
print(qps.group(1), lost.group(1), float(lat.group(1)) * 1000, cpu)
EOF
}

# run_rate PORT FILE -> "median_latency_ms lost" at RATE_QPS for RATE_SECS
run_rate() {
  local port=$1 file=$2
  taskset -c "$perf_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c 8 -T 2 -l "$rate_secs" \
    -Q "$rate_qps" -q 100 -t 5 -v >"$work/rate.out" 2>&1 || true
  /usr/bin/python3 - "$work/rate.out" <<'EOF'
import re, statistics, sys
text = open(sys.argv[1]).read()
lat = [float(line.split()[-1]) for line in text.splitlines() if line.startswith("> ")]
lost = re.search(r"Queries lost:\s+(\d+)", text)
if not lat or not lost:
    sys.stderr.write(text[-2000:]); sys.exit(1)
print(f"{statistics.median(lat) * 1000:.3f}", lost.group(1))
EOF
}

declare -A results rates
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

  record hit $r "$(run_perf "$hit_port" "$work/hit.txt" "$secs" "$hit_pid")"
  echo "hit round $r: ${results[hit.$r]}"

  # Misses: a fresh daemon (empty cache) and fresh names every round.
  start_daemon "miss$r"
  record miss $r "$(run_perf "$daemon_port" "$work/miss$r.txt" "$secs" "$daemon_pid")"
  echo "miss round $r: ${results[miss.$r]}"
  stop_daemon

  record blocked $r "$(run_perf "$blocked_port" "$work/blocked.txt" "$secs" "$blocked_pid")"
  echo "blocked round $r: ${results[blocked.$r]}"

  # A light fixed load: per-query latency of hits (warm names) and misses.
  rates[hit.$r]="$(run_rate "$hit_port" "$work/hit.txt")"
  rates[miss.$r]="$(run_rate "$hit_port" "$work/rate_miss$r.txt")"
  echo "rate round $r (median ms, lost): hit ${rates[hit.$r]}, miss ${rates[miss.$r]}"
done
block_hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$blocked_pid/status")
daemon_pid=$hit_pid; stop_daemon
daemon_pid=$blocked_pid; stop_daemon

# ---- soak -------------------------------------------------------------------

# A small cache (20,000 entries) fills within the first seconds of unique
# names, so the RSS of the rest of the run shows whether memory stays flat.
soak_line=""
if [ "$soak_secs" -gt 0 ]; then
  echo "== soak: $soak_qps queries a second for ${soak_secs}s"
  start_daemon soak "[policy]
block_files = [\"$work/soak_block.txt\"]

[[local_zone]]
name = \"lan\"
authoritative = true

[[local_zone.record]]
name = \"host0\"
rtype = \"A\"
value = \"10.0.0.1\"" 20000
  soak_before=$(cpu_ticks "$daemon_pid")
  soak_start=$(date +%s.%N)
  taskset -c "$perf_cpus" dnsperf -s 127.0.0.1 -p "$daemon_port" -d "$work/soak.txt" -c "$clients" -T 4 \
    -l "$soak_secs" -Q "$soak_qps" -q 1000 -t 5 >"$work/soak.out" 2>&1 &
  soak_perf=$!
  : >"$work/soak_rss.txt"
  while kill -0 "$soak_perf" 2>/dev/null; do
    awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status" >>"$work/soak_rss.txt"
    sleep 1
  done
  wait "$soak_perf" || true
  soak_end=$(date +%s.%N)
  soak_after=$(cpu_ticks "$daemon_pid")
  stop_daemon
  soak_line="$(/usr/bin/python3 - "$work/soak.out" "$work/soak_rss.txt" "$((soak_after - soak_before))" \
    "$clk_tck" "$soak_start" "$soak_end" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
rss = [int(x) for x in open(sys.argv[2]) if x.strip()]
ticks, tck, start, end = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])
sent = re.search(r"Queries sent:\s+(\d+)", text)
lost = re.search(r"Queries lost:\s+(\d+)", text)
qps = re.search(r"Queries per second:\s+([\d.]+)", text)
if not (sent and lost and qps and rss):
    sys.stderr.write(text[-2000:]); sys.exit(1)
# RSS once the cache has filled: from a third of the run on.
settled = rss[len(rss) // 3:] or rss
print(qps.group(1), sent.group(1), lost.group(1), f"{ticks / tck / (end - start):.3f}",
      f"{settled[0] / 1024:.1f}", f"{max(settled) / 1024:.1f}", f"{settled[-1] / 1024:.1f}")
EOF
)"
fi

# ---- figures ----------------------------------------------------------------

for key in "${!results[@]}"; do echo "$key ${results[$key]}"; done >"$work/results.txt"
for key in "${!rates[@]}"; do echo "$key ${rates[$key]}"; done >"$work/rates.txt"
/usr/bin/python3 - "$work/results.txt" "$work/rates.txt" "$soak_line" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    key, qps, lost, lat, cpu = line.split()
    rows.setdefault(key.split(".")[0], []).append((float(qps), int(lost), float(lat), cpu))
rates = {}
for line in open(sys.argv[2]):
    key, median, lost = line.split()
    rates.setdefault(key.split(".")[0], []).append((float(median), int(lost)))
med = {n: statistics.median(q for q, _, _, _ in v) for n, v in rows.items()}
lat = {n: statistics.median(l for _, _, l, _ in v) for n, v in rows.items()}
cpu = {n: statistics.median(float(c) for _, _, _, c in v) for n, v in rows.items() if n != "upstream"}
lost = sum(l for n, v in rows.items() if n != "upstream" for _, l, _, _ in v)
upstream_lost = sum(l for _, l, _, _ in rows["upstream"])
rate_lost = sum(l for v in rates.values() for _, l in v)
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
for n in ("hit", "miss", "blocked"):
    print(f"{n}_cpu_us_per_query: {cpu[n]:.1f}")
for n in ("hit", "miss"):
    print(f"{n}_median_latency_ms_at_fixed_rate: {statistics.median(m for m, _ in rates[n]):.3f}")
print(f"fixed_rate_lost_queries: {rate_lost}")
if sys.argv[3]:
    qps, sent, lost, share, rss_settled, rss_max, rss_end = sys.argv[3].split()
    print(f"soak_qps: {float(qps):.0f}")
    print(f"soak_queries_sent: {sent}")
    print(f"soak_lost_queries: {lost}")
    print(f"soak_cpu_cores: {share}")
    print(f"soak_rss_mb_after_fill: {rss_settled}")
    print(f"soak_rss_mb_max: {rss_max}")
    print(f"soak_rss_mb_end: {rss_end}")
EOF
echo "blocklist_1m_ready_secs: $block_ready"
echo "blocklist_1m_rss_mb: $((block_rss_kb / 1024))"
echo "blocklist_1m_peak_rss_mb: $((block_hwm_kb / 1024))"
