"""Side-by-side timing of zorvane against OpenCV / PIL / NumPy.

A benchmark module `bench/cases_<family>.py` defines `cases()`, returning a list
of `Case` objects. Each case builds its input once and offers one callable for
ours and one per peer; all of them run on the same input in this process and
are timed in interleaved rounds of repeated runs (see `measure`).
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


ROUNDS = 5


def _block(fn, budget, max_runs, min_runs, times, warm):
    """One round of one callable: a warm-up run if it is cheap (its own data
    back in cache), then timed runs until the budget is spent."""
    if warm:
        fn()
    start = time.perf_counter()
    runs = 0
    while runs < max_runs:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        runs += 1
        if runs >= min_runs and time.perf_counter() - start > budget:
            break


def measure(case, min_time=0.25, max_runs=200, min_runs=5):
    """Returns {"ours": s, "peers": {peer: s}, "ours_median": s, "peers_median": {peer: s}}.

    Ours and the peers run in interleaved rounds (ours, peer 1, peer 2, ...,
    then again, the order rotated each round), each round a block of repeated
    runs of one callable. A host
    whose speed drifts over seconds (other tenants, frequency changes) then
    slows both sides alike instead of whichever happened to run in the slow
    second; within a block each callable keeps its own data in cache, as it
    would in a loop of its own.

    Each callable's time is its fastest run: on a shared host, interference
    (other tenants' memory traffic, preemption) only ever adds time, and it
    swung medians of one build by up to 2x between runs, while the fastest
    runs of ours and the peers stayed within a few per cent. The medians of
    the same runs are returned beside them.
    """
    fns = [case.ours, *case.peers.values()]
    times = [[] for _ in fns]
    cheap = []
    for fn in fns:
        t0 = time.perf_counter()
        fn()  # first-touch allocations, lazy tables, thread pool start
        cheap.append(time.perf_counter() - t0 < min_time / (4 * ROUNDS))
    budget = min_time / ROUNDS
    per_round_max = max(1, -(-max_runs // ROUNDS))
    per_round_min = max(1, -(-min_runs // ROUNDS))
    order = list(range(len(fns)))
    for r in range(ROUNDS):
        k = r % len(fns)
        for i in order[k:] + order[:k]:
            _block(fns[i], budget, per_round_max, per_round_min, times[i], cheap[i])
    best = [min(ts) for ts in times]
    medians = [statistics.median(ts) for ts in times]
    return {"ours": best[0], "peers": dict(zip(case.peers, best[1:])),
            "ours_median": medians[0], "peers_median": dict(zip(case.peers, medians[1:]))}


def bench_lib():
    """The build tree's libmivra_bench.so: C entry points for kernels that have
    no Python function of their own ($BUILD names another build tree)."""
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(os.environ.get("BUILD", root / "build"))
    if not build.is_absolute():
        build = root / build
    return ctypes.CDLL(str(build / "libmivra_bench.so"))
