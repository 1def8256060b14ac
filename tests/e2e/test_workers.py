"""The runtime starts one worker per processor the daemon may run on: a
daemon pinned to fewer CPUs (taskset, a cpuset) starts fewer threads."""

import os

import pytest

from tarnlib import base_config, plain_upstream


def thread_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


def start_pinned(daemon_factory, knot, cpus: set[int], name: str):
    # The child inherits the affinity mask of the process that starts it,
    # as it would under taskset.
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        d = daemon_factory(base_config([plain_upstream("knot", knot.port)]), name=name)
    finally:
        os.sched_setaffinity(0, saved)
    assert d.query("www.test", "A").rcode() == 0
    return d


def test_workers_follow_the_affinity_mask(knot, daemon_factory):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs")
    one = start_pinned(daemon_factory, knot, {cpus[0]}, "one-cpu")
    two = start_pinned(daemon_factory, knot, set(cpus[:2]), "two-cpus")
    one_threads, two_threads = thread_count(one.proc.pid), thread_count(two.proc.pid)
    # One more CPU in the mask is exactly one more worker; the main thread
    # and the single worker are all a one-CPU daemon runs.
    assert two_threads - one_threads == 1
    assert one_threads == 2
    assert one.stop() == 0 and two.stop() == 0
