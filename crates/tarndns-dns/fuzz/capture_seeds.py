#!/usr/bin/env python3
"""Writes the DNS seed corpora of the fuzz targets from real exchanges.

Usage: capture_seeds.py PORT  (a knotd serving a signed example.com on
127.0.0.1:PORT). Queries are built with dnspython; answers are kept exactly
as the server sent them.
"""
import os
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.rdatatype

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
PORT = int(sys.argv[1])

# name, type, EDNS, DO
ASKED = [
    ("example.com.", "A", True, False),
    ("www.example.com.", "AAAA", True, False),
    ("example.com.", "MX", True, False),
    ("example.com.", "TXT", True, True),
    ("nx.example.com.", "A", True, True),
    ("example.com.", "NS", False, False),
    ("_sip._tcp.example.com.", "SRV", True, False),
    ("example.com.", "HTTPS", True, True),
    ("example.com.", "SOA", True, True),
    ("example.com.", "DNSKEY", True, True),
    ("svc.example.com.", "SVCB", True, False),
    ("cloak.example.com.", "A", True, False),
    ("rebind.example.com.", "A", False, False),
    ("nodata.example.com.", "AAAA", True, True),
]
# Where each question sits in the upstream-answer target's table.
RESOLVER_INDEX = {("example.com.", "A"): 0, ("www.example.com.", "AAAA"): 1, ("example.com.", "MX"): 2,
                  ("example.com.", "TXT"): 3, ("nx.example.com.", "A"): 4, ("example.com.", "NS"): 5,
                  ("_sip._tcp.example.com.", "SRV"): 6, ("example.com.", "HTTPS"): 7}


def ask(wire):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(wire, ("127.0.0.1", PORT))
        return s.recv(65535)


def write(folder, name, data):
    path = os.path.join(ROOT, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def frame(data):
    return struct.pack(">H", len(data)) + data


dns_dir = "crates/tarndns-dns/fuzz/corpus/message"
request_dir = "crates/tarndns-server/fuzz/corpus/request"
answer_dir = "crates/tarndns-resolver/fuzz/corpus/upstream_answer"
policy_dir = "crates/tarndns-policy/fuzz/corpus/post_resolve"

tcp_stream = b""
kept_queries = {0, 5, 13}  # the other queries reach the message target through the request corpus
for i, (name, rtype, edns, do) in enumerate(ASKED):
    q = dns.message.make_query(name, rtype, use_edns=0 if edns else None, want_dnssec=do, id=0x1000 + i)
    query = q.to_wire()
    answer = ask(query)
    tag = f"{name.rstrip('.').replace('.', '_')}-{rtype.lower()}{'-do' if do else ''}"
    if i in kept_queries:
        write(dns_dir, f"query-{tag}", query)
        write(request_dir, f"udp-{tag}", b"\x00" + query)
    write(dns_dir, f"answer-{tag}", answer)
    tcp_stream += frame(query)
    if i % 2 == 1 or i == 0:
        write(policy_dir, f"answer-{tag}", bytes([i % 8]) + answer)
    key = (name, rtype)
    if key in RESOLVER_INDEX:
        control = RESOLVER_INDEX[key] | (0x08 if do else 0)
        write(answer_dir, f"answer-{tag}", bytes([control]) + frame(answer))
        # The same answer truncated over UDP, then whole over TCP.
        cut = bytearray(answer[:12])
        cut[2] |= 0x02
        cut[6:12] = b"\x00" * 6
        head = bytes(cut) + answer[12:12 + len(q.question[0].name.to_wire()) + 4]
        if rtype in ("A", "TXT"):
            write(answer_dir, f"truncated-{tag}", bytes([control]) + frame(head) + frame(answer))

write(request_dir, "tcp-stream", b"\x01" + tcp_stream)
# Names the request target's fake upstream treats specially, in one stream.
stream = b""
for label in ["nx", "nodata", "servfail", "fail", "timeout", "throw", "cloak", "rebind", "many", "big"]:
    stream += frame(dns.message.make_query(f"{label}.example.org.", "A", use_edns=0, id=0x2000).to_wire())
write(request_dir, "tcp-upstream-outcomes", b"\x01" + stream)
# Names the fixed policy answers itself, with query debugging on.
stream = b""
for name, rtype in [("router.home.arpa.", "A"), ("x.home.arpa.", "A"), ("printer.lan.test.", "AAAA"),
                    ("a.blocked.test.", "A"), ("ok.blocked.test.", "A"), ("x.ads.test.", "AAAA"),
                    ("host.corp.test.", "A"), ("example.com.", "ANY")]:
    stream += frame(dns.message.make_query(name, rtype, id=0x3000).to_wire())
write(request_dir, "tcp-policy", b"\x05" + stream)
# Without EDNS over UDP, where replies are cut at 512 bytes.
write(request_dir, "udp-many-plain", b"\x00" + dns.message.make_query("many.example.org.", "A", id=7).to_wire())
