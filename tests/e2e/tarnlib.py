"""Helpers for the end-to-end tests: free ports, a knotd upstream with
generated zones, a tarndnsd with a generated configuration, DNS queries and
the status socket. Everything listens on 127.0.0.1 only; every process
started here is killed by its owner's stop() (the fixtures in conftest.py
make sure of that, also when a test fails)."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import dns.message
import dns.query
import dns.rdataclass
import dns.rdatatype

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("TARNDNS_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = Path(os.environ.get("TARNDNS_BUILD_DIR", SOURCE_DIR / "build"))
TARNDNSD = os.environ.get("TARNDNSD", str(BUILD_DIR / "apps" / "resolver-daemon" / "tarndnsd"))
LOCALHOST = "127.0.0.1"

# Generous safety nets only; nothing asserts on timing.
START_TIMEOUT = 15.0
QUERY_TIMEOUT = 5.0


def build_version() -> str:
    """The project version the binary was built with, from the build's CMake cache."""
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_PROJECT_VERSION:"):
            return line.split("=", 1)[1].strip()
    raise RuntimeError(f"no CMAKE_PROJECT_VERSION in {BUILD_DIR / 'CMakeCache.txt'}")


def free_port() -> int:
    """A port on 127.0.0.1 that is free for both UDP and TCP right now."""
    for _ in range(100):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind((LOCALHOST, 0))
        port = tcp.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((LOCALHOST, port))
        except OSError:
            continue
        finally:
            udp.close()
            tcp.close()
        return port
    raise RuntimeError("no free port found")


def wait_until(predicate, timeout: float, what: str, interval: float = 0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


# --------------------------------------------------------------------------
# TOML for generated configurations


def _toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"cannot write {value!r} as TOML")


def _is_table_array(value) -> bool:
    return isinstance(value, list) and value and all(isinstance(v, dict) for v in value)


def to_toml(doc: dict, prefix: str = "") -> str:
    """Writes nested dicts as TOML tables and lists of dicts as arrays of tables."""
    lines = []
    for key, value in doc.items():
        if not isinstance(value, dict) and not _is_table_array(value):
            lines.append(f"{key} = {_toml_value(value)}")
    for key, value in doc.items():
        name = f"{prefix}{key}"
        if isinstance(value, dict):
            lines.append(f"\n[{name}]")
            lines.append(to_toml(value, name + "."))
        elif _is_table_array(value):
            for item in value:
                lines.append(f"\n[[{name}]]")
                lines.append(to_toml(item, name + "."))
    return "\n".join(line for line in lines if line != "") + "\n"


def plain_upstream(name: str, port: int, group: str = "default", transport: str = "udp") -> dict:
    return {"name": name, "transport": transport, "address": f"{LOCALHOST}:{port}", "group": group}


def base_config(upstreams: list[dict], **sections) -> dict:
    """A configuration for tests: listeners on port 0 (the daemon reports the
    ports it chose), plaintext upstreams allowed, a fast prober whose probe
    names the knot zones answer, a status socket and an audit log next to
    the configuration file. Sections given replace or extend these."""
    doc = {
        "daemon": {"status_socket": "run/status.sock", "audit_log": "audit/audit.jsonl"},
        "listeners": {"udp": [f"{LOCALHOST}:0"], "tcp": [f"{LOCALHOST}:0"], "tcp_timeout_secs": 2},
        "upstream": upstreams,
        "failure": {"allow_plaintext_upstreams": True},
        "health": {"interval_secs": 1, "probe_domain": "probe.test", "timeout_ms": 1000,
                   "failure_threshold": 1},
        "limits": {"query_timeout_ms": 1500},
    }
    for key, value in sections.items():
        if isinstance(value, dict) and isinstance(doc.get(key), dict):
            doc[key] = {**doc[key], **value}
        elif value is None:
            doc.pop(key, None)
        else:
            doc[key] = value
    return doc


# --------------------------------------------------------------------------
# knotd as the upstream

SOA_NS = """$TTL 300
@ SOA ns.{origin}. admin.{origin}. 1 3600 600 86400 300
@ NS ns.{origin}.
ns A 192.0.2.53
*.probe A 192.0.2.1
"""


class Knot:
    """A knotd serving the given zones (origin -> records in zone-file form;
    an SOA, an NS with its address and a probe.<origin> wildcard are added)."""

    def __init__(self, workdir: Path, zones: dict[str, str]):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.zones = zones
        self.port = 0
        self.proc: subprocess.Popen | None = None

    def start(self) -> "Knot":
        self.port = free_port()
        zone_entries = []
        for origin, records in self.zones.items():
            path = self.dir / f"{origin}.zone"
            path.write_text(f"$ORIGIN {origin}.\n" + SOA_NS.format(origin=origin) + records)
            zone_entries.append(f'  - domain: {origin}\n    file: "{path}"\n')
        conf = self.dir / "knot.conf"
        conf.write_text(
            "server:\n"
            f'    rundir: "{self.dir}"\n'
            f"    listen: {LOCALHOST}@{self.port}\n"
            "    udp-workers: 2\n    tcp-workers: 2\n    background-workers: 1\n"
            "log:\n  - target: stderr\n    any: warning\n"
            f'database:\n    storage: "{self.dir}"\n'
            f'template:\n  - id: default\n    storage: "{self.dir}"\n'
            "zone:\n" + "".join(zone_entries))
        self.proc = subprocess.Popen(["knotd", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "knotd.log", "wb"))
        first = next(iter(self.zones))

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("knotd exited: " + (self.dir / "knotd.log").read_text())
            try:
                q = dns.message.make_query(f"{first}.", "SOA")
                r = dns.query.udp(q, LOCALHOST, port=self.port, timeout=0.3)
                return r.rcode() == 0 and r.answer
            except Exception:
                return False

        wait_until(ready, START_TIMEOUT, "knotd to answer")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


# --------------------------------------------------------------------------
# tarndnsd

LISTENING_RE = re.compile(r"TarnDNS listening udp=\[(?P<udp>[^\]]*)\] tcp=\[(?P<tcp>[^\]]*)\]")


def _parse_addrs(text: str) -> list[tuple[str, int]]:
    out = []
    for item in filter(None, (s.strip() for s in text.split(","))):
        host, _, port = item.rpartition(":")
        out.append((host.strip("[]"), int(port)))
    return out


def run_cli(*args, timeout: float = 60, env: dict | None = None, cwd=None) -> subprocess.CompletedProcess:
    full_env = {**os.environ, "NO_COLOR": "1"}
    full_env.pop("TARNDNS_LOG", None)
    full_env.update(env or {})
    return subprocess.run([TARNDNSD, *args], capture_output=True, text=True, timeout=timeout,
                          env=full_env, cwd=cwd)


class Daemon:
    """A tarndnsd started with `run -c <workdir>/tarndnsd.toml`."""

    def __init__(self, workdir: Path, config: dict | str, env: dict | None = None,
                 prefix: list[str] | None = None):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.config_path = self.dir / "tarndnsd.toml"
        self.config_path.write_text(config if isinstance(config, str) else to_toml(config))
        self.config = config
        self.env = env or {}
        self.prefix = prefix or []  # e.g. ["prlimit", "--nofile=1024:4096"]
        self.proc: subprocess.Popen | None = None
        self.udp: list[tuple[str, int]] = []
        self.tcp: list[tuple[str, int]] = []
        self.returncode: int | None = None

    # -- process --------------------------------------------------------

    def start(self, wait: bool = True) -> "Daemon":
        env = {**os.environ, "NO_COLOR": "1"}
        env.pop("TARNDNS_LOG", None)
        env.update(self.env)
        self.proc = subprocess.Popen([*self.prefix, TARNDNSD, "run", "-c", str(self.config_path)],
                                     stdout=open(self.dir / "stdout.log", "wb"),
                                     stderr=open(self.dir / "stderr.log", "wb"),
                                     stdin=subprocess.DEVNULL, env=env)
        if wait:
            self.wait_listening()
        return self

    def wait_listening(self):
        def listening():
            m = LISTENING_RE.search(self.stdout())
            if m:
                return m
            if self.proc.poll() is not None:
                raise RuntimeError(f"tarndnsd exited with {self.proc.returncode}:\n"
                                   f"{self.stdout()}\n{self.stderr()}")
            return None

        m = wait_until(listening, START_TIMEOUT, "tarndnsd to listen")
        self.udp = _parse_addrs(m.group("udp"))
        self.tcp = _parse_addrs(m.group("tcp"))
        if self.status_path() is not None:
            wait_until(lambda: "status socket" in self.stdout(), START_TIMEOUT, "status socket")

    def wait_exit(self, timeout: float = 20) -> int:
        self.returncode = self.proc.wait(timeout=timeout)
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout: float = 20) -> int:
        if self.proc is None:
            return -1
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.returncode = self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.returncode = self.proc.wait()
        else:
            self.returncode = self.proc.returncode
        return self.returncode

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def stdout(self) -> str:
        p = self.dir / "stdout.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def stderr(self) -> str:
        p = self.dir / "stderr.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def log_lines(self, needle: str) -> list[str]:
        return [line for line in self.stdout().splitlines() if needle in line]

    # -- DNS --------------------------------------------------------------

    def query(self, name: str, rtype="A", tcp: bool = False, rdclass="IN", edns_version: int | None = None,
              **make_kw) -> dns.message.Message:
        q = dns.message.make_query(name, rtype, rdclass, **make_kw)
        if edns_version is not None:  # make_query takes use_edns=1 for True
            q.use_edns(edns_version)
        return self.send(q, tcp=tcp)

    def send(self, q: dns.message.Message, tcp: bool = False) -> dns.message.Message:
        host, port = (self.tcp if tcp else self.udp)[0]
        if tcp:
            return dns.query.tcp(q, host, port=port, timeout=QUERY_TIMEOUT)
        return dns.query.udp(q, host, port=port, timeout=QUERY_TIMEOUT, ignore_unexpected=True)

    def send_raw(self, wire: bytes, tcp: bool = False) -> bytes | None:
        """Sends raw bytes; returns the raw reply, or None when none came."""
        host, port = (self.tcp if tcp else self.udp)[0]
        if tcp:
            with socket.create_connection((host, port), timeout=QUERY_TIMEOUT) as s:
                s.sendall(len(wire).to_bytes(2, "big") + wire)
                head = recv_exact(s, 2)
                if head is None:
                    return None
                return recv_exact(s, int.from_bytes(head, "big"))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(QUERY_TIMEOUT)
            s.sendto(wire, (host, port))
            try:
                return s.recv(65535)
            except socket.timeout:
                return None

    # -- status and audit ---------------------------------------------------

    def status_path(self) -> Path | None:
        if isinstance(self.config, dict):
            rel = self.config.get("daemon", {}).get("status_socket")
            if rel is None:
                return None
            p = Path(rel)
            return p if p.is_absolute() else self.dir / p
        return None

    def status(self) -> dict:
        return read_status(self.status_path())

    def audit_path(self) -> Path:
        rel = Path(self.config["daemon"]["audit_log"])
        return rel if rel.is_absolute() else self.dir / rel

    def audit_records(self) -> list[dict]:
        p = self.audit_path()
        if not p.exists():
            return []
        return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]


def recv_exact(s: socket.socket, n: int) -> bytes | None:
    """Exactly `n` bytes from a stream socket, or None when it closes first."""
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def read_status_raw(path: Path) -> bytes:
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(QUERY_TIMEOUT)
        s.connect(str(path))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def read_status(path: Path) -> dict:
    return json.loads(read_status_raw(path))


def addresses(msg: dns.message.Message) -> list[str]:
    out = []
    for rrset in msg.answer:
        if rrset.rdtype in (dns.rdatatype.A, dns.rdatatype.AAAA):
            out.extend(r.address for r in rrset)
    return out


def answer_count(msg: dns.message.Message) -> int:
    return sum(len(rrset) for rrset in msg.answer)
