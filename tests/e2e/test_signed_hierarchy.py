"""Self-checks of the signed test hierarchy: a validating unbound, which
shares no code with tarndnsd, agrees with the outcome each name is meant to
have, so the DNSSEC tests of the daemon rest on a fixture proven right on
its own. Also checks the two upstreams those tests put in front of it."""

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

from signed_hierarchy import (BOGUS, CASES, DENIAL_TYPES, LOCALHOST, STRIPPED_TYPES, StrippingProxy, TamperingProxy,
                              drop_last_denial)


@pytest.mark.parametrize("name,rtype,outcome,rcode,addrs", CASES,
                         ids=[f"{c[0]}{c[1]}-{c[2]}" for c in CASES])
def test_referee_agrees_with_intended_outcome(signed_hierarchy, name, rtype, outcome, rcode, addrs):
    assert signed_hierarchy.referee_verdict(name, rtype) == (outcome, rcode)


def _ask(port, name, rtype, cd=False):
    q = dns.message.make_query(name, rtype, want_dnssec=True)
    if cd:
        q.flags |= dns.flags.CD
    return dns.query.udp(q, LOCALHOST, port=port, timeout=5)


@pytest.mark.parametrize("name,rtype,outcome,rcode,addrs", CASES,
                         ids=[f"{c[0]}{c[1]}-{c[2]}" for c in CASES])
def test_resolver_passes_everything_unjudged(signed_hierarchy, name, rtype, outcome, rcode, addrs):
    """The forwarder's upstream never validates: bogus data comes through
    with its signatures, and it never sets AD."""
    r = _ask(signed_hierarchy.resolver_port, name, rtype)
    assert not r.flags & dns.flags.AD
    if outcome == BOGUS:
        assert dns.rcode.to_text(r.rcode()) == "NOERROR"
    else:
        assert dns.rcode.to_text(r.rcode()) == rcode
    got = sorted(rd.address for rrset in r.answer if rrset.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA)
                 for rd in rrset)
    if outcome != BOGUS:
        assert got == sorted(addrs)


def test_resolver_gives_signatures_and_denial_records_with_do(signed_hierarchy):
    r = _ask(signed_hierarchy.resolver_port, "www.secure.tarn.", "A")
    assert any(rrset.rdtype == dns.rdatatype.RRSIG for rrset in r.answer)
    nx = _ask(signed_hierarchy.resolver_port, "nx.tarn.", "A")
    assert any(rrset.rdtype == dns.rdatatype.NSEC3 for rrset in nx.authority)


@pytest.mark.parametrize("name", ["www.secure.tarn.", "nx.secure.tarn.", "nx.tarn.", "tarn."])
def test_stripping_proxy_removes_signatures_and_denial(signed_hierarchy, name):
    proxy = StrippingProxy(signed_hierarchy.resolver_port).start()
    try:
        for tcp in (False, True):
            q = dns.message.make_query(name, "DNSKEY" if name == "tarn." else "A", want_dnssec=True)
            send = dns.query.tcp if tcp else dns.query.udp
            r = send(q, LOCALHOST, port=proxy.port, timeout=5)
            records = [rrset for section in (r.answer, r.authority, r.additional) for rrset in section]
            assert records, "the proxy dropped everything"
            assert not [rrset for rrset in records if rrset.rdtype in STRIPPED_TYPES]
    finally:
        proxy.stop()


def test_stripping_proxy_spares_the_types_asked_for_and_can_claim_ad(signed_hierarchy):
    proxy = StrippingProxy(signed_hierarchy.resolver_port, claim_ad=True, spare=("DNSKEY",)).start()
    try:
        keys = _ask(proxy.port, "tarn.", "DNSKEY")
        assert {rrset.rdtype for rrset in keys.answer} == {dns.rdatatype.DNSKEY, dns.rdatatype.RRSIG}
        data = _ask(proxy.port, "www.secure.tarn.", "A")
        assert [rrset.rdtype for rrset in data.answer] == [dns.rdatatype.A]
        assert keys.flags & dns.flags.AD and data.flags & dns.flags.AD
    finally:
        proxy.stop()


@pytest.mark.parametrize("name,rtype,denials", [("nx.secure.tarn.", "A", 2), ("nx.tarn.", "A", 3),
                                                ("host.tarn.", "AAAA", 1)])
def test_half_proof_proxy_drops_exactly_one_denial_record_and_its_signature(signed_hierarchy, name, rtype,
                                                                            denials):
    def denial_owners(r):
        return sorted((str(rrset.name), rrset.rdtype) for rrset in r.authority if rrset.rdtype in DENIAL_TYPES)

    def signed_owners(r):
        return sorted((str(rrset.name), rrset.covers) for rrset in r.authority
                      if rrset.rdtype == dns.rdatatype.RRSIG and rrset.covers in DENIAL_TYPES)

    full = _ask(signed_hierarchy.resolver_port, name, rtype)
    assert len(denial_owners(full)) == denials and signed_owners(full) == denial_owners(full)
    proxy = TamperingProxy(signed_hierarchy.resolver_port, drop_last_denial).start()
    try:
        half = _ask(proxy.port, name, rtype)
    finally:
        proxy.stop()
    assert len(denial_owners(half)) == denials - 1
    assert set(denial_owners(half)) < set(denial_owners(full))
    assert signed_owners(half) == denial_owners(half)
    assert half.rcode() == full.rcode()
