"""Policy end to end: local zones, block responses, the allow list, CNAME
cloaking and DNS rebinding, against a knotd upstream."""

import dns.flags
import dns.rcode
import dns.rdatatype
import pytest

from tarnlib import addresses, answer_count, base_config, plain_upstream

LOCAL_ZONES = [
    {"name": "lan", "record": [
        {"name": "host", "rtype": "A", "value": "10.0.0.2"},
        {"name": "host", "rtype": "TXT", "value": "hello"},
        {"name": "alias", "rtype": "CNAME", "value": "host.lan"},
    ]},
    # Not authoritative: only its records are answered, other names go upstream.
    {"name": "test", "authoritative": False, "record": [
        {"name": "local-only", "rtype": "A", "value": "192.0.2.99"},
    ]},
]

POLICY = {"block_domains": ["ads.test", "*.wild.test"], "allow_domains": ["ok.ads.test"]}


def policy_config(knot, **sections):
    merged = {"policy": POLICY, "local_zone": LOCAL_ZONES}
    for key, value in sections.items():
        merged[key] = {**merged.get(key, {}), **value} if isinstance(value, dict) else value
    return base_config([plain_upstream("knot", knot.port)], **merged)


@pytest.fixture(scope="module")
def daemon(knot, daemon_factory):
    return daemon_factory(policy_config(knot))


def test_forwarded_answer(daemon):
    r = daemon.query("www.test", "A")
    assert r.rcode() == dns.rcode.NOERROR
    assert addresses(r) == ["192.0.2.10"]
    assert not r.flags & dns.flags.AA
    assert r.flags & dns.flags.RA


def test_mixed_case_name_is_forwarded_and_answered(daemon):
    r = daemon.query("WwW.TeSt", "A")
    assert addresses(r) == ["192.0.2.10"]
    assert r.question[0].name.to_text() == "WwW.TeSt."


def test_local_zone_records_nodata_and_nxdomain_are_authoritative(daemon):
    r = daemon.query("host.lan", "A")
    assert r.flags & dns.flags.AA and addresses(r) == ["10.0.0.2"]
    r = daemon.query("host.lan", "AAAA")  # exists, no AAAA
    assert r.rcode() == dns.rcode.NOERROR and r.flags & dns.flags.AA and answer_count(r) == 0
    r = daemon.query("alias.lan", "A")  # CNAME, not followed
    assert [rr.rdtype for rr in r.answer] == [dns.rdatatype.CNAME]
    r = daemon.query("nothing.lan", "A")
    assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AA
    r = daemon.query("lan", "A")  # the zone apex has no records: NXDOMAIN in an authoritative zone
    assert r.rcode() == dns.rcode.NXDOMAIN


def test_non_authoritative_zone_supplies_only_its_records(daemon):
    r = daemon.query("local-only.test", "A")
    assert addresses(r) == ["192.0.2.99"] and r.flags & dns.flags.AA
    r = daemon.query("www.test", "A")  # inside that zone, but answered upstream
    assert addresses(r) == ["192.0.2.10"] and not r.flags & dns.flags.AA


def test_block_suffix_wildcard_and_allow_override(daemon):
    assert daemon.query("ads.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert daemon.query("deep.tracker.ads.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert daemon.query("x.wild.test", "A").rcode() == dns.rcode.NXDOMAIN
    # A wildcard covers only names strictly below: wild.test itself goes upstream (NXDOMAIN from knot).
    r = daemon.query("ok.ads.test", "A")
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.67"]


def test_cname_cloaking_blocks_cname_and_https_targets(daemon):
    r = daemon.query("cloak.test", "A")
    assert r.rcode() == dns.rcode.NXDOMAIN and answer_count(r) == 0
    r = daemon.query("svc.test", "HTTPS")
    assert r.rcode() == dns.rcode.NXDOMAIN


def test_rebinding_block_obvious(daemon):
    # Loopback and metadata block, private passes under the default mode.
    assert daemon.query("rebind.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert daemon.query("meta.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert addresses(daemon.query("private.test", "A")) == ["10.0.0.5"]


def test_upstream_nxdomain_and_nodata(daemon):
    r = daemon.query("absent.test", "A")
    assert r.rcode() == dns.rcode.NXDOMAIN and not r.flags & dns.flags.AA
    r = daemon.query("txtonly.test", "AAAA")
    assert r.rcode() == dns.rcode.NOERROR and answer_count(r) == 0


def test_no_query_names_in_logs_without_debugging(daemon):
    daemon.query("cloak.test", "A")
    out = daemon.stdout()
    for name in ("cloak.test", "www.test", "host.lan", "ads.test"):
        assert name not in out


@pytest.mark.parametrize("how", ["nxdomain", "refused", "empty", "zero_ip"])
def test_every_block_response(knot, daemon_factory, how):
    d = daemon_factory(policy_config(knot, policy={"block_response": how}), name=f"block-{how}")
    a = d.query("Tracker.Ads.Test", "A")
    aaaa = d.query("tracker.ads.test", "AAAA")
    mx = d.query("tracker.ads.test", "MX")
    cloaked = d.query("cloak.test", "A")
    rebind = d.query("rebind.test", "A")
    expected_rcode = {"nxdomain": dns.rcode.NXDOMAIN, "refused": dns.rcode.REFUSED}.get(how, dns.rcode.NOERROR)
    for r in (a, aaaa, mx, cloaked):
        assert r.rcode() == expected_rcode
        assert not r.flags & dns.flags.AA
    if how == "zero_ip":
        assert addresses(a) == ["0.0.0.0"] and a.answer[0].ttl == 60
        assert a.answer[0].name.to_text() == "Tracker.Ads.Test."  # the case as asked
        assert addresses(aaaa) == ["::"]
        assert answer_count(mx) == 0
        assert addresses(cloaked) == ["0.0.0.0"]
        # A rebinding block never hands out an address.
        assert rebind.rcode() == dns.rcode.NXDOMAIN
    else:
        for r in (a, aaaa, mx):
            assert answer_count(r) == 0
        assert rebind.rcode() == expected_rcode
    metrics = d.status()["metrics"]
    assert metrics["blocked"] == 5
    assert metrics["cname_blocked"] == 1 and metrics["rebind_blocked"] == 1
    assert metrics["nxdomain"] == {"nxdomain": 5, "refused": 0, "empty": 0, "zero_ip": 1}[how]
    assert metrics["refused"] == (5 if how == "refused" else 0)


def test_rebinding_warn_mode_passes_and_logs_class(knot, daemon_factory):
    d = daemon_factory(policy_config(knot, policy={"rebinding": "warn"}), name="warn")
    r = d.query("rebind.test", "A")
    assert addresses(r) == ["127.0.0.1"]
    r = d.query("private.test", "A")
    assert addresses(r) == ["10.0.0.5"]
    warnings = d.log_lines("rebinding warning")
    assert len(warnings) == 2
    assert 'class="loopback"' in warnings[0] and 'class="private"' in warnings[1]
    assert all("rebind.test" not in w and "private.test" not in w for w in warnings)
    assert d.status()["metrics"]["rebind_blocked"] == 0


def test_rebinding_block_all_and_allow_suffixes(knot, daemon_factory):
    d = daemon_factory(policy_config(knot, policy={"rebinding": "block_all",
                                                   "rebinding_allow_suffixes": ["private.test"]}),
                       name="block-all")
    assert d.query("mixed.test", "A").rcode() == dns.rcode.NXDOMAIN  # 10.0.0.6 after a public address
    assert addresses(d.query("private.test", "A")) == ["10.0.0.5"]   # allow-listed name
    assert addresses(d.query("www.test", "A")) == ["192.0.2.10"]


def test_cname_cloaking_off_passes_cloaked_answers(knot, daemon_factory):
    d = daemon_factory(policy_config(knot, policy={"cname_cloaking": False}), name="nocloak")
    r = d.query("cloak.test", "A")
    assert r.rcode() == dns.rcode.NOERROR and "192.0.2.66" in addresses(r)


def test_query_debugging_logs_names(knot, daemon_factory):
    d = daemon_factory(policy_config(knot, logging={"debug_queries": True}), name="debug")
    d.query("www.test", "AAAA")
    assert any("query name=www.test rtype=AAAA" in line for line in d.log_lines("tarndns::query_debug"))
    assert d.status()["privacy"]["query_logging"] == "DEBUG OPT-IN ACTIVE"
    kinds = [r["kind"] for r in d.audit_records()]
    assert "query_debug_enabled" in kinds
