"""Side-by-side timing of zorvane against OpenCV / PIL / NumPy.

A benchmark module `bench/cases_<family>.py` defines `cases()`, returning a list
of `Case` objects. Each case builds its input once and offers one callable for
ours and one per peer; all of them run on the same input in this process and
are timed as the median of repeated runs.
"""

import ctypes
import os
import pathlib
import statistics
import time


class Case:
    def __init__(self, name, ours, peers):
        """name: row label; ours: zero-argument callable; peers: {label: callable}."""
        self.name = name
        self.ours = ours
        self.peers = peers


def median_seconds(fn, min_time=0.25, max_runs=200, min_runs=5):
    fn()  # warm up: first-touch allocations, lazy tables, thread pool start
    times = []
    start = time.perf_counter()
    while len(times) < max_runs:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if len(times) >= min_runs and time.perf_counter() - start > min_time:
            break
    return statistics.median(times)


def measure(case):
    """Returns (ours_s, {peer: s})."""
    ours = median_seconds(case.ours)
    peers = {label: median_seconds(fn) for label, fn in case.peers.items()}
    return ours, peers


def bench_lib():
    """The build tree's libmivra_bench.so: C entry points for kernels that have
    no Python function of their own ($BUILD names another build tree)."""
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(os.environ.get("BUILD", root / "build"))
    if not build.is_absolute():
        build = root / build
    return ctypes.CDLL(str(build / "libmivra_bench.so"))
