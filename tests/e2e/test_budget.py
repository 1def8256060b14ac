"""What one lookup may cost the daemon, through the real tarndnsd: with
validation on, the key fetches of a lookup share its deadline (SERVFAIL
with TD-QUERY-TIMEOUT within about the timeout, however slow the key path);
concurrent cold lookups in one zone fetch each key set once; a zone whose
DS matches no key is remembered as bogus, so its keys are not fetched per
query; and against a silent upstream a flood of unique names holds a
bounded number of lookups (descriptors and memory stay flat, local names
answer meanwhile, the overflow gets SERVFAIL at once with a rate-limited
WARN line).

The signed zones come from signed_hierarchy.py behind a KeyWatchProxy that
counts, and can slow, the DNSKEY and DS answers; the silent upstream is
faulty_upstream.py."""

import concurrent.futures
import os
import re
import socket
import time

import dns.message
import dns.rcode
import pytest

from faulty_upstream import FaultyUpstream
from signed_hierarchy import KeyWatchProxy
from tarnlib import addresses, base_config, plain_upstream, wait_until

SERVFAIL_LINE = "upstream resolution failed; SERVFAIL"
OVERLOAD_LINE = "too many lookups waiting on upstream servers; SERVFAIL"
LOCAL_ZONE = [{"name": "lan", "record": [{"name": "host", "rtype": "A", "value": "10.0.0.2"}]}]
# The prober's name lies in another top-level zone than the names asked
# here, so its one pass at start-up leaves their keys unfetched.
PROBE = "host.optout"


def validating_daemon(daemon_factory, signed_hierarchy, proxy, timeout_ms: int, name: str):
    doc = base_config([plain_upstream("watched", proxy.port)],
                      dnssec={"mode": "validate_when_present"},
                      health={"probe_domain": PROBE, "interval_secs": 3600},
                      limits={"query_timeout_ms": timeout_ms})
    d = daemon_factory(doc, env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_ds)}, name=name)
    # The probe's validation is done once the optout. keys have passed.
    wait_until(lambda: proxy.count("optout.", "DNSKEY"), 10, "the first probe's key fetches")
    return d


def ask(d, name: str, rtype: str = "A") -> dns.message.Message:
    return d.send(dns.message.make_query(name, rtype, want_dnssec=True))


@pytest.fixture
def proxy(signed_hierarchy):
    p = KeyWatchProxy(signed_hierarchy.resolver_port).start()
    yield p
    p.stop()


# --------------------------------------------------------------------------
# one deadline per lookup


@pytest.mark.parametrize("case,name,delay,strip", [
    # Four key sets to fetch (tarn. and secure.tarn.: DS and DNSKEY), each
    # in time on its own, not together.
    ("every key reply slow", "www.secure.tarn.", 0.8, False),
    # Unsigned data in a signed zone: one DS query per label on the way down.
    ("a deep name under a slow DS path", "d." * 12 + "www.secure.tarn.", 0.4, True),
])
def test_key_fetches_share_the_deadline_of_their_lookup(signed_hierarchy, daemon_factory, proxy, case, name,
                                                        delay, strip):
    timeout = 2.0
    d = validating_daemon(daemon_factory, signed_hierarchy, proxy, int(timeout * 1000), "slow-keys")
    proxy.key_delay, proxy.strip_data = delay, strip
    before = len(d.log_lines(SERVFAIL_LINE))
    start = time.monotonic()
    r = ask(d, name)
    took = time.monotonic() - start
    assert dns.rcode.to_text(r.rcode()) == "SERVFAIL"
    assert took < timeout + 2.0, f"{case}: answered after {took:.1f} s"
    lines = wait_until(lambda: d.log_lines(SERVFAIL_LINE)[before:], 5, "the SERVFAIL line")
    assert 'code="TD-QUERY-TIMEOUT"' in lines[0], lines[0]
    # Running out of time is no verdict on the zones: with fast keys the
    # same name validates.
    proxy.key_delay, proxy.strip_data = 0.0, False
    r = ask(d, "www.secure.tarn.")
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.10"]
    # And the daemon served on meanwhile.
    assert d.proc.poll() is None


# --------------------------------------------------------------------------
# shared key fetches, remembered verdicts


def test_a_burst_of_cold_lookups_in_one_zone_fetches_each_key_set_once(signed_hierarchy, daemon_factory, proxy):
    d = validating_daemon(daemon_factory, signed_hierarchy, proxy, 3000, "burst")
    names = [f"b{i}.wild.secure.tarn." for i in range(40)]  # a signed wildcard answers them all
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        replies = list(pool.map(lambda n: ask(d, n), names))
    for r in replies:
        assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.11"]
    for owner, rtype in [("tarn.", "DS"), ("tarn.", "DNSKEY"), ("secure.tarn.", "DS"), ("secure.tarn.", "DNSKEY")]:
        assert proxy.count(owner, rtype) == 1, (owner, rtype, proxy.count(owner, rtype))


def test_queries_into_a_zone_whose_ds_matches_no_key_fetch_its_keys_rarely(signed_hierarchy, daemon_factory,
                                                                          proxy):
    d = validating_daemon(daemon_factory, signed_hierarchy, proxy, 3000, "bogus-zone")
    before = len(d.log_lines(SERVFAIL_LINE))
    for i in range(100):
        r = ask(d, f"n{i}.nokey.tarn.")
        assert dns.rcode.to_text(r.rcode()) == "SERVFAIL", i
    # Each one is still SERVFAIL with its code...
    lines = wait_until(lambda: (lambda l: l if len(l) >= 100 else None)(d.log_lines(SERVFAIL_LINE)[before:]), 10,
                       "a SERVFAIL line per query")
    assert all('code="TD-DNSSEC-BOGUS"' in line for line in lines)
    # ...but the zone's keys were judged about once, not once per query.
    assert 1 <= proxy.count("nokey.tarn.", "DNSKEY") <= 2


# --------------------------------------------------------------------------
# bounded work in flight


def descriptors(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def test_a_flood_against_a_silent_upstream_holds_descriptors_and_memory_flat(daemon_factory):
    upstream = FaultyUpstream().start()
    try:
        doc = base_config([plain_upstream("silent", upstream.port)], local_zone=LOCAL_ZONE,
                          health={"interval_secs": 3600}, limits={"query_timeout_ms": 2000})
        # 1024 descriptors: at most 1024 / 4 / 2 = 128 lookups wait on the upstream.
        d = daemon_factory(doc, prefix=["prlimit", "--nofile=1024:1024"], name="flood")
        pid = d.proc.pid
        host, port = d.udp[0]
        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        flood.setblocking(False)
        servfails = 0
        samples = []
        local_answers = []
        start = time.monotonic()
        i = 0
        try:
            while time.monotonic() - start < 9.0:
                for _ in range(50):  # about 5,000 unique names a second
                    q = dns.message.make_query(f"f{i}.silence.fault.", "A")
                    i += 1
                    try:
                        flood.sendto(q.to_wire(), (host, port))
                    except BlockingIOError:
                        pass
                while True:
                    try:
                        wire = flood.recv(65535)
                    except BlockingIOError:
                        break
                    if dns.message.from_wire(wire).rcode() == dns.rcode.SERVFAIL:
                        servfails += 1
                elapsed = time.monotonic() - start
                if elapsed > 3.0 + 2.0 * len(samples) and len(samples) < 3:
                    samples.append((descriptors(pid), rss_kib(pid)))
                    # A local name is answered in the middle of the flood.
                    local_answers.append(addresses(d.query("host.lan")))
                time.sleep(0.01)
        finally:
            flood.close()
        assert len(samples) == 3, samples
        # Flat: far below the descriptor limit, and not growing once the
        # bound is reached (the flood went on for the whole time).
        for fds, _ in samples:
            assert fds < 512, samples
        assert samples[-1][0] - samples[0][0] < 64, samples
        assert samples[-1][1] - samples[0][1] < 32 * 1024, samples
        assert local_answers == [["10.0.0.2"]] * 3
        # The overflow was answered SERVFAIL at once, not left to time out.
        assert servfails > 1000, (servfails, i)
        lines = wait_until(lambda: d.log_lines(OVERLOAD_LINE), 5, "the overload WARN line")
        assert " WARN " in lines[0] and "limit=128" in lines[0], lines[0]
        # Rate-limited: far fewer lines than refusals, the rest counted.
        assert len(lines) < 30, len(lines)
        assert any(re.search(r"suppressed=[1-9]", line) for line in lines), lines
        # Once the flood is over, the daemon is as it was.
        assert addresses(d.query("host.lan")) == ["10.0.0.2"]
        assert d.stop() == 0
    finally:
        upstream.stop()
