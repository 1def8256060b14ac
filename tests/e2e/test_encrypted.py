"""Encrypted upstreams end to end: tarndnsd forwarding over DNS-over-TLS and
DNS-over-HTTPS to unbound and over DNS-over-QUIC to the DoQ test server,
with a throw-away CA that the daemon trusts through SSL_CERT_FILE."""

import subprocess
from pathlib import Path

import dns.rcode
import pytest

from tarnlib import BUILD_DIR, LOCALHOST, START_TIMEOUT, addresses, base_config, free_port, wait_until

HOST = "dns.test"
ANSWERS = {"www.enc.test": "192.0.2.80", "probe.test": "192.0.2.1"}
DOQ_SERVER = BUILD_DIR / "tests" / "peers" / "doq-server" / "tarndns-doq-server"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def _make_ca(base: Path, cn: str):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", f"/CN={cn}", "-keyout", f"{base}.key", "-out", f"{base}.pem",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def _make_leaf(ca: Path, base: Path):
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={HOST}",
             "-keyout", f"{base}.key", "-out", f"{base}.csr")
    Path(f"{base}.ext").write_text(f"subjectAltName=DNS:{HOST}\nbasicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{base}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
             "-days", "2", "-extfile", f"{base}.ext", "-out", f"{base}.pem")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("pki")
    _make_ca(d / "ca", "TarnDNS Test CA")
    _make_ca(d / "rogue", "Rogue CA")
    _make_leaf(d / "ca", d / "server")
    _make_leaf(d / "rogue", d / "rogue-server")
    return d


def _tcp_accepts(port: int) -> bool:
    import socket
    try:
        with socket.create_connection((LOCALHOST, port), timeout=0.2):
            return True
    except OSError:
        return False


class Unbound:
    """unbound serving ANSWERS over DoT and DoH."""

    def __init__(self, workdir: Path, cert: Path, key: Path):
        self.dir = workdir
        self.tls_port, self.https_port = free_port(), free_port()
        lines = [
            "server:",
            f"  interface: {LOCALHOST}@{self.tls_port}",
            f"  interface: {LOCALHOST}@{self.https_port}",
            f"  tls-port: {self.tls_port}",
            f"  https-port: {self.https_port}",
            f'  tls-service-key: "{key}"',
            f'  tls-service-pem: "{cert}"',
            '  do-daemonize: no', '  chroot: ""', '  username: ""', f'  directory: "{workdir}"',
            '  pidfile: ""', "  use-syslog: no", '  module-config: "iterator"', "  do-ip6: no",
            "  access-control: 127.0.0.0/8 allow", "  num-threads: 1",
        ]
        for name, addr in ANSWERS.items():
            lines.append(f'  local-data: "{name}. 300 IN A {addr}"')
        lines += ["remote-control:", "  control-enable: no"]
        conf = workdir / "unbound.conf"
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["unbound", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(workdir / "unbound.log", "wb"))
        wait_until(lambda: _tcp_accepts(self.tls_port) and _tcp_accepts(self.https_port), START_TIMEOUT,
                   "unbound to listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class DoqServer:
    def __init__(self, cert: Path, key: Path):
        args = [str(DOQ_SERVER), "--cert", str(cert), "--key", str(key)]
        for name, addr in ANSWERS.items():
            args += ["--answer", f"{name}={addr}"]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), f"DoQ test server did not start: {line!r}"
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def peers(pki, tmp_path_factory):
    """Trusted and untrusted peers of every encrypted kind: {transport: port}."""
    started = []
    good = Unbound(tmp_path_factory.mktemp("unbound"), pki / "server.pem", pki / "server.key")
    rogue = Unbound(tmp_path_factory.mktemp("unbound-rogue"), pki / "rogue-server.pem", pki / "rogue-server.key")
    started += [good, rogue]
    try:
        doq = DoqServer(pki / "server.pem", pki / "server.key")
        started.append(doq)
        doq_rogue = DoqServer(pki / "rogue-server.pem", pki / "rogue-server.key")
        started.append(doq_rogue)
        yield {
            "trusted": {"dot": good.tls_port, "doh": good.https_port, "doq": doq.port},
            "rogue": {"dot": rogue.tls_port, "doh": rogue.https_port, "doq": doq_rogue.port},
        }
    finally:
        for p in started:
            p.stop()


def encrypted_upstream(transport: str, port: int, hostname: str = HOST) -> dict:
    up = {"name": f"enc-{transport}", "transport": transport, "group": "default", "hostname": hostname,
          "bootstrap_ips": [LOCALHOST], "port": port}
    if transport == "doq":
        up["experimental"] = True
    return up


def start(daemon_factory, pki, upstream, name):
    # No plaintext upstream at all: the opt-in stays off.
    doc = base_config([upstream], failure={"allow_plaintext_upstreams": False})
    return daemon_factory(doc, env={"SSL_CERT_FILE": str(pki / "ca.pem")}, name=name)


def assert_tls_failure_logged(d):
    """The failure was classified as a TLS validation failure, not anything else."""
    line = wait_until(lambda: d.log_lines("upstream resolution failed"), START_TIMEOUT, "the failure log line")
    assert 'code="TD-TLS-VALIDATION-FAILED"' in line[0]


TRANSPORTS = ["dot", "doh", "doq"]


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_answers_come_over_the_encrypted_upstream(transport, peers, pki, daemon_factory):
    d = start(daemon_factory, pki, encrypted_upstream(transport, peers["trusted"][transport]), f"enc-{transport}")
    for _ in range(3):
        r = d.query("www.enc.test", "A")
        assert r.rcode() == dns.rcode.NOERROR
        assert addresses(r) == ["192.0.2.80"]
    entry = d.status()["resolvers"]["groups"]["default"][0]
    assert entry == {"name": f"enc-{transport}", "transport": transport, "encrypted": True,
                     "endpoint": f"{HOST}:{peers['trusted'][transport]}"}


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_untrusted_certificate_fails_closed(transport, peers, pki, daemon_factory):
    d = start(daemon_factory, pki, encrypted_upstream(transport, peers["rogue"][transport]), f"rogue-{transport}")
    r = d.query("www.enc.test", "A")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert addresses(r) == []
    assert_tls_failure_logged(d)


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_certificate_for_another_name_fails_closed(transport, peers, pki, daemon_factory):
    up = encrypted_upstream(transport, peers["trusted"][transport], hostname="elsewhere.test")
    d = start(daemon_factory, pki, up, f"mismatch-{transport}")
    r = d.query("www.enc.test", "A")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert_tls_failure_logged(d)
