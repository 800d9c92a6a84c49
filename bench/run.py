"""make bench: every case at the default thread count and at one thread.

The one-thread run is a child process started with ZORVANE_BENCH_THREADS=1:
before anything is imported it pins itself to one CPU (which oneTBB and OpenCV
both honour) and calls cv2.setNumThreads(1). Only this runner reads the variable.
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
        cpus = sorted(os.sched_getaffinity(0))[:n]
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
            ours, peers = measure(case)
            results.append({"family": family, "name": case.name, "ours": ours, "peers": peers})
    return results


def _fmt_row(r):
    best_label, best = min(r["peers"].items(), key=lambda kv: kv[1]) if r["peers"] else ("-", float("nan"))
    ratio = r["ours"] / best if r["peers"] else float("nan")
    return best_label, best, ratio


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

    head = f"{'case':<58} {'best peer':<22} {'ours ms':>9} {'peer ms':>9} {'ratio':>6} | {'1T ours':>9} {'1T peer':>9} {'1T ratio':>8}"
    print(head)
    print("-" * len(head))
    for r in default:
        label, best, ratio = _fmt_row(r)
        s = single.get((r["family"], r["name"]))
        if s:
            _, best1, ratio1 = _fmt_row(s)
            tail = f"{s['ours'] * 1e3:9.3f} {best1 * 1e3:9.3f} {ratio1:8.2f}"
        else:
            tail = ""
        print(f"{r['name']:<58} {label:<22} {r['ours'] * 1e3:9.3f} {best * 1e3:9.3f} {ratio:6.2f} | {tail}")
        for peer, t in sorted(r["peers"].items(), key=lambda kv: kv[1]):
            print(f"{'':<8}{peer:<50} {'':<22} {'':>9} {t * 1e3:9.3f}")


if __name__ == "__main__":
    main()
