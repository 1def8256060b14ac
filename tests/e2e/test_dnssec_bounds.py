"""The validator's own bounds and the answer's shape, through the real
tarndnsd on the signed hierarchy: a KeyTrap zone (many keys of one tag,
many signatures naming it) costs a bounded amount of CPU while other names,
over UDP and TCP, are answered meanwhile; NSEC3 chains at and around the
iteration bounds answer long names as they should; the expansion of a
farther wildcard is bogus; a CNAME chain whose answer section comes
reversed still validates; a signed record whose TTL the upstream inflated
is handed out with its signature's original TTL."""

import os
import threading

import dns.message
import dns.name
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from signed_hierarchy import HOSTILE_CASES, LOCALHOST, NSEC3_ITERATIONS, TamperingProxy
from test_dnssec import ask, validating_config

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """User plus system CPU time of a process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


@pytest.fixture(scope="module")
def daemon(signed_hierarchy, daemon_factory):
    return daemon_factory(validating_config(signed_hierarchy.resolver_port),
                          env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_ds)}, name="bounds")


@pytest.mark.parametrize("name,rtype,outcome,rcode,addrs", HOSTILE_CASES,
                         ids=[f"{c[0]}{c[1]}-{c[2]}" for c in HOSTILE_CASES])
def test_referee_agrees_on_the_hostile_zones(signed_hierarchy, name, rtype, outcome, rcode, addrs):
    assert signed_hierarchy.referee_verdict(name, rtype) == (outcome, rcode)


def test_keytrap_ends_in_servfail_within_a_cpu_bound_while_others_are_answered(daemon):
    attacks = 5
    before = cpu_seconds(daemon.proc.pid)
    outcomes = []

    def attack():
        for _ in range(attacks):
            outcomes.append(dns.rcode.to_text(ask(daemon, "www.keytrap.tarn.").rcode()))

    attacker = threading.Thread(target=attack)
    attacker.start()
    # Meanwhile: fresh names (no cache hits), proven by NSEC, over both transports.
    answered = 0
    i = 0
    while attacker.is_alive() or i < 6:
        r = ask(daemon, f"nx{i}.secure.tarn.", tcp=bool(i % 2))
        assert dns.rcode.to_text(r.rcode()) == "NXDOMAIN"
        answered += 1
        i += 1
    attacker.join()
    spent = cpu_seconds(daemon.proc.pid) - before
    assert outcomes == ["SERVFAIL"] * attacks
    assert answered >= 6
    # Generous: the bounds keep one attack query far below this.
    assert spent / attacks < 1.0, f"{spent:.2f} CPU-seconds for {attacks} attack queries"
    print(f"keytrap: {spent / attacks * 1000:.1f} ms of CPU per attack query")
    # And the daemon still answers secure names.
    r = ask(daemon, "www.secure.tarn.", tcp=True)
    assert [rd.address for rrset in r.answer for rd in rrset] == ["192.0.2.10"]


@pytest.mark.parametrize("iterations", NSEC3_ITERATIONS)
def test_nsec3_iteration_bounds_with_the_longest_names(daemon, iterations):
    """Up to 50 iterations the proof is checked; up to 150 the answer passes
    as insecure without a hash spent; above that the denial is bogus. A
    positive answer needs no NSEC3 and passes at any count."""
    long_name = "a." * 120 + f"it{iterations}.tarn."
    r = ask(daemon, long_name, tcp=True)
    assert dns.rcode.to_text(r.rcode()) == ("SERVFAIL" if iterations > 150 else "NXDOMAIN")
    www = ask(daemon, f"www.it{iterations}.tarn.")
    assert dns.rcode.to_text(www.rcode()) == "NOERROR" and www.answer


def test_an_expansion_of_a_farther_wildcard_is_bogus(signed_hierarchy, daemon_factory):
    # The far wildcard's signed expansion, handed out for a name under sub.wc,
    # with the real proof (whose NSEC shows that sub.wc.tarn. exists).
    q = dns.message.make_query("x.wc.tarn.", "A", want_dnssec=True)
    far = dns.query.udp(q, LOCALHOST, port=signed_hierarchy.resolver_port, timeout=5)
    target = dns.name.from_text("a.sub.wc.tarn.")

    def tamper(msg: dns.message.Message):
        if msg.question and msg.question[0].name == target:
            msg.answer = [dns.rrset.from_rdata_list(target, rrset.ttl, list(rrset)) for rrset in far.answer]

    proxy = TamperingProxy(signed_hierarchy.resolver_port, tamper).start()
    try:
        d = daemon_factory(validating_config(proxy.port),
                           env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_ds)}, name="far-wildcard")
        assert dns.rcode.to_text(ask(d, "x.wc.tarn.").rcode()) == "NOERROR"
        assert dns.rcode.to_text(ask(d, "b.sub.wc.tarn.").rcode()) == "NOERROR"
        r = ask(d, "a.sub.wc.tarn.")
        assert dns.rcode.to_text(r.rcode()) == "SERVFAIL" and not r.answer
        d.kill()
    finally:
        proxy.stop()


@pytest.fixture(scope="module")
def tampered(signed_hierarchy, daemon_factory):
    """A validating tarndnsd behind a proxy that reverses the answer section
    of inner.secure.tarn. and inflates the TTL of www.secure.tarn.'s A set."""

    def tamper(msg: dns.message.Message):
        if not msg.question:
            return
        name = msg.question[0].name.to_text()
        if name == "inner.secure.tarn.":
            msg.answer.reverse()
        if name == "www.secure.tarn." and msg.question[0].rdtype == dns.rdatatype.A:
            for rrset in msg.answer:
                if rrset.rdtype == dns.rdatatype.A:
                    rrset.ttl = 2**31 - 1

    proxy = TamperingProxy(signed_hierarchy.resolver_port, tamper).start()
    d = daemon_factory(validating_config(proxy.port), env={"TARNDNS_TRUST_ANCHOR": str(signed_hierarchy.anchor_ds)},
                       name="tampered")
    yield d
    d.kill()
    proxy.stop()


@pytest.mark.parametrize("tcp", [False, True])
def test_a_reversed_cname_chain_validates_and_comes_out_in_chain_order(tampered, tcp):
    r = ask(tampered, "inner.secure.tarn.", tcp=tcp)
    assert dns.rcode.to_text(r.rcode()) == "NOERROR"
    assert [(rrset.name.to_text(), dns.rdatatype.to_text(rrset.rdtype)) for rrset in r.answer] == [
        ("inner.secure.tarn.", "CNAME"), ("www.secure.tarn.", "A")]


def test_an_inflated_ttl_is_cut_to_the_signatures_original_ttl(tampered):
    for _ in range(2):  # the miss, then the cache hit
        r = ask(tampered, "www.secure.tarn.")
        assert dns.rcode.to_text(r.rcode()) == "NOERROR"
        a = [rrset for rrset in r.answer if rrset.rdtype == dns.rdatatype.A]
        assert a and a[0].ttl <= 300, a
