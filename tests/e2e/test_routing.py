"""Split routing, failover from an unhealthy default group, and upstream
failures answered SERVFAIL."""

import socket

import dns.rcode
import pytest

from tarnlib import LOCALHOST, addresses, base_config, free_port, plain_upstream, wait_until


@pytest.fixture(scope="module")
def silent_upstream():
    """A UDP socket and a TCP listener that take queries and never answer."""
    port = free_port()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((LOCALHOST, port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((LOCALHOST, port))
    tcp.listen(64)
    yield port
    udp.close()
    tcp.close()


def test_split_routes_to_second_group_and_internal_skips_rebinding(knot, knot2, daemon_factory):
    doc = base_config(
        [plain_upstream("knot", knot.port), plain_upstream("corp", knot2.port, group="corp")],
        routing={"split": [{"suffix": "corp.test", "group": "corp", "internal": True},
                           {"suffix": "ext.corp.test", "group": "corp", "internal": False}]},
        policy={"rebinding": "block_all"},
    )
    d = daemon_factory(doc, name="split")
    # The default group's zone has no corp.test; the second one answers with a private address.
    r = d.query("app.corp.test", "A")
    assert addresses(r) == ["10.1.2.3"]
    # Outside the split, the default group answers.
    assert addresses(d.query("www.test", "A")) == ["192.0.2.10"]
    status = d.status()
    assert status["policy"]["split_rules"] == 2
    assert status["metrics"]["forwarded"] == 2 and status["metrics"]["failovers"] == 0


def test_split_rule_not_internal_gets_rebinding_check(knot, knot2, daemon_factory):
    doc = base_config(
        [plain_upstream("knot", knot.port), plain_upstream("corp", knot2.port, group="corp")],
        routing={"split": [{"suffix": "corp.test", "group": "corp", "internal": False}]},
        policy={"rebinding": "block_all"},
    )
    d = daemon_factory(doc, name="split-external")
    assert d.query("app.corp.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert d.status()["metrics"]["rebind_blocked"] == 1


def wait_unhealthy(d, group):
    def unhealthy():
        h = d.status()["health"].get(group, {})
        return h.get("ever_probed") and not h.get("healthy")
    wait_until(unhealthy, 20, f"group {group} to turn unhealthy", interval=0.1)


def test_failover_from_unhealthy_default_to_fallback(knot2, silent_upstream, daemon_factory):
    doc = base_config(
        [plain_upstream("dead", silent_upstream), plain_upstream("backup", knot2.port, group="backup")],
        failure={"fallback_group": "backup"},
        health={"timeout_ms": 300},
        limits={"query_timeout_ms": 500},
    )
    d = daemon_factory(doc, name="failover")
    wait_unhealthy(d, "default")
    r = d.query("www.test", "A")
    assert addresses(r) == ["192.0.2.20"]  # the fallback's copy of the zone
    m = d.status()["metrics"]
    assert m["failovers"] == 1 and m["forwarded"] == 1
    kinds = [rec["kind"] for rec in d.audit_records()]
    assert "upstream_unhealthy" in kinds and "failover_activated" not in kinds


def test_no_failover_without_healthy_fallback(silent_upstream, daemon_factory):
    doc = base_config(
        [plain_upstream("dead", silent_upstream)],
        health={"timeout_ms": 300},
        limits={"query_timeout_ms": 400},
    )
    d = daemon_factory(doc, name="timeout")
    wait_unhealthy(d, "default")
    r = d.query("www.test", "A")
    assert r.rcode() == dns.rcode.SERVFAIL
    m = d.status()["metrics"]
    assert m["failovers"] == 0 and m["forwarded"] == 1 and m["servfail"] == 1
    assert m["upstream_timeouts"] == 1 and m["upstream_errors"] == 0
    warn = d.log_lines("upstream resolution failed; SERVFAIL")
    assert warn and 'code="TD-QUERY-TIMEOUT"' in warn[-1]
    assert "www.test" not in d.stdout()


def test_refusing_upstream_is_an_upstream_error(knot, daemon_factory):
    # knot refuses names outside its zones: the answer is SERVFAIL, counted as an error.
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name="refused")
    r = d.query("www.example.org", "A")
    assert r.rcode() == dns.rcode.SERVFAIL
    m = d.status()["metrics"]
    assert m["upstream_errors"] + m["upstream_timeouts"] == 1 and m["servfail"] == 1
