"""The log output: line format, colours, the directive list and its
environment override."""

import re

from tarnlib import base_config, plain_upstream

LINE_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) \S+: .+$")


def test_lines_have_the_fixed_format_without_colours(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name="format")
    d.stop()
    lines = d.stdout().splitlines()
    assert lines
    for line in lines:
        assert LINE_RE.match(line), line
    assert "\x1b[" not in d.stdout()
    listening = d.log_lines("TarnDNS listening")[0]
    assert " INFO tarndnsd: TarnDNS listening udp=[127.0.0.1:" in listening


def test_colours_unless_no_color(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), env={"NO_COLOR": ""}, name="colour")
    d.stop()
    assert "\x1b[" in d.stdout()


def test_unusable_directive_is_ignored_with_a_line(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)], logging={"level": "warn,tarndns=loud"}),
                       name="badlevel")
    d.stop()
    assert d.stderr().splitlines()[0].startswith("ignoring `tarndns=loud`: ")
    # The other directives still apply: the daemon's own info lines are there.
    assert d.log_lines("TarnDNS listening")


def test_level_error_keeps_own_info_lines(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)], logging={"level": "error"}), name="error")
    d.query("www.test", "A")
    d.stop()
    assert d.log_lines("TarnDNS listening") and d.log_lines("kind=DaemonStopped")
    assert not d.log_lines("tarndns_server")  # library info lines stay out


def test_environment_filter_replaces_the_built_list(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), env={"TARNDNS_LOG": "debug"},
                       name="envfilter")
    d.query("www.test", "A")
    assert d.status()["privacy"]["query_logging"].startswith("disabled in config, but TARNDNS_LOG")
    d.stop()
    # A broad filter lets the server's per-response line (with the name) through.
    assert any("www.test" in line for line in d.log_lines("tarndns_server"))
    # Query debugging stays off: its event is never built.
    assert not d.log_lines("tarndns::query_debug")


def test_invalid_environment_filter_is_passed_over_silently(knot, daemon_factory):
    d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), env={"TARNDNS_LOG": "tarndns=loud"},
                       name="envbad")
    d.query("www.test", "A")
    d.stop()
    assert "ignoring" not in d.stderr()
    assert d.log_lines("TarnDNS listening")
    assert "www.test" not in d.stdout()
