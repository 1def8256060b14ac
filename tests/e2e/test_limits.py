"""Limits that hold against hostile clients and odd files: descriptors kept
for the upstreams when many TCP clients connect, the WARN line for garbage
datagrams written at most once a second, block lists or configurations
that never end refused instead of read until memory runs out, and FIFOs
without a writer read as empty instead of hanging start-up."""

import json
import resource
import select
import socket
import time

import dns.exception
import dns.message
import dns.query
import pytest

from tarnlib import LOCALHOST, addresses, base_config, plain_upstream, run_cli, to_toml, wait_until

LOCAL_ZONE = [{"name": "lan", "record": [{"name": "host", "rtype": "A", "value": "10.0.0.2"}]}]


def config(knot, **sections):
    return base_config([plain_upstream("knot", knot.port)], local_zone=LOCAL_ZONE, **sections)


def answers_soon(d, name: str) -> list[str]:
    """The addresses of an answer to `name` over UDP, asking again while the
    socket's receive buffer may still be full of what came before (UDP
    drops what does not fit, and the first query after a flood can be lost)."""
    def attempt():
        q = dns.message.make_query(name, "A")
        try:
            return addresses(dns.query.udp(q, d.udp[0][0], port=d.udp[0][1], timeout=0.5,
                                           ignore_unexpected=True))
        except dns.exception.Timeout:
            return None
    return wait_until(attempt, 10, f"an answer for {name}")


def tcp_query(sock: socket.socket, name: str, qid: int) -> dns.message.Message | None:
    q = dns.message.make_query(name, "A")
    q.id = qid
    wire = q.to_wire()
    sock.sendall(len(wire).to_bytes(2, "big") + wire)
    head = b""
    while len(head) < 2:
        chunk = sock.recv(2 - len(head))
        if not chunk:
            return None
        head += chunk
    body = b""
    size = int.from_bytes(head, "big")
    while len(body) < size:
        chunk = sock.recv(size - len(body))
        if not chunk:
            return None
        body += chunk
    return dns.message.from_wire(body)


@pytest.fixture
def many_descriptors():
    """This test process needs a descriptor per client as well, and the daemon
    is started with a hard limit of 4096, which only a higher one allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        pytest.skip(f"hard descriptor limit {hard} is too low for this test")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_thousand_idle_tcp_clients_leave_descriptors_for_the_upstreams(knot, daemon_factory, many_descriptors):
    # A soft limit of 1024 is raised to the hard 4096 at start; a quarter of
    # that (1024) is the bound on TCP clients.
    d = daemon_factory(config(knot, listeners={"tcp_timeout_secs": 120}),
                       prefix=["prlimit", "--nofile=1024:4096"])
    host, port = d.tcp[0]
    clients = []
    try:
        for _ in range(1000):
            clients.append(socket.create_connection((host, port), timeout=10))
        # While they are connected, UDP answers locally and from the upstream.
        assert addresses(d.query("host.lan")) == ["10.0.0.2"]
        assert addresses(d.query("www.test")) == ["192.0.2.10"]
        # Every one of the thousand is served, none was left hanging.
        for i, s in enumerate(clients):
            r = tcp_query(s, "host.lan", i)
            assert r is not None and r.id == i and addresses(r) == ["10.0.0.2"], f"client {i}"
        # Beyond the bound a new connection is closed at once and said so.
        extra = []
        for _ in range(40):
            extra.append(socket.create_connection((host, port), timeout=10))
        # Those within the bound are answered, the rest find their end.
        served = closed = 0
        for i, s in enumerate(extra):
            try:
                r = tcp_query(s, "host.lan", 5000 + i)
            except (ConnectionResetError, BrokenPipeError):
                r = None
            if r is None:
                closed += 1
            elif addresses(r) == ["10.0.0.2"]:
                served += 1
        assert served + closed == 40
        assert closed >= 40 - (1024 - 1000)
        wait_until(lambda: d.log_lines("tcp client limit reached"), 10, "the client-limit WARN line")
        assert "limit=1024" in d.log_lines("tcp client limit reached")[0]
        # And UDP still answers from the upstream.
        assert addresses(d.query("www.test")) == ["192.0.2.10"]
    finally:
        for s in clients:
            s.close()
        for s in locals().get("extra", []):
            s.close()
    assert d.stop() == 0


def test_garbage_datagrams_are_logged_once_a_second_with_a_count(knot, daemon_factory):
    d = daemon_factory(config(knot))
    host, port = d.udp[0]
    flood = 20000
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        started = time.monotonic()
        for i in range(flood):
            s.sendto(b"\x12\x34\x01", (host, port))
            if i % 500 == 0:
                time.sleep(0.001)  # keep within the receive buffer
        elapsed = time.monotonic() - started
    assert answers_soon(d, "host.lan") == ["10.0.0.2"]
    lines = d.log_lines("dropped message without a readable header")
    assert 1 <= len(lines) <= 2 + int(elapsed) + 1
    assert "suppressed=0" in lines[0] and "client" not in lines[0]
    # The next one after a quiet second reports how many were held back.
    time.sleep(1.1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"\x00", (host, port))
    assert answers_soon(d, "host.lan") == ["10.0.0.2"]
    lines = wait_until(lambda: [l for l in d.log_lines("readable header") if "bytes=1 " in l], 10, "the next line")
    held = int(lines[-1].rsplit("suppressed=", 1)[1].split()[0])
    assert held > 0


@pytest.mark.parametrize("source", ["/dev/zero", "fifo"])
def test_block_list_that_never_ends_is_refused_as_over_the_limit(knot, tmp_path, source):
    import os
    import threading

    path = source
    writer = None
    holder = None
    if source == "fifo":
        path = str(tmp_path / "endless.fifo")
        os.mkfifo(path)
        # A read end held here lets the writer open at once, so it is there
        # before the daemon comes (a FIFO without a writer reads as empty).
        holder = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

        def write_forever():
            try:
                with open(path, "wb") as f:
                    while True:
                        f.write(b"ads.example\n" * 1000)
            except (BrokenPipeError, OSError):
                pass

        writer = threading.Thread(target=write_forever, daemon=True)
        writer.start()
        select.select([holder], [], [], 10)  # readable once the writer is in
    doc = config(knot, policy={"block_files": [path]}, limits={"max_list_bytes": 65536})
    (tmp_path / "tarndnsd.toml").write_text(to_toml(doc))
    r = run_cli("check", "-c", str(tmp_path / "tarndnsd.toml"), timeout=60)
    if holder is not None:
        os.close(holder)  # the last reader gone, the writer's next write fails
    assert r.returncode == 2
    assert f"block list {path} is more than 65536 bytes, over limits.max_list_bytes" in r.stderr + r.stdout
    if writer is not None:
        writer.join(timeout=10)


def test_configuration_that_never_ends_is_refused():
    r = run_cli("check", "-c", "/dev/zero", timeout=60)
    assert r.returncode == 2
    assert "cannot read /dev/zero: file is larger than 67108864 bytes" in r.stderr + r.stdout


@pytest.mark.parametrize("role", ["configuration", "block list", "trust anchor"])
def test_fifo_without_a_writer_reads_as_empty_instead_of_hanging(knot, tmp_path, role):
    """`check` opens each file without waiting for a writer: a FIFO nobody
    writes is an empty file, whatever it is named as."""
    import os

    fifo = tmp_path / "nobody-writes.fifo"
    os.mkfifo(fifo)
    cfg = tmp_path / "tarndnsd.toml"
    env = {}
    if role == "configuration":
        cfg = fifo
    elif role == "block list":
        cfg.write_text(to_toml(config(knot, policy={"block_files": [str(fifo)]})))
    else:
        cfg.write_text(to_toml(config(knot, dnssec={"mode": "validate_when_present"})))
        env = {"TARNDNS_TRUST_ANCHOR": str(fifo)}
    r = run_cli("check", "-c", str(cfg), env=env, timeout=30)
    if role == "configuration":
        # An empty configuration is the defaults, which name no upstream.
        assert r.returncode == 2 and "configuration rejected" in r.stderr, r
    elif role == "block list":
        assert r.returncode == 0, r
        summary = json.loads(r.stdout.splitlines()[-1])
        assert summary["policy"]["files"] == [{"added": 0, "duplicates": 0, "file": str(fifo),
                                               "skipped_invalid": 0, "skipped_over_limit": 0}]
    else:
        assert r.returncode == 2
        assert f"DNSSEC trust anchor {fifo} is empty" in r.stderr, r
