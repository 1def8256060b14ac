#!/usr/bin/env bash
# dnsperf against tarndnsd forwarding to a local knotd on 127.0.0.1:
#   upstream  knotd alone (the ceiling, on the same number of cores)
#   hit       tarndnsd, a small set of names answered from its cache
#   miss      tarndnsd, every name new (each query goes to knotd), with the
#             daemon's futex calls per answered query (perf stat)
#   dot, doh  misses over DoT and DoH: haproxy terminates TLS in front of
#             knotd's TCP for DoT, BIND's named serves the same zone over
#             DoH; both on cores of their own where the machine has 8
#   sweep     misses at 100, 200, 400 and 800 queries in flight
#   blocked   tarndnsd with a 1,000,000-domain block list, blocked names
#   rate      hit and miss at a fixed light load (RATE_QPS, 5,000 a second):
#             the median of the per-query latencies that dnsperf -v reports
#   soak      a steady SOAK_QPS for SOAK_SECS of mixed names (75% repeated,
#             20% unique, 5% local, blocked or AAAA): lost queries, the
#             daemon's CPU share and its RSS once the cache has filled
#   profile   one more plain miss run under perf record; the top symbols go
#             to a file whose path is printed (PROFILE_DIR, default BUILD_DIR)
# Pinning: tarndnsd on 2 cores with 2 workers, knotd on 2, dnsperf on 4;
# during the DoT and DoH runs dnsperf keeps 2 and haproxy and named take
# the other 2 (on a smaller machine they share knotd's). 32 clients, 200
# queries in flight, 10 s per run, median of 3 rounds. CPU per query is the
# daemon's user + system time (/proc/PID/stat) over the queries answered. The machine may be shared:
# CPU per query and the ratios within one run are the steadier figures.
#
# COMPARE_TARNDNSD names a second binary (e.g. a build of main): every
# daemon run is then made with both, their order swapped each round, and
# the second one's figures are printed again with the prefix `compare_`.
# perf (Debian's linux-perf; `scripts/install-deps.sh bench`) is optional:
# without it the futex figures and the profile are left out.
# Prints `name: value` last.
#
# Usage: bench/dnsperf.sh BUILD_DIR
#   environment: ROUNDS, SECONDS_PER_RUN, CLIENTS, IN_FLIGHT, SWEEP (the
#   in-flight counts, "" skips), SWEEP_SECS, ENCRYPTED (0 skips DoT and
#   DoH), RATE_QPS, RATE_SECS, SOAK_QPS, SOAK_SECS (0 skips the soak),
#   PROFILE_SECS (0 skips the profile), PROFILE_DIR, TARNDNSD (another binary
#   to measure), COMPARE_TARNDNSD
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
tarndnsd="${TARNDNSD:-$build/apps/resolver-daemon/tarndnsd}"
compare="${COMPARE_TARNDNSD:-}"
rounds="${ROUNDS:-3}"
secs="${SECONDS_PER_RUN:-10}"
clients="${CLIENTS:-32}"
in_flight="${IN_FLIGHT:-200}"
sweep="${SWEEP-100 200 400 800}"
sweep_secs="${SWEEP_SECS:-5}"
encrypted="${ENCRYPTED:-1}"
profile_secs="${PROFILE_SECS:-5}"
profile_dir="${PROFILE_DIR:-$build}"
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
[ -z "$compare" ] || [ -x "$compare" ] || { echo "dnsperf.sh: $compare is not executable" >&2; exit 1; }
if [ "$encrypted" != 0 ]; then
  for tool in named haproxy openssl; do
    command -v "$tool" >/dev/null || { echo "dnsperf.sh: $tool is missing (ENCRYPTED=0 skips DoT and DoH)" >&2; exit 1; }
  done
fi
# perf: counting the futex tracepoint needs tracefs and the right to trace.
have_perf=0
if command -v perf >/dev/null && perf stat -e 'syscalls:sys_enter_futex' true >/dev/null 2>&1; then
  have_perf=1
else
  echo "dnsperf.sh: perf cannot count syscalls:sys_enter_futex here; no futex figures or profile" >&2
fi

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
if ((ncpu >= 8)); then
  tls_cpus="$(cores 6 2)" encrypted_perf_cpus="$(cores 4 2)"
else
  tls_cpus="$knot_cpus" encrypted_perf_cpus="$perf_cpus"
fi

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

# ---- knotd, haproxy (DoT) in front of it, and named (DoH) ---------------------

knot_port="$(free_port)"
mkdir -p "$work/knot"
cat >"$work/knot/bench.zone" <<'ZONE'
$ORIGIN bench.
$TTL 3600
@ SOA ns.bench. admin.bench. 1 3600 600 86400 3600
@ NS ns.bench.
ns A 192.0.2.53
* A 192.0.2.1
ZONE
cat >"$work/knot/knot.conf" <<CONF
server:
    rundir: "$work/knot"
    listen: 127.0.0.1@$knot_port
    udp-workers: 2
    tcp-workers: 2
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
CONF
taskset -c "$knot_cpus" knotd -c "$work/knot/knot.conf" 2>"$work/knot/knotd.log" &
pids+=($!)
for _ in $(seq 200); do
  dig +short +time=1 +tries=1 @127.0.0.1 -p "$knot_port" ns.bench A >/dev/null 2>&1 && break
  sleep 0.05
done

# DoT: haproxy ends TLS and passes the stream on to knotd's TCP, so a DoT
# miss costs the terminator little and the daemon's own cost shows. DoH:
# named answers the same zone itself over DoH, so that, as with DoT, the
# peer does the least work a DoH miss can cost it (no second hop, no
# outgoing-query limits of a forwarding peer). It serves a connection on one
# thread (the daemon's two often share one), so named, not the daemon, sets
# the DoH rate.
# The one certificate is signed by a CA of this run, which the daemon trusts
# through SSL_CERT_FILE.
tls_host="dns.bench.test"
if [ "$encrypted" != 0 ]; then
  pki="$work/pki"
  mkdir -p "$pki"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Bench CA" \
    -keyout "$pki/ca.key" -out "$pki/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$tls_host" \
    -keyout "$pki/server.key" -out "$pki/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$tls_host" \
    >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
    -extfile "$pki/server.ext" -out "$pki/server.pem" >/dev/null 2>&1
  dot_port="$(free_port)"
  doh_port="$(free_port)"
  mkdir -p "$work/haproxy" "$work/named"
  cat "$pki/server.pem" "$pki/server.key" >"$pki/haproxy.pem"
  cat >"$work/haproxy/haproxy.cfg" <<CONF
global
  nbthread 2
  maxconn 4096
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend dot
  bind 127.0.0.1:$dot_port ssl crt $pki/haproxy.pem
  default_backend knot
backend knot
  server knot 127.0.0.1:$knot_port
CONF
  taskset -c "$tls_cpus" haproxy -db -f "$work/haproxy/haproxy.cfg" >"$work/haproxy/haproxy.log" 2>&1 &
  pids+=($!)
  cp "$work/knot/bench.zone" "$work/named/bench.zone"
  cat >"$work/named/named.conf" <<CONF
options {
  directory "$work/named";
  pid-file none;
  session-keyfile "$work/named/session.key";
  managed-keys-directory "$work/named";
  listen-on port $doh_port tls bench-tls http bench-http { 127.0.0.1; };
  listen-on-v6 { none; };
  recursion no;
  notify no;
  dnssec-validation no;
};
tls bench-tls { key-file "$pki/server.key"; cert-file "$pki/server.pem"; };
http bench-http { endpoints { "/dns-query"; }; listener-clients 1000; streams-per-connection 1000; };
logging { category default { null; }; };
zone "bench" { type primary; file "$work/named/bench.zone"; };
CONF
  taskset -c "$tls_cpus" named -g -n 2 -c "$work/named/named.conf" >"$work/named/named.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    kdig +short +time=1 +retry=0 +tls @127.0.0.1 -p "$dot_port" ns.bench A >/dev/null 2>&1 &&
      kdig +short +time=1 +retry=0 +https @127.0.0.1 -p "$doh_port" ns.bench A >/dev/null 2>&1 && break
    sleep 0.05
  done
fi

# ---- tarndnsd ---------------------------------------------------------------

# The binaries measured: "a" (TARNDNSD) and, with COMPARE_TARNDNSD, "b".
declare -A binary=([a]="$tarndnsd")
variants=(a)
if [ -n "$compare" ]; then
  binary[b]="$compare"
  variants+=(b)
fi

# start_daemon NAME VARIANT [UPSTREAM] [POLICY_TOML] [CACHE_SIZE]: starts
# tarndnsd forwarding to knotd over UPSTREAM (udp, dot or doh), sets
# daemon_pid, daemon_port and ready_secs (start to "TarnDNS listening").
start_daemon() {
  local name=$1 variant=$2 upstream=${3:-udp} policy=${4:-} cache=${5:-100000}
  local dir="$work/$variant-$name"
  mkdir -p "$dir"
  daemon_port="$(free_port)"
  local upstream_toml
  case "$upstream" in
    udp) upstream_toml="transport = \"udp\"
address = \"127.0.0.1:$knot_port\"" ;;
    dot) upstream_toml="transport = \"dot\"
hostname = \"$tls_host\"
bootstrap_ips = [\"127.0.0.1\"]
port = $dot_port" ;;
    doh) upstream_toml="transport = \"doh\"
hostname = \"$tls_host\"
bootstrap_ips = [\"127.0.0.1\"]
port = $doh_port" ;;
  esac
  cat >"$dir/tarndnsd.toml" <<CONF
[listeners]
udp = ["127.0.0.1:$daemon_port"]
tcp = ["127.0.0.1:$daemon_port"]

[[upstream]]
name = "knot"
$upstream_toml

[failure]
allow_plaintext_upstreams = true

[health]
probe_domain = "bench"

[limits]
cache_size = $cache

[logging]
level = "warn"

$policy
CONF
  local start end
  start=$(date +%s.%N)
  NO_COLOR=1 TARNDNS_WORKERS=2 SSL_CERT_FILE="${pki:-/nonexistent}/ca.pem" \
    taskset -c "$daemon_cpus" "${binary[$variant]}" run -c "$dir/tarndnsd.toml" \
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
  # An encrypted upstream's first connection is made at the first query.
  if [ "$upstream" != udp ]; then
    dig +short +time=2 +tries=3 @127.0.0.1 -p "$daemon_port" warm.bench A >/dev/null 2>&1 || true
  fi
}

stop_daemon() {
  kill -TERM "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
}

# The daemon's user + system CPU time so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# dnsperf's cores for run_perf: all of perf_cpus but in the DoT and DoH runs.
load_cpus="$perf_cpus"

# run_perf PORT FILE SECONDS [PID [IN_FLIGHT [FUTEX]]]
#   -> "qps lost avg_latency_ms cpu_us_per_query futex_per_query"
# (the CPU figure is that of PID over the run, "-" without one; the futex
# figure, with FUTEX=1 and perf at hand, counts PID's futex calls over the
# run, else "-")
run_perf() {
  local port=$1 file=$2 seconds=$3 pid=${4:-} outstanding=${5:-$in_flight} futex=${6:-0} before=0 after=0
  local counter=""
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  if [ "$futex" = 1 ] && [ "$have_perf" = 1 ]; then
    perf stat -x, -e 'syscalls:sys_enter_futex' -p "$pid" -o "$work/futex.out" &
    counter=$!
    sleep 0.2  # attached before the first query
  fi
  taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c "$clients" -T 4 -l "$seconds" \
    -q "$outstanding" -t 5 >"$work/perf.out" 2>&1 || true
  [ -n "$pid" ] && after=$(cpu_ticks "$pid")
  if [ -n "$counter" ]; then
    kill -INT "$counter" 2>/dev/null || true
    wait "$counter" 2>/dev/null || true
  else
    : >"$work/futex.out"
  fi
  /usr/bin/python3 - "$work/perf.out" "${pid:+$((after - before))}" "$clk_tck" "$work/futex.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
qps = re.search(r"Queries per second:\s+([\d.]+)", text)
lost = re.search(r"Queries lost:\s+(\d+)", text)
lat = re.search(r"Average Latency \(s\):\s+([\d.]+)", text)
done = re.search(r"Queries completed:\s+(\d+)", text)
if not (qps and lost and lat and done):
    sys.stderr.write(text); sys.exit(1)
answered = int(done.group(1))
cpu = "-"
if sys.argv[2] and answered > 0:
    cpu = f"{int(sys.argv[2]) * 1e6 / int(sys.argv[3]) / answered:.1f}"
futex = "-"
for line in open(sys.argv[4]):
    fields = line.strip().split(",")
    if len(fields) > 2 and fields[2] == "syscalls:sys_enter_futex" and fields[0].isdigit() and answered > 0:
        futex = f"{int(fields[0]) / answered:.3f}"
print(qps.group(1), lost.group(1), float(lat.group(1)) * 1000, cpu, futex)
PY
}

# run_rate PORT FILE -> "median_latency_ms lost" at RATE_QPS for RATE_SECS
run_rate() {
  local port=$1 file=$2
  taskset -c "$perf_cpus" dnsperf -s 127.0.0.1 -p "$port" -d "$file" -c 8 -T 2 -l "$rate_secs" \
    -Q "$rate_qps" -q 100 -t 5 -v >"$work/rate.out" 2>&1 || true
  /usr/bin/python3 - "$work/rate.out" <<'PY'
import re, statistics, sys
text = open(sys.argv[1]).read()
lat = [float(line.split()[-1]) for line in text.splitlines() if line.startswith("> ")]
lost = re.search(r"Queries lost:\s+(\d+)", text)
if not lat or not lost:
    sys.stderr.write(text[-2000:]); sys.exit(1)
print(f"{statistics.median(lat) * 1000:.3f}", lost.group(1))
PY
}

# Results are kept one line each: "VARIANT WORKLOAD ROUND figures...".
: >"$work/results.txt"
: >"$work/rates.txt"
record() { # variant workload round "figures"
  echo "$1 $2 $3 $4" >>"$work/results.txt"
  echo "$1 $2 round $3: $4"
}

# miss_runs VARIANT ROUND: plain misses (with the futex count), DoT and DoH
# misses, and the in-flight sweep, each against a fresh daemon.
miss_runs() {
  local v=$1 r=$2 n
  start_daemon "miss$r" "$v"
  record "$v" miss "$r" "$(run_perf "$daemon_port" "$work/miss$r.txt" "$secs" "$daemon_pid" "$in_flight" 1)"
  stop_daemon
  if [ "$encrypted" != 0 ]; then
    for kind in dot doh; do
      start_daemon "$kind$r" "$v" "$kind"
      load_cpus="$encrypted_perf_cpus"
      record "$v" "$kind" "$r" "$(run_perf "$daemon_port" "$work/miss$r.txt" "$secs" "$daemon_pid" "$in_flight" 1)"
      load_cpus="$perf_cpus"
      stop_daemon
    done
  fi
  for n in $sweep; do
    start_daemon "sweep$n-$r" "$v"
    record "$v" "sweep$n" "$r" "$(run_perf "$daemon_port" "$work/miss$r.txt" "$sweep_secs" "$daemon_pid" "$n")"
    stop_daemon
  done
}

echo "== dnsperf: $rounds rounds of ${secs}s, $clients clients, $in_flight in flight (daemon cpus $daemon_cpus," \
  "knotd $knot_cpus, dnsperf $perf_cpus, TLS peers $tls_cpus; variants ${variants[*]})"

declare -A hit_pid hit_port blocked_pid blocked_port block_ready block_rss_kb
for v in "${variants[@]}"; do
  start_daemon hit "$v"
  hit_pid[$v]=$daemon_pid hit_port[$v]=$daemon_port
  run_perf "${hit_port[$v]}" "$work/hit.txt" 2 >/dev/null  # warm the 1000 names
  start_daemon blocked "$v" udp "[policy]
block_files = [\"$work/block.txt\"]"
  blocked_pid[$v]=$daemon_pid blocked_port[$v]=$daemon_port
  block_ready[$v]="$ready_secs"
  block_rss_kb[$v]=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
done

# Rounds interleave the workloads, and the variants swap places each round,
# so that any load from elsewhere on the machine weighs on all of them alike.
for ((r = 0; r < rounds; r++)); do
  record - upstream $r "$(run_perf "$knot_port" "$work/hit.txt" "$secs")"
  order=("${variants[@]}")
  if ((r % 2 == 1)) && [ ${#variants[@]} -gt 1 ]; then order=(b a); fi
  for v in "${order[@]}"; do
    record "$v" hit $r "$(run_perf "${hit_port[$v]}" "$work/hit.txt" "$secs" "${hit_pid[$v]}")"
    miss_runs "$v" $r
    record "$v" blocked $r "$(run_perf "${blocked_port[$v]}" "$work/blocked.txt" "$secs" "${blocked_pid[$v]}")"
    # A light fixed load: per-query latency of hits (warm names) and misses.
    hit_rate="$(run_rate "${hit_port[$v]}" "$work/hit.txt")"
    miss_rate="$(run_rate "${hit_port[$v]}" "$work/rate_miss$r.txt")"
    echo "$v hit $r $hit_rate" >>"$work/rates.txt"
    echo "$v miss $r $miss_rate" >>"$work/rates.txt"
    echo "$v rate round $r (median ms, lost): hit $hit_rate, miss $miss_rate"
  done
done
declare -A block_hwm_kb
for v in "${variants[@]}"; do
  block_hwm_kb[$v]=$(awk '/VmHWM/ {print $2}' "/proc/${blocked_pid[$v]}/status")
  daemon_pid=${hit_pid[$v]}; stop_daemon
  daemon_pid=${blocked_pid[$v]}; stop_daemon
done

# ---- profile ----------------------------------------------------------------

# One plain miss run per variant under perf record (sampling on the CPU
# clock); the report's top symbols are kept in a file outside the run's
# temporary directory.
# The report's symbols by their share of the samples: the shares per object
# and of the allocator first, then the top 40.
profile_summary='
import re, sys
rows = []
for line in sys.stdin:
    m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*?)(\s+-\s+-)?\s*$", line)
    if m:
        rows.append((float(m.group(1)), m.group(2), m.group(4)))
rows.sort(key=lambda r: -r[0])
by_object = {}
for share, dso, _ in rows:
    by_object[dso] = by_object.get(dso, 0.0) + share
for dso, share in sorted(by_object.items(), key=lambda kv: -kv[1])[:6]:
    print(f"object {dso}: {share:.1f}%")
alloc = ("malloc", "free", "_int_malloc", "_int_free", "sysmalloc", "malloc_consolidate", "cfree", "realloc",
         "unlink_chunk", "tcache", "operator new", "operator delete")
allocator = sum(s for s, d, n in rows if d.startswith("libc") and n.startswith(alloc))
print(f"allocator (libc malloc and free): {allocator:.1f}%")
for share, dso, name in rows[:40]:
    print(f"{share:6.2f}%  {dso:<20} {name}")
'
declare -A profile_file
if [ "$have_perf" = 1 ] && [ "$profile_secs" -gt 0 ]; then
  mkdir -p "$profile_dir"
  for v in "${variants[@]}"; do
    start_daemon profile "$v"
    perf record -q -F 1999 -p "$daemon_pid" -o "$work/perf-$v.data" >/dev/null 2>&1 &
    recorder=$!
    sleep 0.2
    run_perf "$daemon_port" "$work/miss0.txt" "$profile_secs" >/dev/null
    kill -INT "$recorder" 2>/dev/null || true
    wait "$recorder" 2>/dev/null || true
    stop_daemon
    out="$profile_dir/dnsperf-miss-profile-$v.txt"
    {
      echo "# tarndnsd plain miss, ${profile_secs}s at $in_flight in flight: ${binary[$v]}"
      perf report -i "$work/perf-$v.data" --stdio --no-children --sort dso,symbol 2>/dev/null |
        /usr/bin/python3 -c "$profile_summary"
    } >"$out" || true
    profile_file[$v]="$out"
  done
fi

# ---- soak -------------------------------------------------------------------

# A small cache (20,000 entries) fills within the first seconds of unique
# names, so the RSS of the rest of the run shows whether memory stays flat.
soak_line=""
if [ "$soak_secs" -gt 0 ]; then
  echo "== soak: $soak_qps queries a second for ${soak_secs}s"
  start_daemon soak a udp "[policy]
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
    "$clk_tck" "$soak_start" "$soak_end" <<'PY'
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
PY
)"
fi

# ---- figures ----------------------------------------------------------------

{
  for v in "${variants[@]}"; do
    echo "$v ${block_ready[$v]} $((block_rss_kb[$v] / 1024)) $((block_hwm_kb[$v] / 1024)) ${profile_file[$v]:--}"
  done
} >"$work/per_variant.txt"
/usr/bin/python3 - "$work/results.txt" "$work/rates.txt" "$work/per_variant.txt" "$soak_line" "$sweep" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    variant, workload, _, qps, lost, lat, cpu, futex = line.split()
    rows.setdefault((variant, workload), []).append((float(qps), int(lost), float(lat), cpu, futex))
rates = {}
for line in open(sys.argv[2]):
    variant, workload, _, median, lost = line.split()
    rates.setdefault((variant, workload), []).append((float(median), int(lost)))
extra = {}
for line in open(sys.argv[3]):
    variant, ready, rss, hwm, profile = line.split()
    extra[variant] = (ready, rss, hwm, profile)
sweep = [int(n) for n in sys.argv[5].split()]

def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def num(text):
    return None if text == "-" else float(text)

up = rows[("-", "upstream")]
upstream_qps = med([q for q, *_ in up])
print(f"upstream_qps: {upstream_qps:.0f}")
print(f"upstream_lost_queries: {sum(l for _, l, *_ in up)}")
print(f"upstream_avg_latency_ms: {med([l for _, _, l, *_ in up]):.3f}")

for variant, prefix in (("a", ""), ("b", "compare_")):
    if variant not in extra:
        continue
    def get(workload):
        return rows.get((variant, workload), [])
    qps = {w: med([q for q, *_ in get(w)]) for w in ("hit", "miss", "blocked", "dot", "doh")}
    cpu = {w: med([num(c) for *_, c, _ in get(w)]) for w in ("hit", "miss", "blocked", "dot", "doh")}
    lat = {w: med([l for _, _, l, *_ in get(w)]) for w in ("hit", "miss", "blocked", "dot", "doh")}
    def out(name, value, fmt):
        if value is not None:
            print(f"{prefix}{name}: {value:{fmt}}")
    for w in ("hit", "miss", "blocked", "dot", "doh"):
        out(f"{w}_qps", qps[w], ".0f")
    for w in ("hit", "miss", "blocked"):
        out(f"{w}_ratio_to_upstream", qps[w] / upstream_qps if qps[w] else None, ".3f")
    for w in ("dot", "doh"):
        out(f"{w}_ratio_to_miss", qps[w] / qps["miss"] if qps[w] and qps["miss"] else None, ".3f")
    lost = sum(l for (v, w), vals in rows.items() if v == variant for _, l, *_ in vals)
    print(f"{prefix}lost_queries: {lost}")
    for w in ("hit", "miss", "blocked", "dot", "doh"):
        out(f"{w}_avg_latency_ms", lat[w], ".3f")
    for w in ("hit", "miss", "blocked", "dot", "doh"):
        out(f"{w}_cpu_us_per_query", cpu[w], ".1f")
    for w in ("miss", "dot", "doh"):
        out(f"{w}_futex_per_query", med([num(f) for *_, f in get(w)]), ".3f")
    for n in sweep:
        out(f"miss_qps_at_{n}_in_flight", med([q for q, *_ in get(f"sweep{n}")]), ".0f")
        out(f"miss_cpu_us_per_query_at_{n}_in_flight", med([num(c) for *_, c, _ in get(f"sweep{n}")]), ".1f")
    for w in ("hit", "miss"):
        vals = rates.get((variant, w), [])
        out(f"{w}_median_latency_ms_at_fixed_rate", med([m for m, _ in vals]), ".3f")
    rate_lost = sum(l for (v, _), vals in rates.items() if v == variant for _, l in vals)
    print(f"{prefix}fixed_rate_lost_queries: {rate_lost}")
    ready, rss, hwm, profile = extra[variant]
    print(f"{prefix}blocklist_1m_ready_secs: {ready}")
    print(f"{prefix}blocklist_1m_rss_mb: {rss}")
    print(f"{prefix}blocklist_1m_peak_rss_mb: {hwm}")
    if profile != "-":
        print(f"{prefix}miss_profile_file: {profile}")
if sys.argv[4]:
    qps, sent, lost, share, rss_settled, rss_max, rss_end = sys.argv[4].split()
    print(f"soak_qps: {float(qps):.0f}")
    print(f"soak_queries_sent: {sent}")
    print(f"soak_lost_queries: {lost}")
    print(f"soak_cpu_cores: {share}")
    print(f"soak_rss_mb_after_fill: {rss_settled}")
    print(f"soak_rss_mb_max: {rss_max}")
    print(f"soak_rss_mb_end: {rss_end}")
PY
