"""Many clients at once: bursts of UDP queries sent before any answer is
read, and TCP clients that pipeline theirs, all on the daemon's workers at
the same time. The names repeat, so queries meet in the upstream merge and
in the cache. Every query gets the answer to its own question."""

import socket
import threading

import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from tarnlib import addresses, base_config, plain_upstream, recv_exact

# (name, type) -> (rcode, addresses in the answer) as the upstream zone has them.
EXPECTED = {
    ("www.test.", "A"): (dns.rcode.NOERROR, ["192.0.2.10"]),
    ("www.test.", "AAAA"): (dns.rcode.NOERROR, ["2001:db8::10"]),
    ("many.test.", "A"): (dns.rcode.NOERROR, sorted(f"192.0.2.{i}" for i in range(1, 31))),
    ("absent.test.", "A"): (dns.rcode.NXDOMAIN, []),
    ("txtonly.test.", "A"): (dns.rcode.NOERROR, []),
}
QUESTIONS = list(EXPECTED)
UDP_CLIENTS = 4
UDP_BURST = 40
TCP_CLIENTS = 6
TCP_PIPELINE = 20


@pytest.fixture(scope="module")
def daemon(knot, daemon_factory):
    return daemon_factory(base_config([plain_upstream("knot", knot.port)]))


def query_for(i: int) -> dns.message.Message:
    name, rtype = QUESTIONS[i % len(QUESTIONS)]
    q = dns.message.make_query(name, rtype, use_edns=0, payload=1232)  # room for many.test
    q.id = i
    return q


def check(reply: dns.message.Message, q: dns.message.Message) -> str | None:
    """What is wrong with `reply` as the answer to `q`, or None."""
    if reply.id != q.id or reply.question != q.question:
        return f"answer {reply.id} {reply.question} to {q.id} {q.question}"
    question = q.question[0]
    rcode, expected = EXPECTED[(question.name.to_text(), dns.rdatatype.to_text(question.rdtype))]
    if reply.rcode() != rcode or sorted(addresses(reply)) != expected:
        return f"{question}: {dns.rcode.to_text(reply.rcode())} {sorted(addresses(reply))}"
    return None


def udp_client(daemon, first_id: int, problems: list[str]):
    host, port = daemon.udp[0]
    queries = {first_id + i: query_for(first_id + i) for i in range(UDP_BURST)}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        # A datagram lost to a full buffer is asked again, as a resolver would.
        for _ in range(5):
            if not queries:
                break
            for q in queries.values():
                s.sendto(q.to_wire(), (host, port))
            try:
                while queries:
                    reply = dns.message.from_wire(s.recv(65535))
                    q = queries.pop(reply.id, None)
                    if q is not None and (problem := check(reply, q)):
                        problems.append(problem)
            except socket.timeout:
                pass
    problems.extend(f"no answer to {q.question}" for q in queries.values())


def tcp_client(daemon, first_id: int, problems: list[str]):
    host, port = daemon.tcp[0]
    queries = {first_id + i: query_for(first_id + i) for i in range(TCP_PIPELINE)}
    with socket.create_connection((host, port), timeout=20) as s:
        s.sendall(b"".join(len(w).to_bytes(2, "big") + w for w in (q.to_wire() for q in queries.values())))
        for _ in range(TCP_PIPELINE):
            head = recv_exact(s, 2)
            body = head and recv_exact(s, int.from_bytes(head, "big"))
            if not body:
                break
            reply = dns.message.from_wire(body)
            q = queries.pop(reply.id, None)
            if q is None:
                problems.append(f"unasked answer {reply.id}")
            elif problem := check(reply, q):
                problems.append(problem)
    problems.extend(f"no answer over TCP to {q.question}" for q in queries.values())


def run_together(daemon) -> list[str]:
    problems: list[str] = []
    threads = [threading.Thread(target=udp_client, args=(daemon, 1000 * (c + 1), problems))
               for c in range(UDP_CLIENTS)]
    threads += [threading.Thread(target=tcp_client, args=(daemon, 20000 + 1000 * c, problems))
                for c in range(TCP_CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return problems


def test_bursts_and_pipelines_at_once_each_get_their_own_answer(daemon):
    # First with a cold cache (the queries meet in the merge), then warm.
    assert run_together(daemon) == []
    assert run_together(daemon) == []
    m = daemon.status()["metrics"]
    assert m["queries_tcp"] == 2 * TCP_CLIENTS * TCP_PIPELINE
    assert m["servfail"] == 0 and m["upstream_errors"] == 0
