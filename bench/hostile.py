"""Figures of the daemon under hostile clients and a dead upstream, all on
127.0.0.1 and bounded (run by bench/hostile.sh):

  dead_upstream_servfail_seconds   dig's wait for the SERVFAIL of an upstream
                                   that never answers, default configuration
  tcp_clients_held_at_4096         idle TCP clients served at a descriptor
                                   limit of 4096, UDP answering beside them
  garbage_flood_answered_fraction  valid queries answered (one every 5 ms)
                                   while 200,000 three-byte datagrams arrive
                                   at about 30,000 a second
  garbage_flood_log_bytes          what the flood made the daemon log
"""

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import dns.message  # noqa: E402

import tarnlib  # noqa: E402
from faulty_upstream import FaultyUpstream  # noqa: E402
from tarnlib import Daemon, addresses, base_config, free_port, plain_upstream  # noqa: E402

LOCAL_ZONE = [{"name": "lan", "record": [{"name": "host", "rtype": "A", "value": "10.0.0.2"}]}]


def dead_upstream(work: Path) -> float:
    port = free_port()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))  # never read
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", port))
    tcp.listen(64)  # never accepted
    doc = {"listeners": {"udp": ["127.0.0.1:0"], "tcp": ["127.0.0.1:0"]},
           "upstream": [plain_upstream("dead", port)], "failure": {"allow_plaintext_upstreams": True}}
    d = Daemon(work / "dead", doc).start()
    try:
        started = time.monotonic()
        r = subprocess.run(["dig", "@127.0.0.1", "-p", str(d.udp[0][1]), "dead.example", "+time=60", "+tries=1"],
                           capture_output=True, text=True, timeout=120)
        took = time.monotonic() - started
        assert "SERVFAIL" in r.stdout, r.stdout
        return took
    finally:
        d.kill()
        udp.close()
        tcp.close()


def tcp_query(s: socket.socket, qid: int) -> bool:
    q = dns.message.make_query("host.lan", "A")
    q.id = qid
    wire = q.to_wire()
    try:
        s.settimeout(3)
        s.sendall(len(wire).to_bytes(2, "big") + wire)
        head = s.recv(2)
        if len(head) < 2:
            return False
        size = int.from_bytes(head, "big")
        body = b""
        while len(body) < size:
            chunk = s.recv(size - len(body))
            if not chunk:
                return False
            body += chunk
        return True
    except OSError:
        return False


def tcp_clients_held(work: Path, upstream: FaultyUpstream) -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 4096:
        return -1
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
    doc = base_config([plain_upstream("faulty", upstream.port)], listeners={"tcp_timeout_secs": 300},
                      local_zone=LOCAL_ZONE)
    d = Daemon(work / "held", doc, prefix=["prlimit", "--nofile=4096:4096"]).start()
    sockets = []
    try:
        for _ in range(1500):
            sockets.append(socket.create_connection(d.tcp[0], timeout=10))
        served = [s for i, s in enumerate(sockets) if tcp_query(s, i)]
        assert addresses(d.query("host.lan")) == ["10.0.0.2"]
        assert addresses(d.query("x.plain.up")) == ["192.0.2.1"]
        # Held: still served after the UDP queries.
        return sum(tcp_query(s, i) for i, s in enumerate(served))
    finally:
        for s in sockets:
            s.close()
        d.kill()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def garbage_flood(work: Path) -> tuple[float, int]:
    doc = {"listeners": {"udp": ["127.0.0.1:0"], "tcp": ["127.0.0.1:0"]}, "local_zone": LOCAL_ZONE}
    d = Daemon(work / "flood", doc).start()
    try:
        target = d.udp[0]
        logged_before = os.path.getsize(d.dir / "stdout.log")
        done = threading.Event()

        def flood():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for i in range(200_000):
                    s.sendto(b"\x12\x34\x01", target)
                    if i % 100 == 99:
                        time.sleep(0.0025)
            done.set()

        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.settimeout(0.5)
        answered = set()

        def receive():
            while True:
                try:
                    answered.add(int.from_bytes(client.recv(4096)[:2], "big"))
                except socket.timeout:
                    if done.is_set():
                        return

        threads = [threading.Thread(target=flood), threading.Thread(target=receive)]
        for t in threads:
            t.start()
        sent = 0
        while not done.is_set():
            q = dns.message.make_query("host.lan", "A")
            q.id = sent
            client.sendto(q.to_wire(), target)
            sent += 1
            time.sleep(0.005)
        for t in threads:
            t.join()
        time.sleep(0.5)
        return len(answered) / max(sent, 1), os.path.getsize(d.dir / "stdout.log") - logged_before
    finally:
        d.kill()


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    tarnlib.TARNDNSD = str(build / "apps" / "resolver-daemon" / "tarndnsd")
    work = Path(tempfile.mkdtemp(prefix="tarndns-hostile-"))
    upstream = FaultyUpstream().start()
    try:
        dead = dead_upstream(work)
        held = tcp_clients_held(work, upstream)
        fraction, logged = garbage_flood(work)
    finally:
        upstream.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"dead_upstream_servfail_seconds: {dead:.2f}")
    print(f"tcp_clients_held_at_4096: {held}")
    print(f"garbage_flood_answered_fraction: {fraction:.3f}")
    print(f"garbage_flood_log_bytes: {logged}")


if __name__ == "__main__":
    main()
