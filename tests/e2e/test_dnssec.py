"""DNSSEC validation through the real tarndnsd, against the offline signed
hierarchy of signed_hierarchy.py (whose outcomes a validating unbound
confirms in test_signed_hierarchy.py): secure and insecure answers pass,
bogus ones become SERVFAIL with code TD-DNSSEC-BOGUS, clients never see AD
or DNSSEC records they did not ask for, and the trust anchor is read, and
only read, when the mode is on."""

import os

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from signed_hierarchy import BOGUS, CASES, StrippingProxy, TamperingProxy, drop_last_denial
from tarnlib import (START_TIMEOUT, Daemon, addresses, base_config, plain_upstream, run_cli, to_toml,
                     wait_until)

BOGUS_LINE = "upstream resolution failed; SERVFAIL"
BOGUS_CODE = 'code="TD-DNSSEC-BOGUS"'
REJECTED = "configuration rejected [TD-CONFIG-INVALID]: configuration invalid"
STARTUP_FAILED = 'startup failed code="TD-CONFIG-INVALID"'
WARNING_OPENING = "dnssec.mode = validate_when_present is EXPERIMENTAL"
DNSSEC_TYPES = {dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3, dns.rdatatype.DNSKEY,
                dns.rdatatype.DS, dns.rdatatype.NSEC3PARAM}


def validating_config(upstream_port: int, mode: str = "validate_when_present") -> dict:
    return base_config([plain_upstream("unbound", upstream_port)],
                       dnssec={"mode": mode},
                       # The prober asks a secure name, so the group stays healthy.
                       health={"probe_domain": "www.secure.tarn"},
                       limits={"query_timeout_ms": 3000})


def ask(d: Daemon, name: str, rtype: str = "A", cd: bool = False, tcp: bool = False) -> dns.message.Message:
    """Queries with EDNS and DO, as a validating client would."""
    q = dns.message.make_query(name, rtype, want_dnssec=True)
    if cd:
        q.flags |= dns.flags.CD
    return d.send(q, tcp=tcp)


def assert_clean(r: dns.message.Message, asked: str = "A"):
    """What every answer to a client looks like: AD and DO clear, no
    DNSSEC records the client did not ask for by type, nothing in authority."""
    assert not r.flags & dns.flags.AD
    assert r.edns == 0 and not r.ednsflags & dns.flags.DO
    asked_type = dns.rdatatype.from_text(asked)
    stray = [rrset for rrset in r.answer if rrset.rdtype in DNSSEC_TYPES and rrset.rdtype != asked_type]
    assert not stray, stray
    assert not r.authority


def expect_bogus(d: Daemon, send):
    """Sends with `send()`; the reply must be SERVFAIL and the daemon must log
    one more WARN line with the DNSSEC code (and without the name)."""
    before = len(d.log_lines(BOGUS_LINE))
    r = send()
    assert dns.rcode.to_text(r.rcode()) == "SERVFAIL"
    assert not r.answer
    lines = wait_until(lambda: d.log_lines(BOGUS_LINE)[before:], START_TIMEOUT, "the SERVFAIL line")
    assert BOGUS_CODE in lines[0] and " WARN " in lines[0], lines[0]
    return r, lines[0]


@pytest.fixture(scope="module", params=["ds", "dnskey"])
def daemon(request, signed_hierarchy, daemon_factory):
    """A validating tarndnsd behind the non-validating unbound, once with the
    anchor in DS form and once in DNSKEY form."""
    anchor = signed_hierarchy.anchor_ds if request.param == "ds" else signed_hierarchy.anchor_dnskey
    return daemon_factory(validating_config(signed_hierarchy.resolver_port),
                          env={"TARNDNS_TRUST_ANCHOR": str(anchor)}, name=f"validating-{request.param}")


# --------------------------------------------------------------------------
# outcomes


@pytest.mark.parametrize("name,rtype,outcome,rcode,addrs", CASES,
                         ids=[f"{c[0]}{c[1]}-{c[2]}" for c in CASES])
def test_each_outcome_reaches_the_client(daemon, name, rtype, outcome, rcode, addrs):
    if outcome == BOGUS:
        # Twice: a bogus answer never enters the answer cache.
        for _ in range(2):
            r, line = expect_bogus(daemon, lambda: ask(daemon, name, rtype))
            assert name.rstrip(".") not in line
            assert_clean(r)
        return
    for tcp in (False, True):  # the second answer may come from the cache
        r = ask(daemon, name, rtype, tcp=tcp)
        assert dns.rcode.to_text(r.rcode()) == rcode
        assert sorted(addresses(r)) == sorted(addrs)
        assert_clean(r, rtype)


def test_cname_from_signed_into_unsigned_keeps_the_chain(daemon):
    r = ask(daemon, "alias.secure.tarn.")
    assert [(str(rrset.name), dns.rdatatype.to_text(rrset.rdtype)) for rrset in r.answer] == [
        ("alias.secure.tarn.", "CNAME"), ("www.plain.tarn.", "A")]
    assert_clean(r)


@pytest.mark.parametrize("name,rtype,count", [
    ("tarn.", "DNSKEY", 2),         # KSK and ZSK
    ("secure.tarn.", "DS", 1),      # from the parent, NSEC3-signed
    ("tarn.", "NSEC3PARAM", 1),
])
def test_dnssec_records_asked_by_type_are_answered_without_signatures(daemon, name, rtype, count):
    r = ask(daemon, name, rtype)
    assert r.rcode() == dns.rcode.NOERROR
    assert [dns.rdatatype.to_text(rrset.rdtype) for rrset in r.answer] == [rtype]
    assert len(r.answer[0]) == count
    assert_clean(r, rtype)


@pytest.mark.parametrize("name,bogus", [("www.secure.tarn.", False), ("www.plain.tarn.", False),
                                        ("www.badsig.tarn.", True), ("www.expired.tarn.", True)])
def test_client_cd_is_echoed_but_never_turns_validation_off(daemon, name, bogus):
    if bogus:
        r, _ = expect_bogus(daemon, lambda: ask(daemon, name, cd=True))
    else:
        r = ask(daemon, name, cd=True)
        assert r.rcode() == dns.rcode.NOERROR and addresses(r)
    assert r.flags & dns.flags.CD
    assert_clean(r)


def test_ad_asked_by_the_client_is_not_set(daemon):
    q = dns.message.make_query("www.secure.tarn.", "A", want_dnssec=True)
    q.flags |= dns.flags.AD
    r = daemon.send(q)
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.10"]
    assert_clean(r)


def test_plain_query_without_edns_is_answered_too(daemon):
    r = daemon.query("www.secure.tarn", "A")
    assert r.rcode() == dns.rcode.NOERROR and addresses(r) == ["192.0.2.10"]
    assert r.edns == -1 and not r.flags & dns.flags.AD
    expect_bogus(daemon, lambda: daemon.query("www.nokey.tarn", "A"))


def test_bogus_answers_count_as_upstream_errors(daemon):
    before = daemon.status()["metrics"]
    expect_bogus(daemon, lambda: ask(daemon, "www.stripped.tarn."))
    after = daemon.status()["metrics"]
    assert after["servfail"] == before["servfail"] + 1
    assert after["upstream_errors"] == before["upstream_errors"] + 1
    assert after["upstream_timeouts"] == before["upstream_timeouts"]


# --------------------------------------------------------------------------
# an upstream that strips signatures (and claims AD)


@pytest.fixture(scope="module", params=["keys-intact", "everything"])
def stripping_daemon(request, signed_hierarchy, daemon_factory):
    """Behind an upstream that strips signatures and denial records and sets
    AD: from everything but DNSKEY answers (the chain of trust holds, the data
    loses its proof), or from everything (the root's keys fail already)."""
    spare = ("DNSKEY",) if request.param == "keys-intact" else ()
    proxy = StrippingProxy(signed_hierarchy.resolver_port, claim_ad=True, spare=spare).start()
    d = daemon_factory(validating_config(proxy.port), env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_ds)},
                       name=f"stripped-{request.param}")
    yield d
    d.kill()
    proxy.stop()


@pytest.mark.parametrize("name,rtype", [
    ("www.secure.tarn.", "A"),        # positive answer without its RRSIG
    ("nx.secure.tarn.", "A"),         # NXDOMAIN without NSEC
    ("txtonly.secure.tarn.", "A"),    # NODATA without NSEC
    ("nx.tarn.", "A"),                # NXDOMAIN without NSEC3
    ("host.tarn.", "AAAA"),           # NODATA without NSEC3
    ("a.wild.secure.tarn.", "A"),     # wildcard expansion without its proof
    ("www.plain.tarn.", "A"),         # the missing DS is no longer proven absent
    ("www.plain.optout.", "A"),       # nor under an opt-out span
    ("alias.secure.tarn.", "A"),      # the CNAME into the unsigned zone loses its RRSIG
    ("secure.tarn.", "DS"),           # a DS set without its RRSIG
])
def test_stripped_signatures_are_bogus_even_with_upstream_ad(stripping_daemon, name, rtype):
    r, _ = expect_bogus(stripping_daemon, lambda: ask(stripping_daemon, name, rtype))
    assert_clean(r)


@pytest.fixture(scope="module")
def half_proof_daemon(signed_hierarchy, daemon_factory):
    """Behind an upstream that drops the last NSEC or NSEC3 record (with its
    signature) of every answer's authority section."""
    proxy = TamperingProxy(signed_hierarchy.resolver_port, drop_last_denial).start()
    d = daemon_factory(validating_config(proxy.port), env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_ds)},
                       name="half-proof")
    yield d
    d.kill()
    proxy.stop()


@pytest.mark.parametrize("name,rtype", [
    ("nx.secure.tarn.", "A"),         # NSEC: name or wildcard denial missing
    ("nx.tarn.", "A"),                # NSEC3: one of the closest-encloser proof's parts missing
    ("a.wild.secure.tarn.", "A"),     # NSEC wildcard expansion without its no-exact-match proof
    ("b.wild.tarn.", "A"),            # NSEC3 wildcard expansion without the next closer cover
    ("wild.secure.tarn.", "A"),       # empty non-terminal without its NSEC
    ("www.plain.tarn.", "A"),         # the DS of the unsigned child no longer proven absent
    ("www.plain.optout.", "A"),       # nor its opt-out span
])
def test_incomplete_denial_proofs_are_bogus(half_proof_daemon, name, rtype):
    r, _ = expect_bogus(half_proof_daemon, lambda: ask(half_proof_daemon, name, rtype))
    assert_clean(r)


# --------------------------------------------------------------------------
# the trust anchor


def test_an_anchor_the_root_does_not_match_makes_everything_bogus(signed_hierarchy, daemon_factory):
    d = daemon_factory(validating_config(signed_hierarchy.resolver_port),
                       env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_wrong)}, name="wrong-anchor")
    for name in ("www.secure.tarn.", "www.plain.tarn.", "nosuchtld."):
        expect_bogus(d, lambda: ask(d, name))


def test_default_anchor_is_the_system_root_key(signed_hierarchy, daemon_factory, tmp_path):
    """Without TARNDNS_TRUST_ANCHOR the daemon reads /usr/share/dns/root.key:
    the real root's key, which the fake root's signatures do not match."""
    doc = validating_config(signed_hierarchy.resolver_port)
    path = tmp_path / "tarndnsd.toml"
    path.write_text(to_toml(doc))
    r = run_cli("check", "-c", str(path))
    assert r.returncode == 0, r.stderr
    assert WARNING_OPENING in r.stdout  # check shows the build-up's warning too
    d = daemon_factory(doc, name="system-anchor")
    expect_bogus(d, lambda: ask(d, "www.secure.tarn."))


def _bad_anchor(tmp_path, kind):
    if kind == "missing":
        return tmp_path / "absent.key"
    if kind == "directory":  # opens, but every read fails
        directory = tmp_path / "anchor-dir"
        directory.mkdir()
        return directory
    path = tmp_path / f"{kind}.key"
    if kind == "empty":
        path.write_text("")
    elif kind == "comments-only":
        path.write_text("; no records here\n\n")
    elif kind == "no-root-record":
        path.write_text("tarn. 3600 IN DS 1 13 2 " + "ab" * 32 + "\n")
    elif kind == "forbidden":
        if os.geteuid() == 0:
            pytest.skip("root reads files whatever their mode")
        path.write_text(". IN DS 20326 8 2 " + "ab" * 32 + "\n")
        path.chmod(0)
    return path


@pytest.mark.parametrize("kind", ["missing", "directory", "forbidden", "empty", "comments-only",
                                  "no-root-record"])
def test_bad_anchor_fails_check_and_run(signed_hierarchy, tmp_path, kind):
    anchor = _bad_anchor(tmp_path, kind)
    doc = validating_config(signed_hierarchy.resolver_port)
    env = {"TARNDNS_TRUST_ANCHOR": str(anchor)}
    path = tmp_path / "tarndnsd.toml"
    path.write_text(to_toml(doc))

    r = run_cli("check", "-c", str(path), env=env, timeout=30)
    assert r.returncode == 2, r
    lines = r.stderr.splitlines()
    assert lines[0] == REJECTED
    assert any(line.startswith("  - ") and str(anchor) in line for line in lines[1:]), r.stderr

    d = Daemon(tmp_path / "run", doc, env=env)
    d.start(wait=False)
    try:
        assert d.wait_exit() == 2
    finally:
        d.kill()
    assert STARTUP_FAILED in d.stdout()
    assert "TarnDNS listening" not in d.stdout()


def test_disabled_mode_never_reads_the_anchor(signed_hierarchy, daemon_factory, tmp_path):
    doc = validating_config(signed_hierarchy.resolver_port, mode="disabled")
    env = {"TARNDNS_TRUST_ANCHOR": str(tmp_path / "absent.key")}
    path = tmp_path / "tarndnsd.toml"
    path.write_text(to_toml(doc))
    r = run_cli("check", "-c", str(path), env=env)
    assert r.returncode == 0, r.stderr
    assert WARNING_OPENING not in r.stdout

    d = daemon_factory(doc, env=env, name="disabled")
    # Nothing is validated: even the corrupted signature's answer passes.
    for name, address in (("www.secure.tarn.", "192.0.2.10"), ("www.badsig.tarn.", "192.0.2.31")):
        r = ask(d, name)
        assert r.rcode() == dns.rcode.NOERROR and addresses(r) == [address]
        assert_clean(r)
    assert [rec["kind"] for rec in d.audit_records()].count("dnssec_disabled") == 1


# --------------------------------------------------------------------------
# the start-up warning


def test_no_query_name_reaches_the_log(daemon):
    """Validation failures name their reason inside the error value only; at
    the default level the log shows the code, never a name or a zone."""
    for name in ("www.badsig.tarn.", "www.nokey.tarn.", "tobad.secure.tarn.", "www.plain.tarn.",
                 "nx.secure.tarn."):
        ask(daemon, name)
    out = daemon.stdout()
    for label in ("badsig", "nokey", "tobad", "plain", "secure.tarn"):
        assert label not in out


def test_status_reports_the_mode(daemon):
    assert daemon.status()["resolvers"]["dnssec_mode"] == "ValidateWhenPresent"


def test_validating_start_warns_once_and_writes_no_disabled_record(daemon):
    lines = daemon.log_lines(WARNING_OPENING)
    assert len(lines) == 1
    line = lines[0]
    assert " WARN tarndns_daemon: " + WARNING_OPENING in line
    assert "docs/security/dnssec.md" in line
    assert "will fail as bogus" not in line
    assert "dnssec_disabled" not in [rec["kind"] for rec in daemon.audit_records()]
