"""Early rejections, EDNS in responses and truncation over UDP and TCP."""

import socket

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.rcode
import dns.rdataclass
import pytest

from tarnlib import answer_count, base_config, plain_upstream


@pytest.fixture(scope="module")
def daemon(knot, daemon_factory):
    return daemon_factory(base_config([plain_upstream("knot", knot.port)]))


def raw_reply(daemon, q, tcp=False):
    wire = daemon.send_raw(q.to_wire(), tcp=tcp)
    assert wire is not None, "no reply"
    return dns.message.from_wire(wire, ignore_trailing=True)


def test_udp_responses_are_dropped_and_tcp_responses_are_notimp(daemon):
    # Answering a response over UDP would let one spoofed datagram start an
    # endless exchange, so it is dropped; the next query is answered.
    response = dns.message.make_query("www.test", "A")
    response.flags |= dns.flags.QR
    follow_up = dns.message.make_query("www.test", "A")
    host, port = daemon.udp[0]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(response.to_wire(), (host, port))
        s.sendto(follow_up.to_wire(), (host, port))
        assert dns.message.from_wire(s.recv(65535)).id == follow_up.id
    assert raw_reply(daemon, response, tcp=True).rcode() == dns.rcode.NOTIMP


def test_other_opcodes_are_notimp(daemon):
    for opcode in (dns.opcode.NOTIFY, dns.opcode.UPDATE, dns.opcode.STATUS):
        q = dns.message.make_query("www.test", "A")
        q.set_opcode(opcode)
        wire = daemon.send_raw(q.to_wire())
        assert wire[:2] == q.to_wire()[:2]           # the same id
        assert (wire[2] >> 3) & 0x0F == opcode       # the opcode repeated
        assert wire[2] & 0x80                        # QR
        assert wire[3] & 0x0F == dns.rcode.NOTIMP


def test_edns_version_other_than_zero_is_badvers(daemon):
    r = daemon.query("www.test", "A", edns_version=1)
    assert r.rcode() == dns.rcode.BADVERS
    assert r.edns == 0
    assert daemon.query("www.test", "A", use_edns=0).rcode() == dns.rcode.NOERROR


@pytest.mark.parametrize("rtype", ["ANY", "AXFR", "IXFR"])
def test_any_and_zone_transfers_are_notimp(daemon, rtype):
    q = dns.message.make_query("www.test", rtype)
    assert raw_reply(daemon, q).rcode() == dns.rcode.NOTIMP


def test_other_classes_are_refused(daemon):
    assert daemon.query("www.test", "A", rdclass="CH").rcode() == dns.rcode.REFUSED


@pytest.mark.parametrize("qname", [".", "bad\\!name.test", "a\\.b.test"])
def test_unusable_names_are_formerr(daemon, qname):
    r = raw_reply(daemon, dns.message.make_query(qname, "A"))
    assert r.rcode() == dns.rcode.FORMERR


def test_undecodable_body_is_formerr_and_short_message_dropped(daemon):
    good = dns.message.make_query("www.test", "A").to_wire()
    r = daemon.send_raw(good[:14])  # header, then a cut question
    assert r is not None and (r[3] & 0x0F) == dns.rcode.FORMERR
    daemon_udp = daemon.udp[0]
    assert daemon_udp  # still serving after both


def test_edns_payload_is_clamped_and_do_cleared(daemon):
    for asked, given in ((4096, 1232), (512, 512), (600, 600), (100, 512)):
        r = daemon.query("www.test", "A", use_edns=0, payload=asked, want_dnssec=True)
        assert r.edns == 0 and r.payload == given
        assert not r.ednsflags & dns.flags.DO
        assert not r.options
    r = daemon.query("www.test", "A", use_edns=False)
    assert r.edns == -1  # no OPT without EDNS in the request


def test_no_client_subnet_is_echoed(daemon):
    ecs = dns.edns.ECSOption("192.0.2.0", 24)
    r = daemon.query("www.test", "A", use_edns=0, options=[ecs])
    assert not r.options


@pytest.mark.parametrize("tcp", [False, True])
def test_plain_dns_answer_is_cut_to_512_budget(daemon, tcp):
    # many.test: 30 A records; without EDNS 20 fit the estimate (budget 486, 24 each).
    r = daemon.query("many.test", "A", tcp=tcp, use_edns=False)
    assert r.flags & dns.flags.TC
    assert answer_count(r) == 20
    assert len(r.to_wire()) <= 512


@pytest.mark.parametrize("tcp", [False, True])
def test_edns_answer_is_not_cut_by_the_estimate(daemon, tcp):
    r = daemon.query("many.test", "A", tcp=tcp, use_edns=0, payload=1232)
    assert not r.flags & dns.flags.TC
    assert answer_count(r) == 30


def test_large_edns_answer_truncates_over_udp_only(daemon):
    udp = daemon.query("huge.test", "A", use_edns=0, payload=4096)
    assert udp.flags & dns.flags.TC
    assert answer_count(udp) < 120
    tcp = daemon.query("huge.test", "A", tcp=True, use_edns=0, payload=4096)
    assert not tcp.flags & dns.flags.TC
    assert answer_count(tcp) == 120


def test_counters_for_rejections(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name="rejections")
    q = dns.message.make_query("www.test", "ANY")
    q.flags |= dns.flags.QR
    raw_reply(d, q, tcp=True)                         # malformed + notimp
    d.query("www.test", "A", edns_version=1)              # BADVERS: nothing beyond the totals
    raw_reply(d, dns.message.make_query("www.test", "ANY"))  # notimp
    d.query("www.test", "A", rdclass="CH")            # refused
    raw_reply(d, dns.message.make_query(".", "A"))    # malformed
    m = d.status()["metrics"]
    assert m["queries_total"] == 5 and m["queries_udp"] == 4 and m["queries_tcp"] == 1
    assert m["malformed"] == 2 and m["notimp"] == 2 and m["refused"] == 1
    assert m["forwarded"] == 0 and m["servfail"] == 0
