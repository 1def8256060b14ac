"""Fixtures shared by the end-to-end suites. Each factory kills what it
started when its scope ends, whether the tests passed or not."""

import itertools

import pytest

from signed_hierarchy import SignedHierarchy
from tarnlib import Daemon, Knot

# The zones the default upstream serves. Addresses in 192.0.2.0/24 and
# 198.51.100.0/24 count as public for the rebinding check.
MAIN_ZONE = """www A 192.0.2.10
www AAAA 2001:db8::10
txtonly TXT "no addresses here"
cloak CNAME tracker.ads.test.
tracker.ads A 192.0.2.66
ok.ads A 192.0.2.67
svc HTTPS 1 tracker.ads.test.
rebind A 127.0.0.1
meta A 169.254.169.254
private A 10.0.0.5
mixed A 192.0.2.11
mixed A 10.0.0.6
""" + "".join(f"many A 192.0.2.{i}\n" for i in range(1, 31)) + "".join(
    f"huge A 198.51.100.{i}\n" for i in range(1, 121))

# The second upstream: the same zone with other addresses, plus corp.test.
SECOND_ZONE = """www A 192.0.2.20
"""
CORP_ZONE = """app A 10.1.2.3
"""


@pytest.fixture(scope="module")
def knot_factory(tmp_path_factory):
    started = []

    def make(zones=None, name="knot"):
        k = Knot(tmp_path_factory.mktemp(name), zones or {"test": MAIN_ZONE})
        started.append(k)
        return k.start()

    yield make
    for k in started:
        k.stop()


@pytest.fixture(scope="module")
def knot(knot_factory):
    """The default upstream: zone test. with MAIN_ZONE."""
    return knot_factory()


@pytest.fixture(scope="module")
def knot2(knot_factory):
    """A second upstream: test. with other addresses, and corp.test."""
    return knot_factory({"test": SECOND_ZONE, "corp.test": CORP_ZONE}, name="knot2")


@pytest.fixture(scope="module")
def daemon_factory(tmp_path_factory):
    """make(config, start=True, env=None, prefix=None) -> Daemon; all are killed
    at the end. `prefix` goes before the binary (for example prlimit)."""
    started = []

    def make(config, start=True, env=None, name="tarndnsd", prefix=None):
        d = Daemon(tmp_path_factory.mktemp(name), config, env=env, prefix=prefix)
        started.append(d)
        if start:
            d.start()
        return d

    yield make
    for d in started:
        d.kill()


@pytest.fixture(scope="module")
def signed_hierarchy(tmp_path_factory):
    """The offline signed tree of signed_hierarchy.py: knotd, a non-validating
    unbound (`resolver_port`) and a validating referee (`referee_port`)."""
    with SignedHierarchy(tmp_path_factory.mktemp("signed")) as h:
        yield h
