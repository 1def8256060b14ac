"""The daemon against an upstream that misbehaves (faulty_upstream.py): for
each fault, what the client gets and how soon, which code the daemon's WARN
line names, and that the daemon serves on (a local-zone query answers)."""

import re
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

from faulty_upstream import FaultyUpstream
from tarnlib import addresses, answer_count, base_config, plain_upstream

TIMEOUT_MS = 1000
# Generous: never a flake, yet far below what a client would wait for.
GENEROUS_S = 4 * TIMEOUT_MS / 1000 + 4
# A client waits about the configured timeout, not a multiple of it.
ABOUT_TIMEOUT_S = 2.5 * TIMEOUT_MS / 1000

LOCAL_ZONE = [{"name": "lan", "record": [{"name": "host", "rtype": "A", "value": "10.0.0.2"}]}]
WARN_RE = re.compile(r'upstream resolution failed; SERVFAIL code="(?P<code>TD-[A-Z-]+)"')


@pytest.fixture(scope="module")
def upstream():
    u = FaultyUpstream().start()
    yield u
    u.stop()


@pytest.fixture
def daemon(upstream, daemon_factory):
    """One daemon per test, so a fault cannot leak into the next test. The
    default group asks the upstream over UDP (with its TCP entry beside it);
    names under tcpfault go to a group that asks it over TCP only."""
    doc = base_config(
        [plain_upstream("faulty", upstream.port),
         plain_upstream("faulty-tcp", upstream.port, group="tcp", transport="tcp")],
        routing={"split": [{"suffix": "tcpfault", "group": "tcp"}]},
        local_zone=LOCAL_ZONE,
        limits={"query_timeout_ms": TIMEOUT_MS},
        health={"interval_secs": 3600})
    return daemon_factory(doc)


def ask(d, name: str, tcp: bool = False, **make_kw):
    """(response, seconds taken, codes of the WARN lines it caused)."""
    before = len(d.log_lines("upstream resolution failed"))
    q = dns.message.make_query(name, "A", **make_kw)
    host, port = (d.tcp if tcp else d.udp)[0]
    started = time.monotonic()
    if tcp:
        r = dns.query.tcp(q, host, port=port, timeout=GENEROUS_S + 5)
    else:
        r = dns.query.udp(q, host, port=port, timeout=GENEROUS_S + 5, ignore_unexpected=True)
    elapsed = time.monotonic() - started
    codes = []
    if r.rcode() == dns.rcode.SERVFAIL:
        deadline = time.monotonic() + 5  # the line may trail the answer
        while not codes and time.monotonic() < deadline:
            codes = [WARN_RE.search(l).group("code") for l in d.log_lines("upstream resolution failed")[before:]]
            time.sleep(0.02)
    return r, elapsed, codes


def serves_on(d):
    assert addresses(d.query("host.lan")) == ["10.0.0.2"]


# Faults that leave the client without a usable answer: the rcode, the
# codes its WARN line may name, and how soon it must come.
FAILING = [
    # No answer ever: the lookup gives up after the timeout.
    ("silence", ["TD-QUERY-TIMEOUT"], ABOUT_TIMEOUT_S),
    # Bytes that are no message, or a message for another query, are not
    # the answer: they are dropped as spoofs would be, and the wait goes on.
    ("garbage", ["TD-QUERY-TIMEOUT", "TD-RESPONSE-MALFORMED"], GENEROUS_S),
    ("wrongid", ["TD-QUERY-TIMEOUT", "TD-RESPONSE-MALFORMED"], GENEROUS_S),
    ("wrongq", ["TD-QUERY-TIMEOUT", "TD-RESPONSE-MALFORMED"], GENEROUS_S),
    # The answer comes after the timeout.
    ("slow", ["TD-QUERY-TIMEOUT"], GENEROUS_S),
    # Truncated over UDP, and TCP reset at once: nothing to answer with.
    ("resettc", ["TD-RESOLVER-UNAVAILABLE", "TD-RESPONSE-MALFORMED"], GENEROUS_S),
]


@pytest.mark.parametrize("fault,codes,within", FAILING, ids=[f[0] for f in FAILING])
@pytest.mark.parametrize("client_tcp", [False, True], ids=["udp-client", "tcp-client"])
def test_fault_gives_servfail_with_its_code(daemon, fault, codes, within, client_tcp):
    r, elapsed, seen = ask(daemon, f"q.{fault}.fault", tcp=client_tcp)
    assert r.rcode() == dns.rcode.SERVFAIL
    assert answer_count(r) == 0
    assert elapsed < within, f"SERVFAIL after {elapsed:.1f}s"
    assert seen and seen[0] in codes, seen
    serves_on(daemon)


def test_late_answer_within_the_timeout_is_used(daemon):
    r, elapsed, _ = ask(daemon, "q.lag.fault")
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.1"]
    assert elapsed < GENEROUS_S
    serves_on(daemon)


def test_truncated_udp_answer_is_fetched_again_over_tcp(daemon, upstream):
    r, _, _ = ask(daemon, "q.tc.fault")
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.1"]
    assert "q.tc.fault." in upstream.names_seen("tcp")
    serves_on(daemon)


def test_huge_answer_reaches_the_client_within_its_limit(daemon):
    # A UDP client without EDNS gets what fits, with TC set.
    r, _, _ = ask(daemon, "q.huge.fault")
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.TC
    assert 0 < answer_count(r) < 300
    # Over TCP with EDNS every one of the 300 records arrives.
    r, _, _ = ask(daemon, "q2.huge.fault", tcp=True, use_edns=0, payload=1232)
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.TC
    assert answer_count(r) == 300
    serves_on(daemon)


STREAM_FAULTS = [
    # The length prefix announces 5 bytes and the whole answer follows: the
    # stream is out of step, so the connection must go.
    ("liarshort", ["TD-RESPONSE-MALFORMED", "TD-QUERY-TIMEOUT"], True),
    # The prefix announces more than ever comes.
    ("liarlong", ["TD-QUERY-TIMEOUT", "TD-RESPONSE-MALFORMED"], True),
    # A frame with the query's id that holds no response: the server no
    # longer speaks DNS on that stream, so the connection must go.
    ("garbage", ["TD-RESPONSE-MALFORMED", "TD-QUERY-TIMEOUT"], True),
    # No answer: the stream itself is still in step.
    ("silence", ["TD-QUERY-TIMEOUT"], False),
]


@pytest.mark.parametrize("fault,codes,new_connection", STREAM_FAULTS, ids=[f[0] for f in STREAM_FAULTS])
def test_bad_stream_answer_fails_only_its_query(daemon, upstream, fault, codes, new_connection):
    r, elapsed, seen = ask(daemon, f"q.{fault}.tcpfault")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert elapsed < GENEROUS_S
    assert seen and seen[0] in codes, seen
    # The next query to the same upstream succeeds; after a broken stream,
    # over a connection that is not the one the bad answer came on.
    r, elapsed, _ = ask(daemon, "next.plain.tcpfault")
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.1"], dns.rcode.to_text(r.rcode())
    assert elapsed < GENEROUS_S
    if new_connection:
        bad = set(upstream.connections_of(f"q.{fault}.tcpfault."))
        assert bad and not bad & set(upstream.connections_of("next.plain.tcpfault.")), (
            bad, upstream.connections_of("next.plain.tcpfault."))
    r, _, _ = ask(daemon, "again.plain.tcpfault")
    assert r.rcode() == dns.rcode.NOERROR
    serves_on(daemon)
