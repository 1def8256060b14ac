"""The status socket and its document, the counters after a known sequence
of queries, and the audit file."""

import json
import os
import stat
import socket
import threading

import dns.message
import pytest

from tarnlib import base_config, build_version, plain_upstream, read_status_raw

COUNTER_NAMES = ["queries_total", "queries_udp", "queries_tcp", "blocked", "allow_overrides", "cname_blocked",
                 "rebind_blocked", "local_zone_answers", "forwarded", "nxdomain", "servfail", "refused",
                 "notimp", "upstream_errors", "upstream_timeouts", "failovers", "malformed"]


def status_config(knot, **sections):
    return base_config(
        [plain_upstream("knot", knot.port)],
        policy={"block_domains": ["ads.test"], "allow_domains": ["ok.ads.test"]},
        local_zone=[{"name": "lan", "record": [{"name": "host", "rtype": "A", "value": "10.0.0.2"}]}],
        **sections)


@pytest.fixture(scope="module")
def daemon(knot, daemon_factory):
    return daemon_factory(status_config(knot))


def test_counters_after_a_known_sequence(knot, daemon_factory):
    d = daemon_factory(status_config(knot), name="counters")
    d.query("host.lan", "A")                   # local_zone_answers
    d.query("missing.lan", "A")                # local_zone_answers, nxdomain
    d.query("ads.test", "A")                   # blocked, nxdomain
    d.query("ok.ads.test", "A")                # allow_overrides, forwarded
    d.query("www.test", "A", tcp=True)         # forwarded (tcp)
    d.query("absent.test", "A")                # forwarded, nxdomain
    d.query("cloak.test", "A")                 # forwarded, cname_blocked, blocked, nxdomain
    d.query("rebind.test", "A")                # forwarded, rebind_blocked, blocked, nxdomain
    d.query("www.test", "A", rdclass="CH")     # refused
    d.query("www.test", "A", edns_version=1)       # nothing beyond the totals
    m = d.status()["metrics"]
    assert list(m) == sorted(COUNTER_NAMES)
    assert m == {
        "queries_total": 10, "queries_udp": 9, "queries_tcp": 1,
        "blocked": 3, "allow_overrides": 1, "cname_blocked": 1, "rebind_blocked": 1,
        "local_zone_answers": 2, "forwarded": 5, "nxdomain": 5, "servfail": 0, "refused": 1,
        "notimp": 0, "upstream_errors": 0, "upstream_timeouts": 0, "failovers": 0, "malformed": 0,
    }


def test_document_shape(daemon):
    raw = read_status_raw(daemon.status_path())
    assert raw.endswith(b"\n") and raw.count(b"\n") == 1
    doc = json.loads(raw)
    assert list(doc) == ["health", "metrics", "mode", "policy", "privacy", "product", "resolvers",
                         "uptime_secs", "version"]
    assert raw.decode().rstrip("\n") == json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    assert doc["mode"] == "forwarding" and doc["product"] == "TarnDNS" and doc["version"] == build_version()
    assert isinstance(doc["uptime_secs"], int) and doc["uptime_secs"] >= 0
    assert doc["privacy"] == {"ecs": "never sent", "plaintext_upstreams": True,
                              "query_logging": "disabled", "telemetry": "none"}
    assert doc["policy"]["block_rules"] == 1 and doc["policy"]["local_zones"] == 1
    assert "default" in doc["health"] and "default" in doc["resolvers"]["groups"]


def test_socket_is_owner_only(daemon):
    mode = os.stat(daemon.status_path()).st_mode
    assert stat.S_ISSOCK(mode)
    assert stat.S_IMODE(mode) == 0o600


def test_clients_are_served_in_turn(daemon):
    results = []

    def client():
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(str(daemon.status_path()))
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            results.append(json.loads(data))

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(results) == 4


def test_clients_that_send_data_or_go_away_do_not_stop_the_daemon(daemon):
    for i in range(20):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(str(daemon.status_path()))
            if i % 2:
                try:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")  # never read by the daemon
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the daemon had already answered and closed
    assert daemon.status()["product"] == "TarnDNS"
    assert daemon.proc.poll() is None


@pytest.mark.parametrize("env, text", [
    ({"TARNDNS_LOG": ""}, "disabled in config, but TARNDNS_LOG is set and overrides the filter"),
    ({}, "disabled"),
])
def test_query_logging_reports_the_filter_variable(knot, daemon_factory, env, text):
    d = daemon_factory(status_config(knot), env=env, name="qlog")
    assert d.status()["privacy"]["query_logging"] == text


def leave_socket_file(path):
    """A socket file nobody listens on, as a daemon that was killed leaves."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(str(path))


def test_stale_socket_file_is_replaced_and_parents_created(knot, daemon_factory, tmp_path):
    path = tmp_path / "deep" / "er" / "status.sock"
    path.parent.mkdir(parents=True)
    leave_socket_file(path)
    assert stat.S_ISSOCK(os.lstat(path).st_mode)
    d = daemon_factory(status_config(knot, daemon={"status_socket": str(path)}), name="stale")
    assert d.status()["product"] == "TarnDNS"
    d2 = daemon_factory(status_config(knot, daemon={"status_socket": str(tmp_path / "new" / "dir" / "s.sock")}),
                        name="parents")
    assert d2.status()["product"] == "TarnDNS"


@pytest.mark.parametrize("case", ["file-as-parent", "directory-at-path", "data-file-at-path"])
def test_status_socket_failure_does_not_stop_serving(knot, daemon_factory, tmp_path, case):
    if case == "file-as-parent":
        (tmp_path / "blocker").write_text("a file where a directory should be")
        path = tmp_path / "blocker" / "s.sock"
    elif case == "directory-at-path":
        path = tmp_path / "a-directory"
        path.mkdir()
    else:
        path = tmp_path / "zones.txt"  # a typo in the path names a data file
        path.write_text("precious data\n")
    d = daemon_factory(status_config(knot, daemon={"status_socket": str(path)}), start=False, name="nostatus")
    d.start(wait=False)
    d.wait_listening()
    assert d.log_lines("status socket failed; continuing without")
    assert d.query("host.lan", "A").rcode() == 0
    assert d.stop() == 0
    assert path.exists() == (case != "file-as-parent")  # what stood at the path is left alone
    if case == "data-file-at-path":
        assert path.read_text() == "precious data\n"


def test_status_socket_on_the_audit_log_keeps_the_audit_log(knot, daemon_factory):
    d = daemon_factory(status_config(knot, daemon={"status_socket": "audit/audit.jsonl"}), start=False,
                       name="sameaspath")
    d.start(wait=False)
    d.wait_listening()
    assert d.log_lines("status socket failed; continuing without")
    assert d.stop() == 0
    kinds = [r["kind"] for r in d.audit_records()]
    assert kinds[0] == "policy_loaded" and kinds[-1] == "daemon_stopped"


def test_a_daemon_that_stops_leaves_the_socket_of_the_one_that_took_its_path(knot, daemon_factory, tmp_path):
    path = tmp_path / "shared.sock"
    cfg = status_config(knot, daemon={"status_socket": str(path)})
    first = daemon_factory(cfg, name="first")
    second = daemon_factory(cfg, name="second")  # removes the first one's socket and binds its own
    assert first.stop() == 0
    assert stat.S_ISSOCK(os.lstat(path).st_mode)
    assert second.status()["product"] == "TarnDNS"
    assert second.stop() == 0
    assert not path.exists()


def test_audit_file_holds_records_in_order(knot, daemon_factory):
    d = daemon_factory(status_config(knot, logging={"debug_queries": True},
                                     listeners={"allow_non_loopback": True}), name="audit")
    d.query("host.lan", "A")
    assert d.stop() == 0
    records = d.audit_records()
    kinds = [r["kind"] for r in records if not r["kind"].startswith("upstream_")]
    assert kinds == ["policy_loaded", "plaintext_upstreams_enabled", "dnssec_disabled", "query_debug_enabled",
                     "non_loopback_listener_enabled", "daemon_started", "daemon_stopped"]
    for r in records:
        assert list(r) == ["ts_unix", "kind", "detail"] and r["ts_unix"] > 0
    by_kind = {r["kind"]: r["detail"] for r in records}
    assert by_kind["daemon_started"]["version"] == build_version()
    assert by_kind["daemon_started"]["config_digest"] == by_kind["policy_loaded"]["config_digest"]
    assert len(by_kind["policy_loaded"]["config_digest"]) == 64
    assert by_kind["policy_loaded"]["summary"]["local_zones"] == 1
    assert by_kind["plaintext_upstreams_enabled"] == {"note": "explicit configuration opt-in"}
    assert by_kind["daemon_stopped"] == {}
    assert by_kind["non_loopback_listener_enabled"] == {}
    # Each record is also logged at info.
    assert len(d.log_lines("tarndns::audit: audit")) >= len(kinds)


def test_audit_appends_across_runs(knot, daemon_factory, tmp_path):
    cfg = status_config(knot, daemon={"audit_log": str(tmp_path / "a" / "audit.jsonl")})
    for i in range(2):
        d = daemon_factory(cfg, name=f"append{i}")
        assert d.stop() == 0
    kinds = [json.loads(line)["kind"] for line in (tmp_path / "a" / "audit.jsonl").read_text().splitlines()]
    assert kinds.count("daemon_started") == 2 and kinds.count("daemon_stopped") == 2
