"""The command line: exit statuses, `check` output and the rejection report."""

import json
import socket

import pytest

from tarnlib import Daemon, base_config, build_version, free_port, plain_upstream, run_cli, to_toml

REJECTED = "configuration rejected [TD-CONFIG-INVALID]: configuration invalid"


def write_config(tmp_path, doc, name="tarndnsd.toml"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else to_toml(doc))
    return path


def valid_doc(**sections):
    return base_config([plain_upstream("knot", 5399)], **sections)


@pytest.mark.parametrize(
    "args",
    [
        ["run"],                    # -c missing
        ["-c", "x.toml", "run"],    # option before the subcommand
        ["run", "-c", ""],          # empty value
        ["run", "-c", "a", "-c", "b"],  # given twice
        ["serve", "-c", "x.toml"],  # unknown subcommand
        ["check", "--bogus"],
    ],
)
def test_usage_errors_exit_2_on_stderr(args):
    r = run_cli(*args)
    assert r.returncode == 2, r
    assert r.stdout == ""
    assert r.stderr.strip() != ""


def test_no_argument_shows_help_on_stderr():
    r = run_cli()
    assert r.returncode == 2
    assert r.stdout == ""
    assert "run" in r.stderr and "check" in r.stderr
    assert "TarnDNS privacy-first DNS resolver daemon" in r.stderr


@pytest.mark.parametrize("flag", ["-V", "--version"])
def test_version(flag):
    r = run_cli(flag)
    assert r.returncode == 0
    assert build_version() in r.stdout


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["run", "--help"], ["help"], ["help", "check"]])
def test_help_goes_to_stdout(args):
    r = run_cli(*args)
    assert r.returncode == 0, r
    assert "-c" in r.stdout or "run" in r.stdout


def test_missing_config_file_is_rejected(tmp_path):
    r = run_cli("check", "-c", str(tmp_path / "absent.toml"))
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert lines[0] == REJECTED
    assert len(lines) == 2 and lines[1].startswith("  - ")


def test_every_validation_problem_is_listed_in_order(tmp_path):
    doc = {
        "listeners": {"udp": ["0.0.0.0:5300"], "tcp": []},
        "upstream": [{"name": "u", "transport": "udp"}],
        "health": {"interval_secs": 0},
    }
    r = run_cli("check", "-c", str(write_config(tmp_path, doc)))
    assert r.returncode == 2
    lines = r.stderr.splitlines()
    assert lines[0] == REJECTED
    details = [line[4:] for line in lines[1:]]
    assert all(line.startswith("  - ") for line in lines[1:])
    assert details == [
        "upstream 'u': plaintext transport requires failure.allow_plaintext_upstreams = true "
        "(explicit opt-in; TarnDNS never falls back to plaintext silently)",
        "upstream 'u': plain transport requires 'address'",
        "listener 0.0.0.0:5300 is not loopback; set listeners.allow_non_loopback = true to serve a network (spec §11)",
        "health.interval_secs must be > 0",
    ]


def test_toml_error_is_one_multiline_detail(tmp_path):
    r = run_cli("check", "-c", str(write_config(tmp_path, "[daemon\n")))
    assert r.returncode == 2
    assert r.stderr.startswith(REJECTED + "\n  - TOML parse error")


def test_check_prints_summary_as_last_stdout_line(tmp_path):
    (tmp_path / "audit").mkdir()  # no warning about the audit directory
    blocklist = tmp_path / "lists" / "block.txt"
    blocklist.parent.mkdir()
    blocklist.write_text("# comment\nads.example\nads.example\n0.0.0.0 tracker.example localhost\nbad!name\n")
    doc = valid_doc(
        policy={"block_files": ["lists/block.txt"], "block_domains": ["*.wild.example", "more.example"],
                "allow_domains": ["ok.ads.example"], "block_response": "zero_ip", "rebinding": "block_all"},
        local_zone=[{"name": "lan", "record": [{"name": "host", "rtype": "A", "value": "10.0.0.2"}]}],
        routing={"split": [{"suffix": "corp.example", "group": "default"}]},
        logging={"level": "error", "debug_queries": True},
    )
    r = run_cli("check", "-c", str(write_config(tmp_path, doc)))
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    summary = json.loads(lines[-1])
    assert list(summary) == ["ok", "policy", "resolvers", "warnings"]
    assert summary["ok"] is True and summary["warnings"] == []
    policy = summary["policy"]
    assert policy == {
        "allow_rules": 1,
        "block_response": "ZeroIp",
        "block_rules": 4,
        "cname_cloaking": True,
        "files": [{"added": 2, "duplicates": 1, "file": str(tmp_path / "lists" / "block.txt"),
                   "skipped_invalid": 1, "skipped_over_limit": 0}],
        "local_records": 1,
        "local_zones": 1,
        "rebinding_mode": "BlockAll",
        "split_rules": 1,
    }
    assert summary["resolvers"]["default_group"] == "default"
    # The build-up's audit records are logged at info (query_debug_enabled
    # included), though check itself never enables query debugging.
    before = "\n".join(lines[:-1])
    assert "kind=PolicyLoaded" in before
    assert "kind=QueryDebugEnabled" in before
    # Compact, keys sorted.
    assert lines[-1] == json.dumps(summary, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_check_warns_about_the_audit_directory(tmp_path):
    doc = valid_doc(daemon={"audit_log": "missing-dir/audit.jsonl"})
    r = run_cli("check", "-c", str(write_config(tmp_path, doc)))
    assert r.returncode == 0
    warning = (f"warning: audit log directory {tmp_path / 'missing-dir'} does not exist yet; the daemon "
               "will try to create it at startup (needs write permission on the parent)")
    assert r.stderr.splitlines() == [warning]
    assert json.loads(r.stdout.splitlines()[-1])["warnings"] == [warning[len("warning: "):]]
    assert not (tmp_path / "missing-dir").exists()  # check opens no audit file


def test_check_warns_when_audit_parent_is_a_file_or_unwritable(tmp_path):
    (tmp_path / "plain").write_text("")
    r = run_cli("check", "-c", str(write_config(tmp_path, valid_doc(daemon={"audit_log": "plain/a.jsonl"}))))
    assert r.stderr.strip() == f"warning: audit log parent {tmp_path / 'plain'} exists but is not a directory"
    ro = tmp_path / "ro"
    ro.mkdir()
    ro.chmod(0o555)
    r = run_cli("check", "-c", str(write_config(tmp_path, valid_doc(daemon={"audit_log": "ro/a.jsonl"}))))
    assert "is not writable by this user" in r.stderr
    assert r.returncode == 0


def test_check_rejects_oversized_block_list_without_warnings(tmp_path):
    (tmp_path / "big.txt").write_text("a.example\n" * 10)  # 100 bytes
    doc = valid_doc(policy={"block_files": ["big.txt"]}, limits={"max_list_bytes": 99},
                    daemon={"audit_log": "missing-dir/audit.jsonl"})
    r = run_cli("check", "-c", str(write_config(tmp_path, doc)))
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.splitlines() == [
        REJECTED, f"  - block list {tmp_path / 'big.txt'} is 100 bytes, over limits.max_list_bytes"]
    # Exactly at the limit loads.
    doc["limits"]["max_list_bytes"] = 100
    assert run_cli("check", "-c", str(write_config(tmp_path, doc))).returncode == 0


def test_check_rejects_invalid_utf8_block_list_and_bad_domains(tmp_path):
    (tmp_path / "bin.txt").write_bytes(b"ok.example\n\xff\xfe\n")
    r = run_cli("check", "-c", str(write_config(tmp_path, valid_doc(policy={"block_files": ["bin.txt"]}))))
    assert r.returncode == 2
    assert r.stderr.splitlines()[1].startswith(f"  - block list {tmp_path / 'bin.txt'}: ")
    r = run_cli("check", "-c", str(write_config(tmp_path, valid_doc(policy={"block_files": ["nope.txt"]}))))
    assert r.returncode == 2
    assert r.stderr.splitlines()[1].startswith(f"  - block list {tmp_path / 'nope.txt'}: ")


def test_check_binds_nothing(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        port = busy.getsockname()[1]
        doc = valid_doc(listeners={"udp": [f"127.0.0.1:{port}"], "tcp": []})
        assert run_cli("check", "-c", str(write_config(tmp_path, doc))).returncode == 0


def test_run_with_invalid_config_writes_no_log_line(tmp_path):
    r = run_cli("run", "-c", str(write_config(tmp_path, {"health": {"interval_secs": 0}})))
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.startswith(REJECTED)


def test_listener_in_use_fails_with_status_2(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as busy:
        busy.bind(("127.0.0.1", 0))
        port = busy.getsockname()[1]
        doc = valid_doc(listeners={"udp": ["127.0.0.1:0", f"127.0.0.1:{port}"], "tcp": []})
        d = Daemon(tmp_path / "d", doc)
        d.start(wait=False)
        try:
            assert d.wait_exit() == 2
        finally:
            d.kill()
    out = d.stdout()
    assert 'listener bind failed code="TD-CONFIG-INVALID" error=configuration invalid' in out
    assert "TarnDNS listening" not in out
    kinds = [r["kind"] for r in d.audit_records()]
    assert kinds[-1] == "daemon_started" and "daemon_stopped" not in kinds


def _fails_to_bind(d: Daemon):
    d.start(wait=False)
    try:
        assert d.wait_exit() == 2
    finally:
        d.kill()
    assert 'listener bind failed code="TD-CONFIG-INVALID" error=configuration invalid' in d.stdout()
    assert "TarnDNS listening" not in d.stdout()


# Every worker reads a UDP listener through sockets that share its port;
# the port is shared with those siblings only, never with a second
# listener of the configuration or another daemon.
def test_udp_address_named_twice_fails_its_second_bind(tmp_path):
    port = free_port()
    doc = valid_doc(listeners={"udp": [f"127.0.0.1:{port}", f"127.0.0.1:{port}"], "tcp": []})
    _fails_to_bind(Daemon(tmp_path / "d", doc, env={"TARNDNS_WORKERS": "2"}))


def test_second_daemon_on_a_served_udp_port_fails(tmp_path):
    first = Daemon(tmp_path / "first", valid_doc(listeners={"udp": ["127.0.0.1:0"], "tcp": []}),
                   env={"TARNDNS_WORKERS": "2"}).start()
    try:
        port = first.udp[0][1]
        second = Daemon(tmp_path / "second", valid_doc(listeners={"udp": [f"127.0.0.1:{port}"], "tcp": []}),
                        env={"TARNDNS_WORKERS": "2"})
        _fails_to_bind(second)
        assert first.proc.poll() is None
    finally:
        assert first.stop() == 0


def test_run_startup_failure_logs_code_only(tmp_path):
    doc = valid_doc(policy={"block_files": ["absent-list.txt"]})
    d = Daemon(tmp_path / "d", doc)
    d.start(wait=False)
    try:
        assert d.wait_exit() == 2
    finally:
        d.kill()
    assert 'startup failed code="TD-CONFIG-INVALID" error=configuration invalid' in d.stdout()
    assert "absent-list" not in d.stdout()
    # check shows the detail.
    r = run_cli("check", "-c", str(d.config_path))
    assert r.stderr.splitlines() == [
        REJECTED, f"  - block list {d.dir / 'absent-list.txt'}: No such file or directory (os error 2)"]


def test_closed_standard_output_is_reopened_on_the_null_device(tmp_path):
    import os
    import subprocess
    from tarnlib import TARNDNSD
    path = write_config(tmp_path, valid_doc())
    r = subprocess.run([TARNDNSD, "check", "-c", str(path)], stderr=subprocess.PIPE, text=True, timeout=60,
                       preexec_fn=lambda: os.close(1))
    assert r.returncode == 0, r.stderr


def test_summary_write_to_a_gone_reader_is_an_abnormal_end(tmp_path):
    import os
    import subprocess
    from tarnlib import TARNDNSD
    path = write_config(tmp_path, valid_doc())
    read_end, write_end = os.pipe()
    os.close(read_end)  # every write to the pipe fails with EPIPE
    try:
        r = subprocess.run([TARNDNSD, "check", "-c", str(path)], stdout=write_end, stderr=subprocess.PIPE,
                           text=True, timeout=60, env={**os.environ, "NO_COLOR": "1"})
    finally:
        os.close(write_end)
    # Not killed by SIGPIPE: the failed write is reported and the status is 101.
    assert r.returncode == 101, r
    assert r.stderr.strip() != ""
