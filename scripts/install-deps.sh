#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: packages already present are left alone, and apt is only
# touched when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  clang-format
  libasio-dev libssl-dev openssl ca-certificates
  libnghttp2-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libldns-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-dnspython python3-cryptography
  knot knot-dnsutils unbound dnsmasq-base bind9-dnsutils dnsperf
  dns-root-data ldnsutils
  iproute2 procps
)
# Fuzzing (`install-deps.sh fuzz`, as `make fuzz` calls it): libFuzzer and the
# sanitizer runtimes come with clang; `make test` does not need them.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-16 libclang-rt-16-dev llvm)
fi
# Benchmarks (`install-deps.sh bench`): haproxy terminates TLS in front of
# knotd for the DoT runs of bench/dnsperf.sh and BIND's named serves its DoH
# runs; perf counts the daemon's futex calls and profiles its miss path
# (dnsperf.sh goes on without it).
if [ "${1:-}" = bench ]; then
  packages+=(haproxy bind9 linux-perf)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# The daemons are test peers only: never let their packages start them.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
