"""An offline, signed DNS hierarchy for DNSSEC tests, built at test time.

`SignedHierarchy(workdir).start()` generates keys with ldns-keygen, signs a
small tree of zones with ldns-signzone (one zone is then hand-broken, one is
signed in the past, one NSEC3 zone gets a real opt-out span), serves every
zone from one knotd on a free 127.0.0.1 port, and starts two unbounds over
it, both with stubs to that knotd:

- `resolver_port`: a NON-validating recursive unbound (module "iterator"),
  the upstream a validating forwarder sits behind. It passes DNSSEC records
  through when asked with DO and never judges them.
- `referee_port`: a VALIDATING unbound with the fake root's KSK as its trust
  anchor. It tells, independently of the code under test, whether each name
  of `CASES` really is secure, insecure or bogus.

The fake root's KSK is written twice: `anchor_dnskey` (a DNSKEY record) and
`anchor_ds` (a DS record), both in zone-file form; `anchor_wrong` holds the
DS of a root KSK that signs nothing.

`TamperingProxy` sits in front of a resolver and changes its answers:
`StrippingProxy` removes RRSIG, NSEC and NSEC3 records (an upstream that
strips signatures), `drop_last_denial` removes one part of a denial proof.

Run as a script (`python3 signed_hierarchy.py --dir DIR`), it starts the
hierarchy, prints one JSON line with the ports and anchor paths, and stops
everything when its standard input closes or it gets SIGTERM.

Everything listens on 127.0.0.1 only; `stop()` kills every process started
here. Needs knot, unbound, ldnsutils and python3-dnspython (Debian)."""

from __future__ import annotations

import base64
import json
import os
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rdata
import dns.rcode
import dns.rdataclass
import dns.rdataset
import dns.rdatatype
import dns.rrset
import dns.zone

from tarnlib import free_port, recv_exact

LOCALHOST = "127.0.0.1"
START_TIMEOUT = 15.0
DAY = 86400

# --------------------------------------------------------------------------
# The tree. Each zone: algorithm of its keys (None: unsigned), denial form,
# records, and how its parent refers to it ("ds" how the DS set is made).
#
#   .                       NSEC,  RSASHA256 KSK + ZSK (the trust anchor)
#   tarn.                   NSEC3, ECDSAP256SHA256
#     secure.tarn.          NSEC,  ED25519, DS digest SHA-384
#     plain.tarn.           unsigned, no DS                     -> insecure
#     nokey.tarn.           signed, DS names a key never used   -> bogus
#     badsig.tarn.          signed, one RRSIG corrupted         -> bogus
#     expired.tarn.         signed with a window in the past    -> bogus
#     stripped.tarn.        served unsigned, DS in the parent   -> bogus
#     unalg.tarn.           unsigned, DS of algorithm 100 only  -> insecure
#     undigest.tarn.        signed, DS of digest type 200 only  -> insecure
#     alg<N>.tarn.          signed with algorithm N             -> secure
#   optout.                 NSEC3 with opt-out, ECDSAP256SHA256
#     plain.optout.         unsigned, inside an opt-out span    -> insecure

SOA = "@ 300 SOA ns admin 1 3600 600 86400 300\n@ 300 NS ns\nns 300 A 127.0.0.1\n"


@dataclass
class Zone:
    origin: str                  # with the trailing dot
    records: str                 # zone-file text, relative names allowed
    algorithm: str | None = None  # ldns-keygen name; None: served unsigned
    nsec3: bool = False
    opt_out: bool = False
    ds: str = "match"            # match | sha1 | sha384 | none | nokey | unalg | undigest | unsigned-with-ds
    broken: str = ""             # "" | badsig | expired | keytrap
    rsa_bits: int = 2048
    nsec3_iterations: int = 0
    nsec3_salt: str = "a1b2"


ALGORITHM_ZONES = {  # alg<N>.tarn.: one secure zone per supported algorithm
    5: "RSASHA1", 7: "RSASHA1-NSEC3-SHA1", 8: "RSASHA256", 10: "RSASHA512",
    13: "ECDSAP256SHA256", 14: "ECDSAP384SHA384", 15: "ED25519", 16: "ED448",
}

WWW = "www 300 A 192.0.2.{n}\n"


def _zones() -> list[Zone]:
    zones = [
        Zone(".", "", "RSASHA256"),
        Zone("tarn.", "host 300 A 192.0.2.1\nhost 300 TXT \"signed with nsec3\"\n"
             "*.wild 300 A 192.0.2.2\n", "ECDSAP256SHA256", nsec3=True),
        Zone("secure.tarn.",
             WWW.format(n=10) + "www 300 AAAA 2001:db8::10\n"
             "txtonly 300 TXT \"no addresses here\"\n"
             "*.wild 300 A 192.0.2.11\n"
             "inner 300 CNAME www\n"
             "alias 300 CNAME www.plain.tarn.\n"
             "tobad 300 CNAME www.badsig.tarn.\n",
             "ED25519", ds="sha384"),
        Zone("plain.tarn.", WWW.format(n=20), None, ds="none"),
        Zone("nokey.tarn.", WWW.format(n=30), "ECDSAP256SHA256", ds="nokey"),
        Zone("badsig.tarn.", WWW.format(n=31), "ECDSAP256SHA256", broken="badsig"),
        Zone("expired.tarn.", WWW.format(n=32), "ECDSAP256SHA256", broken="expired"),
        Zone("stripped.tarn.", WWW.format(n=33), None, ds="unsigned-with-ds"),
        Zone("unalg.tarn.", WWW.format(n=40), None, ds="unalg"),
        Zone("undigest.tarn.", WWW.format(n=41), "ECDSAP256SHA256", ds="undigest"),
        Zone("optout.", "host 300 A 192.0.2.3\n", "ECDSAP256SHA256", nsec3=True, opt_out=True),
        Zone("plain.optout.", WWW.format(n=50), None, ds="none"),
    ]
    for number, alg in ALGORITHM_ZONES.items():
        zones.append(Zone(f"alg{number}.tarn.", WWW.format(n=100 + number), alg,
                          nsec3=(number == 7), ds="sha1" if number == 5 else "match",
                          rsa_bits=1024 if number in (5, 7) else 2048))
    return zones + _hostile_zones()


# --------------------------------------------------------------------------
# Zones built to make a validator work: signed as usual, then changed.
#
#   keytrap.tarn.   beside its real keys, KEYTRAP_KEYS crafted RSA keys that
#                   share one key tag: half the slowest a validator should
#                   accept (4096-bit modulus, 32-bit exponent), half slower
#                   still (3072-bit modulus and exponent); www's RRSIGs are
#                   KEYTRAP_KEYS ones naming that tag, sized for either, and
#                   none holds -> bogus
#   wc.tarn.        NSEC, a wildcard and a child sub.wc.tarn. with its own
#                   wildcard: the expansion of the farther one for a name
#                   under sub (made by a proxy) is bogus
#   it<N>.tarn.     NSEC3 with N iterations and a 127-byte salt, at and
#                   around the bounds a validator puts on them
# Their outcomes are in HOSTILE_CASES, apart from CASES: their answers only
# fit TCP.

KEYTRAP_KEYS = 32
KEYTRAP_TAG = 0xBEEF


def _hostile_zones() -> list[Zone]:
    half = KEYTRAP_KEYS // 2
    keys = "".join(f"@ 300 DNSKEY {_crafted_rsa_key(KEYTRAP_TAG, seed)}\n" for seed in range(half))
    slowest = b"\x01" + b"\xff" * 383  # below any modulus of the same length
    keys += "".join(f"@ 300 DNSKEY {_crafted_rsa_key(KEYTRAP_TAG, seed, 384, slowest)}\n"
                    for seed in range(half, KEYTRAP_KEYS))
    return [Zone("keytrap.tarn.", WWW.format(n=60) + keys, "RSASHA256", broken="keytrap"),
            Zone("wc.tarn.", "* 300 A 192.0.2.70\nsub 300 A 192.0.2.71\n*.sub 300 A 192.0.2.72\n",
                 "ECDSAP256SHA256"),
            *[Zone(f"it{n}.tarn.", WWW.format(n=80 + i), "ECDSAP256SHA256", nsec3=True, nsec3_iterations=n,
                   nsec3_salt=NSEC3_LONG_SALT) for i, n in enumerate(NSEC3_ITERATIONS)]]


NSEC3_ITERATIONS = (50, 51, 150, 151)
NSEC3_LONG_SALT = bytes(range(1, 128)).hex()  # ldns-signzone fails on salts of 128 bytes or more


HOSTILE_CASES = [
    ("www.keytrap.tarn.", "A", "bogus", "SERVFAIL", []),
    ("a.sub.wc.tarn.", "A", "secure", "NOERROR", ["192.0.2.72"]),  # the near wildcard
    ("x.wc.tarn.", "A", "secure", "NOERROR", ["192.0.2.70"]),      # the far one, for a name it covers
]


def _key_tag_sum(rdata: bytes) -> int:
    return sum(b if i & 1 else b << 8 for i, b in enumerate(rdata))


def _key_tag(rdata: bytes) -> int:
    ac = _key_tag_sum(rdata)
    return (ac + (ac >> 16)) & 0xFFFF


def _crafted_rsa_key(tag: int, seed: int, modulus_bytes: int = 512, exponent: bytes = b"\xff" * 4) -> str:
    """DNSKEY data (flags 257, RSASHA256) of a well-formed RSA public key no
    one holds the private half of, its last bytes chosen for `tag`."""
    import random
    rng = random.Random(seed)
    modulus = bytearray(rng.getrandbits(8) for _ in range(modulus_bytes))
    modulus[0] |= 0x80
    length = bytes([len(exponent)]) if len(exponent) < 256 else struct.pack("!BH", 0, len(exponent))
    head = struct.pack("!HBB", 257, 3, 8) + length + exponent
    def weight(i: int, b: int) -> int:  # what byte `b` at index `i` adds to the tag's sum
        return b if i & 1 else b << 8

    n = len(head) + len(modulus)
    for third in range(2):
        modulus[-3] = (modulus[-3] + third) & 0xFF
        base = _key_tag_sum(head + bytes(modulus[:-2]))
        for v in range(1, 0x10000, 2):
            ac = base + weight(n - 2, v >> 8) + weight(n - 1, v & 0xFF)
            if (ac + (ac >> 16)) & 0xFFFF == tag:
                modulus[-2], modulus[-1] = v >> 8, v & 0xFF
                assert _key_tag(head + bytes(modulus)) == tag
                return f"257 3 8 {base64.b64encode(bytes(head[4:]) + bytes(modulus)).decode()}"
    raise RuntimeError("no key of that tag")


def _keytrap_signatures(signed: Path, owner: str, covered: str, signer: str, inception: int, expiration: int):
    """Replaces the RRSIGs over (owner, covered) with KEYTRAP_KEYS that name
    KEYTRAP_TAG and hold for no key."""
    lines = [line for line in signed.read_text().splitlines()
             if not ((parts := line.split()) and len(parts) > 4 and parts[0] == owner and parts[3] == "RRSIG"
                     and parts[4] == covered)]
    labels = len(owner.strip(".").split("."))
    for i in range(KEYTRAP_KEYS):
        size = 512 if i % 2 else 384  # as long as the moduli of either half
        sig = base64.b64encode(b"\x01" + bytes([(0x11 + i) & 0xFF]) * (size - 1)).decode()
        lines.append(f"{owner} 300 IN RRSIG {covered} 8 {labels} 300 {expiration} {inception} "
                     f"{KEYTRAP_TAG} {signer} {sig}")
    signed.write_text("\n".join(lines) + "\n")


# The intended outcome of each name: what a correct validator concludes.
# (name, type, outcome, rcode, addresses expected in the answer)
SECURE, INSECURE, BOGUS = "secure", "insecure", "bogus"
CASES = [
    ("www.secure.tarn.", "A", SECURE, "NOERROR", ["192.0.2.10"]),
    ("www.secure.tarn.", "AAAA", SECURE, "NOERROR", ["2001:db8::10"]),
    ("nx.secure.tarn.", "A", SECURE, "NXDOMAIN", []),            # NSEC name + wildcard denial
    ("txtonly.secure.tarn.", "A", SECURE, "NOERROR", []),        # NSEC type bitmap
    ("a.wild.secure.tarn.", "A", SECURE, "NOERROR", ["192.0.2.11"]),  # wildcard, NSEC
    ("inner.secure.tarn.", "A", SECURE, "NOERROR", ["192.0.2.10"]),   # CNAME inside a zone
    ("host.tarn.", "A", SECURE, "NOERROR", ["192.0.2.1"]),
    ("nx.tarn.", "A", SECURE, "NXDOMAIN", []),                    # NSEC3 closest encloser
    ("host.tarn.", "AAAA", SECURE, "NOERROR", []),                # NSEC3 type bitmap
    ("b.wild.tarn.", "A", SECURE, "NOERROR", ["192.0.2.2"]),      # wildcard, NSEC3
    ("host.optout.", "A", SECURE, "NOERROR", ["192.0.2.3"]),
    ("nx.optout.", "A", INSECURE, "NXDOMAIN", []),               # covered by an opt-out span
    ("nosuchtld.", "A", SECURE, "NXDOMAIN", []),                  # in the root, NSEC
    ("a.wild.secure.tarn.", "TXT", SECURE, "NOERROR", []),        # wildcard NODATA, NSEC
    ("b.wild.tarn.", "AAAA", SECURE, "NOERROR", []),              # wildcard NODATA, NSEC3
    ("wild.secure.tarn.", "A", SECURE, "NOERROR", []),            # empty non-terminal, NSEC
    ("wild.tarn.", "A", SECURE, "NOERROR", []),                   # empty non-terminal, NSEC3
    ("secure.tarn.", "DS", SECURE, "NOERROR", []),                # the DS set itself, asked by type
    ("plain.tarn.", "DS", SECURE, "NOERROR", []),                 # proven absent DS, NSEC3
    ("nx.badsig.tarn.", "A", SECURE, "NXDOMAIN", []),             # only one RRSIG there is broken
    *[(f"www.alg{n}.tarn.", "A", SECURE, "NOERROR", [f"192.0.2.{100 + n}"]) for n in ALGORITHM_ZONES],
    ("www.plain.tarn.", "A", INSECURE, "NOERROR", ["192.0.2.20"]),  # no DS, NSEC3 proof
    ("nx.plain.tarn.", "A", INSECURE, "NXDOMAIN", []),
    ("alias.secure.tarn.", "A", INSECURE, "NOERROR", ["192.0.2.20"]),  # signed CNAME -> unsigned
    ("www.plain.optout.", "A", INSECURE, "NOERROR", ["192.0.2.50"]),   # NSEC3 opt-out span
    ("www.unalg.tarn.", "A", INSECURE, "NOERROR", ["192.0.2.40"]),     # only unknown DS algorithm
    ("www.undigest.tarn.", "A", INSECURE, "NOERROR", ["192.0.2.41"]),  # only unknown DS digest
    ("www.badsig.tarn.", "A", BOGUS, "SERVFAIL", []),
    ("www.expired.tarn.", "A", BOGUS, "SERVFAIL", []),
    ("www.expired.tarn.", "AAAA", BOGUS, "SERVFAIL", []),         # NODATA under expired signatures
    ("www.nokey.tarn.", "A", BOGUS, "SERVFAIL", []),
    ("www.stripped.tarn.", "A", BOGUS, "SERVFAIL", []),
    ("tobad.secure.tarn.", "A", BOGUS, "SERVFAIL", []),           # signed CNAME -> bogus zone
]


# --------------------------------------------------------------------------
# helpers

def _wait(predicate, what: str, timeout: float = START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.02)


def _run(args: list[str], cwd: Path) -> str:
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {done.stderr}")
    return done.stdout


def _keyfile(base: Path, kind: str) -> Path:
    """An ldns key file: the base name (Kowner.+alg+tag) plus ".key" or ".private"."""
    return Path(f"{base}.{kind}")


def _dnskey_of(key_file: Path) -> tuple[dns.name.Name, dns.rdata.Rdata]:
    """The DNSKEY of an ldns .key file ("owner IN DNSKEY flags 3 alg key ;comment")."""
    text = key_file.read_text().split(";", 1)[0].split()
    owner = dns.name.from_text(text[0])
    return owner, dns.rdata.from_text("IN", "DNSKEY", " ".join(text[3:]))


def _private_key(private_file: Path):
    """A cryptography private key from an ldns .private file (ECDSA only)."""
    from cryptography.hazmat.primitives.asymmetric import ec
    fields = dict(line.split(": ", 1) for line in private_file.read_text().splitlines() if ": " in line)
    algorithm = int(fields["Algorithm"].split()[0])
    curve = {13: ec.SECP256R1(), 14: ec.SECP384R1()}[algorithm]
    scalar = int.from_bytes(base64.b64decode(fields["PrivateKey"]), "big")
    return ec.derive_private_key(scalar, curve)


def _kill(proc: subprocess.Popen | None):
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait(timeout=10)


# --------------------------------------------------------------------------
# the hierarchy

class SignedHierarchy:
    def __init__(self, workdir: Path):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.zones = _zones()
        self.knot_port = 0
        self.resolver_port = 0
        self.referee_port = 0
        self.anchor_dnskey = self.dir / "root-anchor.dnskey"
        self.anchor_ds = self.dir / "root-anchor.ds"
        self.anchor_wrong = self.dir / "root-anchor.wrong"  # a root KSK the root never used
        self._procs: dict[str, subprocess.Popen] = {}
        self._keys: dict[str, tuple[Path, Path]] = {}   # origin -> (ksk, zsk) base paths

    # -- building ------------------------------------------------------------

    def build(self) -> "SignedHierarchy":
        """Generates keys and signs every zone, children before parents."""
        now = int(time.time())
        for zone in sorted(self.zones, key=lambda z: -len(dns.name.from_text(z.origin))):
            self._sign(zone, now)
        return self

    def _keygen(self, zone: Zone, ksk: bool, tag: str = "") -> Path:
        keydir = self.dir / "keys" / (zone.origin.strip(".") or "root") / tag
        keydir.mkdir(parents=True, exist_ok=True)
        args = ["ldns-keygen", "-a", zone.algorithm]
        if zone.algorithm.startswith("RSA"):
            args += ["-b", str(zone.rsa_bits if ksk else 1024)]
        if ksk:
            args.append("-k")
        base = _run(args + [zone.origin], keydir).strip()
        return keydir / base

    def _children(self, zone: Zone) -> list[Zone]:
        parent = dns.name.from_text(zone.origin)
        return [z for z in self.zones
                if z.origin != "." and dns.name.from_text(z.origin).parent() == parent]

    def _delegation(self, child: Zone) -> str:
        """The parent's records for a child: NS, glue and the DS set."""
        o = child.origin
        text = f"{o} 300 NS ns.{o}\nns.{o} 300 A 127.0.0.1\n"
        if child.ds == "none":
            return text
        if child.ds == "unalg":  # a DS of an algorithm nobody implements
            return text + f"{o} 300 DS 4242 100 2 {'ab' * 32}\n"
        if child.ds == "unsigned-with-ds":
            key = self._keygen(Zone(o, "", "ECDSAP256SHA256"), ksk=True, tag="unused")
        elif child.ds == "nokey":
            key = self._keygen(Zone(o, "", child.algorithm), ksk=True, tag="unused")
        else:
            key = self._keys[o][0]
        owner, dnskey = _dnskey_of(_keyfile(key, "key"))
        if child.ds == "undigest":
            tag = dns.dnssec.key_id(dnskey)
            return text + f"{o} 300 DS {tag} {dnskey.algorithm} 200 {'cd' * 32}\n"
        digest = {"sha1": "SHA1", "sha384": "SHA384"}.get(child.ds, "SHA256")
        return text + f"{o} 300 DS {dns.dnssec.make_ds(owner, dnskey, digest, policy=dns.dnssec.allow_all_policy).to_text()}\n"

    def _sign(self, zone: Zone, now: int):
        name = zone.origin.strip(".") or "root"
        text = f"$ORIGIN {zone.origin}\n$TTL 300\n" + SOA + zone.records
        text += "".join(self._delegation(child) for child in self._children(zone))
        plain = self.dir / "zones" / f"{name}.zone"
        plain.parent.mkdir(parents=True, exist_ok=True)
        plain.write_text(text)
        zone.served = plain
        if zone.algorithm is None:
            return
        ksk, zsk = self._keygen(zone, ksk=True), self._keygen(zone, ksk=False)
        self._keys[zone.origin] = (ksk, zsk)
        inception, expiration = now - DAY, now + 30 * DAY
        if zone.broken == "expired":
            inception, expiration = now - 60 * DAY, now - 30 * DAY
        signed = plain.with_suffix(".signed")
        args = ["ldns-signzone", "-i", str(inception), "-e", str(expiration), "-f", str(signed)]
        if zone.nsec3:
            args += ["-n", "-t", str(zone.nsec3_iterations), "-s", zone.nsec3_salt] + (["-p"] if zone.opt_out else [])
        _run(args + [str(plain), str(ksk), str(zsk)], plain.parent)
        if zone.broken == "badsig":
            _corrupt_signature(signed, f"www.{zone.origin}", "A")
        if zone.broken == "keytrap":
            _keytrap_signatures(signed, f"www.{zone.origin}", "A", zone.origin, inception, expiration)
        if zone.opt_out:
            _open_opt_out_spans(signed, zone, [c.origin for c in self._children(zone) if c.ds == "none"],
                                zsk, inception, expiration)
        zone.served = signed

    # -- writing the anchor ----------------------------------------------------

    def _write_anchors(self):
        owner, dnskey = _dnskey_of(_keyfile(self._keys["."][0], "key"))
        self.anchor_dnskey.write_text(f". 172800 IN DNSKEY {dnskey.to_text()}\n")
        ds = dns.dnssec.make_ds(owner, dnskey, "SHA256")
        self.anchor_ds.write_text(f". 172800 IN DS {ds.to_text()}\n")
        stranger = self._keygen(Zone(".", "", "RSASHA256"), ksk=True, tag="unused")
        owner, dnskey = _dnskey_of(_keyfile(stranger, "key"))
        ds = dns.dnssec.make_ds(owner, dnskey, "SHA256")
        self.anchor_wrong.write_text(f". 172800 IN DS {ds.to_text()}\n")

    # -- serving ---------------------------------------------------------------

    def start(self) -> "SignedHierarchy":
        try:
            self.build()
            self._write_anchors()
            self._start_knot()
            self.resolver_port = self._start_unbound("resolver", validating=False)
            self.referee_port = self._start_unbound("referee", validating=True)
        except BaseException:
            self.stop()
            raise
        return self

    def _start_knot(self):
        self.knot_port = free_port()
        kdir = self.dir / "knot"
        kdir.mkdir(exist_ok=True)
        entries = "".join(f'  - domain: "{z.origin}"\n    file: "{z.served}"\n' for z in self.zones)
        conf = kdir / "knot.conf"
        conf.write_text(
            "server:\n"
            f'    rundir: "{kdir}"\n'
            f"    listen: {LOCALHOST}@{self.knot_port}\n"
            "    udp-workers: 2\n    tcp-workers: 2\n    background-workers: 1\n"
            "log:\n  - target: stderr\n    any: warning\n"
            f'database:\n    storage: "{kdir}"\n'
            "template:\n  - id: default\n"
            f'    storage: "{kdir}"\n    journal-content: none\n    zonefile-sync: -1\n'
            "zone:\n" + entries)
        self._procs["knotd"] = subprocess.Popen(
            ["knotd", "-c", str(conf)], stdout=subprocess.DEVNULL,
            stderr=open(kdir / "knotd.log", "wb"), stdin=subprocess.DEVNULL)
        last = self.zones[-1].origin

        def ready():
            if self._procs["knotd"].poll() is not None:
                raise RuntimeError("knotd exited: " + (kdir / "knotd.log").read_text())
            try:
                for origin in (".", last):
                    r = dns.query.udp(dns.message.make_query(origin, "SOA"), LOCALHOST,
                                      port=self.knot_port, timeout=0.3)
                    if r.rcode() != 0 or not r.answer:
                        return False
                return True
            except Exception:
                return False

        _wait(ready, "knotd to serve the signed zones")

    def _start_unbound(self, role: str, validating: bool) -> int:
        port = free_port()
        udir = self.dir / role
        udir.mkdir(exist_ok=True)
        stubs = "".join(f'stub-zone:\n    name: "{z.origin}"\n    stub-addr: {LOCALHOST}@{self.knot_port}\n'
                        for z in self.zones)
        validator = (f'    module-config: "validator iterator"\n'
                     f'    trust-anchor-file: "{self.anchor_ds}"\n'
                     "    val-log-level: 2\n") if validating else '    module-config: "iterator"\n'
        conf = udir / "unbound.conf"
        conf.write_text(
            "server:\n"
            f"    interface: {LOCALHOST}\n    port: {port}\n"
            f"    outgoing-interface: {LOCALHOST}\n"
            "    do-ip6: no\n    do-udp: yes\n    do-tcp: yes\n"
            f'    chroot: ""\n    username: ""\n    directory: "{udir}"\n'
            f'    pidfile: "{udir}/unbound.pid"\n'
            f'    use-syslog: no\n    logfile: "{udir}/unbound.log"\n    verbosity: 1\n'
            "    num-threads: 1\n"
            "    access-control: 127.0.0.0/8 allow\n"
            "    do-not-query-localhost: no\n"
            "    qname-minimisation: no\n"
            "    edns-buffer-size: 1232\n"
            "    cache-max-ttl: 300\n"
            "    serve-expired: no\n"
            + validator +
            "remote-control:\n    control-enable: no\n" + stubs)
        self._procs[role] = subprocess.Popen(
            ["unbound", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
            stderr=open(udir / "stderr.log", "wb"), stdin=subprocess.DEVNULL)

        def ready():
            if self._procs[role].poll() is not None:
                raise RuntimeError(f"unbound ({role}) exited: " + (udir / "stderr.log").read_text()
                                   + (udir / "unbound.log").read_text())
            try:
                r = dns.query.udp(dns.message.make_query(".", "SOA"), LOCALHOST, port=port, timeout=0.5)
                return r.rcode() == 0
            except Exception:
                return False

        _wait(ready, f"unbound ({role}) to answer")
        return port

    def stop(self):
        for proc in self._procs.values():
            _kill(proc)
        self._procs.clear()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the referee -------------------------------------------------------------

    def referee_verdict(self, name: str, rtype: str) -> tuple[str, str]:
        """(outcome, rcode) as the validating unbound sees it: secure when it
        sets AD, bogus when it answers SERVFAIL but answers with CD set,
        insecure otherwise."""
        q = dns.message.make_query(name, rtype, want_dnssec=True)
        r = dns.query.udp(q, LOCALHOST, port=self.referee_port, timeout=5)
        rcode = dns.rcode.to_text(r.rcode())
        if r.flags & dns.flags.AD:
            return SECURE, rcode
        if r.rcode() == dns.rcode.SERVFAIL:
            q = dns.message.make_query(name, rtype, want_dnssec=True)
            q.flags |= dns.flags.CD
            unchecked = dns.query.udp(q, LOCALHOST, port=self.referee_port, timeout=5)
            if unchecked.rcode() != dns.rcode.SERVFAIL:
                return BOGUS, rcode
        return INSECURE, rcode


def _corrupt_signature(signed: Path, owner: str, covered: str):
    """Flips bits in the signature of one RRSIG, leaving everything else intact."""
    lines = signed.read_text().splitlines()
    for i, line in enumerate(lines):
        parts = line.split()
        if len(parts) > 5 and parts[0] == owner and parts[3] == "RRSIG" and parts[4] == covered:
            sig = bytearray(base64.b64decode("".join(parts[12:])))
            sig[len(sig) // 2] ^= 0xFF
            lines[i] = " ".join(parts[:12] + [base64.b64encode(bytes(sig)).decode()])
            signed.write_text("\n".join(lines) + "\n")
            return
    raise RuntimeError(f"no RRSIG {covered} at {owner} in {signed}")


def _open_opt_out_spans(signed: Path, zone: Zone, unsigned_children: list[str], zsk: Path,
                        inception: int, expiration: int):
    """ldns-signzone sets the opt-out flag but still gives every unsigned
    delegation its own NSEC3. Removes those, so that each unsigned child lies
    inside an opt-out span as a real opt-out zone has it, and signs the
    NSEC3 records whose next-hash changed."""
    origin = dns.name.from_text(zone.origin)
    z = dns.zone.from_text(signed.read_text(), origin=origin, relativize=False, check_origin=False)
    param = z.find_rdataset(origin, "NSEC3PARAM")[0]
    chain = {}
    for name, node in z.nodes.items():
        rds = node.get_rdataset(dns.rdataclass.IN, dns.rdatatype.NSEC3)
        if rds:
            chain[name.labels[0].decode().lower()] = (name, rds)
    owner_key, dnskey = _dnskey_of(_keyfile(zsk, "key"))
    private = _private_key(_keyfile(zsk, "private"))
    for child in unsigned_children:
        h = dns.dnssec.nsec3_hash(child, param.salt, param.iterations, param.algorithm).lower()
        if h not in chain:
            continue
        gone_name, gone = chain.pop(h)
        del z.nodes[gone_name]
        for name, rds in chain.values():
            rd = rds[0]
            if _b32hex(rd.next) == h:
                new = rd.replace(next=gone[0].next)
                rrset = dns.rrset.from_rdata(name, rds.ttl, new)
                sig = dns.dnssec.sign(rrset, private, origin, dnskey, inception=inception,
                                      expiration=expiration)
                node = z.nodes[name]
                node.replace_rdataset(dns.rdataset.from_rdata(rds.ttl, new))
                node.replace_rdataset(dns.rdataset.from_rdata(rds.ttl, sig))
    signed.write_text(z.to_text(relativize=False))


def _b32hex(raw: bytes) -> str:
    std = base64.b32encode(raw).decode()
    return std.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
                                       "0123456789abcdefghijklmnopqrstuv")).rstrip("=")


# --------------------------------------------------------------------------
# upstreams that tamper with answers

STRIPPED_TYPES = (dns.rdatatype.RRSIG, dns.rdatatype.NSEC, dns.rdatatype.NSEC3)
DENIAL_TYPES = (dns.rdatatype.NSEC, dns.rdatatype.NSEC3)


def strip_dnssec(msg: dns.message.Message, spare: tuple = ()):
    """Removes RRSIG, NSEC and NSEC3 records, except from the answers to
    queries of the `spare` types."""
    if msg.question and msg.question[0].rdtype in spare:
        return
    for section in (msg.answer, msg.authority, msg.additional):
        section[:] = [rrset for rrset in section if rrset.rdtype not in STRIPPED_TYPES]


def drop_last_denial(msg: dns.message.Message):
    """Removes the last NSEC or NSEC3 record of the authority section, with
    its signature: a denial of existence that lacks one of its parts."""
    denials = [rrset for rrset in msg.authority if rrset.rdtype in DENIAL_TYPES]
    if not denials:
        return
    gone = denials[-1]
    msg.authority[:] = [rrset for rrset in msg.authority
                        if rrset is not gone and not (rrset.rdtype == dns.rdatatype.RRSIG
                                                      and rrset.covers == gone.rdtype and rrset.name == gone.name)]


class TamperingProxy:
    """Forwards DNS over UDP and TCP on a free 127.0.0.1 port to `upstream_port`
    and lets `tamper` change every response on the way back; with `claim_ad`
    it also sets AD, as an upstream that says it validated."""

    def __init__(self, upstream_port: int, tamper, claim_ad: bool = False):
        self.upstream_port = upstream_port
        self.tamper = tamper
        self.claim_ad = claim_ad
        self.port = 0
        self._servers: list[socketserver.BaseServer] = []

    def _change(self, wire: bytes) -> bytes:
        try:
            msg = dns.message.from_wire(wire)
        except Exception:
            return wire
        self.tamper(msg)
        if self.claim_ad:
            msg.flags |= dns.flags.AD
        return msg.to_wire()

    def start(self) -> "TamperingProxy":
        upstream = (LOCALHOST, self.upstream_port)
        change = self._change

        class Udp(socketserver.BaseRequestHandler):
            def handle(self):
                data, sock = self.request
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as up:
                    up.settimeout(5)
                    up.sendto(data, upstream)
                    try:
                        sock.sendto(change(up.recv(65535)), self.client_address)
                    except socket.timeout:
                        pass

        class Tcp(socketserver.BaseRequestHandler):
            def handle(self):
                s = self.request
                s.settimeout(5)
                try:
                    while True:
                        head = recv_exact(s, 2)
                        if head is None:
                            return
                        query = recv_exact(s, struct.unpack("!H", head)[0])
                        with socket.create_connection(upstream, timeout=5) as up:
                            up.sendall(head + query)
                            size = recv_exact(up, 2)
                            reply = change(recv_exact(up, struct.unpack("!H", size)[0]))
                        s.sendall(struct.pack("!H", len(reply)) + reply)
                except (OSError, TypeError):
                    return

        for _ in range(20):
            port = free_port()
            try:
                udp = socketserver.ThreadingUDPServer((LOCALHOST, port), Udp)
            except OSError:
                continue
            try:
                tcp = socketserver.ThreadingTCPServer((LOCALHOST, port), Tcp)
            except OSError:
                udp.server_close()
                continue
            break
        else:
            raise RuntimeError("no free port for the proxy")
        self.port = port
        for server in (udp, tcp):
            server.daemon_threads = True
            self._servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers.clear()


class StrippingProxy(TamperingProxy):
    """An upstream that strips RRSIG, NSEC and NSEC3 records from every
    response, except from the answers to queries of the `spare` types (for
    example DNSKEY, so that the chain of trust stays intact and only the data
    loses its proof)."""

    def __init__(self, upstream_port: int, claim_ad: bool = False, spare: tuple[str, ...] = ()):
        types = tuple(dns.rdatatype.from_text(t) for t in spare)
        super().__init__(upstream_port, lambda msg: strip_dnssec(msg, types), claim_ad)


# --------------------------------------------------------------------------
# key queries watched: what a lookup's budget and the shared key fetches are
# tested against

KEY_TYPES = (dns.rdatatype.DNSKEY, dns.rdatatype.DS)


class KeyWatchProxy(TamperingProxy):
    """Counts the DNSKEY and DS answers that pass, by (owner, type) (a
    truncated answer, asked again over TCP, is not counted), can hold each
    of them back for `key_delay` seconds (a slow key path) and, with
    `strip_data`, strips RRSIG, NSEC and NSEC3 from every other answer, so
    the data of a signed zone comes unsigned and a validator has to walk the
    DS chain label by label."""

    def __init__(self, upstream_port: int, key_delay: float = 0.0, strip_data: bool = False):
        self.key_delay = key_delay
        self.strip_data = strip_data
        self._lock = threading.Lock()
        self._counts: dict[tuple[str, str], int] = {}
        super().__init__(upstream_port, self._watch)

    def _watch(self, msg: dns.message.Message):
        if not msg.question:
            return
        q = msg.question[0]
        if q.rdtype not in KEY_TYPES:
            if self.strip_data:
                strip_dnssec(msg)
            return
        if not msg.flags & dns.flags.TC:
            key = (q.name.to_text().lower(), dns.rdatatype.to_text(q.rdtype))
            with self._lock:
                self._counts[key] = self._counts.get(key, 0) + 1
        if self.key_delay:
            time.sleep(self.key_delay)

    def count(self, owner: str, rtype: str) -> int:
        with self._lock:
            return self._counts.get((owner.lower(), rtype), 0)

    def total(self) -> int:
        with self._lock:
            return sum(self._counts.values())


# --------------------------------------------------------------------------

def main() -> int:
    import argparse
    import tempfile
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", help="working directory (default: a fresh temporary one)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="signed-hierarchy-") as tmp:
        h = SignedHierarchy(Path(args.dir or tmp))
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        with h:
            print(json.dumps({"resolver_port": h.resolver_port, "referee_port": h.referee_port,
                              "knot_port": h.knot_port, "anchor_dnskey": str(h.anchor_dnskey),
                              "anchor_ds": str(h.anchor_ds), "anchor_wrong": str(h.anchor_wrong)}),
                  flush=True)
            try:
                sys.stdin.read()
            except KeyboardInterrupt:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
