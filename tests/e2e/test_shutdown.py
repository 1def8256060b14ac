"""Shutdown on SIGTERM, SIGINT and SIGHUP: exit status 0, the stop event and
audit record, the status socket removed."""

import contextlib
import signal
import time

import pytest

from tarnlib import base_config, plain_upstream


@contextlib.contextmanager
def sighup_inherited_as(disposition):
    """Children started meanwhile inherit `disposition` for SIGHUP (SIG_IGN
    is what nohup gives them), whatever this process was started with."""
    old = signal.signal(signal.SIGHUP, disposition)
    try:
        yield
    finally:
        signal.signal(signal.SIGHUP, old)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_signal_shuts_down_in_order(knot, daemon_factory, sig):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name=f"sig{int(sig)}", start=False)
    with sighup_inherited_as(signal.SIG_DFL):
        d.start()
    assert d.query("www.test", "A").rcode() == 0
    sock = d.status_path()
    assert sock.exists()
    assert d.stop(sig) == 0
    assert not sock.exists()
    out = d.stdout()
    assert "shutdown signal received" in out
    assert out.index("shutdown signal received") < out.index("kind=DaemonStopped")
    records = d.audit_records()
    assert records[-1]["kind"] == "daemon_stopped" and records[-1]["detail"] == {}


def test_sighup_stays_ignored_when_started_under_nohup(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name="nohup", start=False)
    with sighup_inherited_as(signal.SIG_IGN):
        d.start()
    d.proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)  # room for a wrong reaction; nothing is timed
    assert d.proc.poll() is None
    assert d.query("www.test", "A").rcode() == 0
    assert not d.log_lines("shutdown signal received")
    assert d.stop() == 0


def test_second_signal_during_shutdown_is_harmless(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name="double")
    d.proc.send_signal(signal.SIGTERM)
    d.proc.send_signal(signal.SIGINT)
    assert d.wait_exit() == 0
    assert d.audit_records()[-1]["kind"] == "daemon_stopped"


def test_tcp_only_and_udp_only_listeners(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)],
                                   listeners={"udp": ["127.0.0.1:0"], "tcp": []}), name="udponly")
    assert d.tcp == [] and len(d.udp) == 1
    assert "tcp=[]" in d.log_lines("TarnDNS listening")[0]
    assert d.stop() == 0


def test_udp_and_tcp_on_the_same_port(knot, daemon_factory):
    from tarnlib import free_port
    port = free_port()
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)],
                                   listeners={"udp": [f"127.0.0.1:{port}"], "tcp": [f"127.0.0.1:{port}"]}),
                       name="sameport")
    assert d.udp == [("127.0.0.1", port)] and d.tcp == [("127.0.0.1", port)]
    assert d.query("www.test", "A", tcp=True).rcode() == 0
    assert d.stop() == 0
