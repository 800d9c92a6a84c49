"""make bench: every case at the default thread count and at one thread.

The one-thread run is a child process started with ZORVANE_BENCH_THREADS=1:
before anything is imported it pins itself to one CPU (which oneTBB and OpenCV
both honour) and calls cv2.setNumThreads(1). Only this runner reads the variable.
It takes the last CPUs of its affinity set: CPU 0 serves most interrupts.

The ratio column is ours / the fastest peer library, each timed by its fastest
run; "med" is the same ratio of the medians of those runs. A case may also time a
"copy floor …" (a plain copy of the same bytes): that is no peer but the bound
of a memory-bound kernel, printed as its own ratio (ours / floor).
"""

import importlib
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def _limit_threads():
    threads = os.environ.get("ZORVANE_BENCH_THREADS")
    if threads:
        n = max(1, int(threads))
        cpus = sorted(os.sched_getaffinity(0))[-n:]
        os.sched_setaffinity(0, set(cpus))
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
            os.environ[var] = str(n)
    return threads


def _collect(selected):
    sys.path.insert(0, str(HERE))
    results = []
    for path in sorted(HERE.glob("cases_*.py")):
        family = path.stem[len("cases_"):]
        if selected and family not in selected:
            continue
        module = importlib.import_module(path.stem)
        from harness import measure

        for case in module.cases():
            results.append({"family": family, "name": case.name, **measure(case)})
    return results


FLOOR_PREFIX = "copy floor"


def _is_floor(label):
    return label.startswith(FLOOR_PREFIX)


def _fmt_row(r):
    """(best peer label, its seconds, ours / best peer, the same ratio of
    medians, ours / copy floor).

    A copy floor (a plain copy of the same bytes) is not a peer: it bounds what
    a memory-bound kernel can reach, so it gets its own ratio and never stands
    as the best peer.
    """
    peers = {k: v for k, v in r["peers"].items() if not _is_floor(k)}
    floors = [v for k, v in r["peers"].items() if _is_floor(k)]
    best_label, best = min(peers.items(), key=lambda kv: kv[1]) if peers else ("-", float("nan"))
    ratio = r["ours"] / best if peers else float("nan")
    median_ratio = r["ours_median"] / r["peers_median"][best_label] if peers else float("nan")
    floor_ratio = r["ours"] / min(floors) if floors else float("nan")
    return best_label, best, ratio, median_ratio, floor_ratio


def _floor_text(x):
    return f"{x:6.2f}" if x == x else f"{'':>6}"


def main():
    selected = set(sys.argv[1:])
    threads = _limit_threads()
    if threads:
        import cv2

        cv2.setNumThreads(int(threads))
        json.dump(_collect(selected), sys.stdout)
        return

    default = _collect(selected)
    env = dict(os.environ, ZORVANE_BENCH_THREADS="1")
    child = subprocess.run([sys.executable, __file__, *sys.argv[1:]], env=env, check=True,
                           stdout=subprocess.PIPE, text=True)
    single = {(r["family"], r["name"]): r for r in json.loads(child.stdout)}

    head = (f"{'case':<58} {'best peer':<22} {'ours ms':>9} {'peer ms':>9} {'ratio':>6} {'med':>6} {'floor':>6} | "
            f"{'1T ours':>9} {'1T peer':>9} {'1T ratio':>8} {'1T med':>6} {'1T floor':>8}")
    print(head)
    print("-" * len(head))
    for r in default:
        label, best, ratio, med, floor = _fmt_row(r)
        s = single.get((r["family"], r["name"]))
        if s:
            _, best1, ratio1, med1, floor1 = _fmt_row(s)
            tail = f"{s['ours'] * 1e3:9.3f} {best1 * 1e3:9.3f} {ratio1:8.2f} {med1:6.2f} {_floor_text(floor1):>8}"
        else:
            tail = ""
        print(f"{r['name']:<58} {label:<22} {r['ours'] * 1e3:9.3f} {best * 1e3:9.3f} {ratio:6.2f} {med:6.2f} "
              f"{_floor_text(floor)} | {tail}")
        for peer, t in sorted(r["peers"].items(), key=lambda kv: kv[1]):
            print(f"{'':<8}{peer:<50} {'':<22} {'':>9} {t * 1e3:9.3f}")

if __name__ == "__main__":
    main()
