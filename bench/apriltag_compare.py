"""Recall, corner error and false positives of our AprilTag detector against
the AprilTag C library (python3-apriltag, one thread) on generated
photograph-like scenes: small tags (12-20 and 20-30 px per border side) and the
sizes of the detection tests, at decimation 1 and 2, and tag-free scenes.

    BUILD=build /usr/bin/python3 bench/apriltag_compare.py [--json out.json]

BUILD names the build tree whose libmivra_bench.so holds our detector, so two
builds can be compared by running the script twice."""

import argparse
import json
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import apriltag  # noqa: E402

import apriltag_lib as al  # noqa: E402

# name, family, border side range (px), tags per scene, scenes, scene size
CONDITIONS = [
    ("small 12-20 px", "tag36_h11", (12, 20), 12, 6, (480, 640)),
    ("small 20-30 px", "tag36_h11", (20, 30), 12, 6, (480, 640)),
    ("small 12-20 px s41h12", "tagstandard41_h12", (12, 20), 12, 6, (480, 640)),
    ("medium 60-90 px", "tag36_h11", (60, 90), 6, 6, (480, 800)),
    ("medium 60-90 px s41h12", "tagstandard41_h12", (60, 90), 6, 6, (480, 800)),
    ("medium 60-90 px c21h7", "tagcircle21_h7", (60, 90), 6, 6, (480, 800)),
    ("large 150-250 px", "tag36_h11", (150, 250), 2, 6, (480, 800)),
]


BIG = ("tagcircle49_h12", "tagcustom48_h12", "tagstandard52_h13")


def match(dets, truth, fam_name):
    """(found, corner errors, false positives) of one scene."""
    other = sum(1 for d in dets if d["family"] != fam_name)
    found, errs, unpaired = al.match_truth([d for d in dets if d["family"] == fam_name], truth)
    return found, errs, unpaired + other


def theirs(name, decimate):
    det = apriltag.apriltag(al.KINDS[name][1], threads=1, maxhamming=2, decimate=float(decimate), blur=0.0,
                            refine_edges=True)

    def run(img):
        return [{"family": name, "id": r["id"], "hamming": r["hamming"], "center": r["center"],
                 "corners": np.asarray(r["lb-rb-rt-lt"])} for r in det.detect(img)]

    return run


def ours(name, decimate, w, h):
    det = al.Detector([name], w, h, decimate=decimate)
    return lambda img: det.detect(img, threads=1)


def run_all(which):
    rows = []
    for label, name, sides, count, scenes, (h, w) in CONDITIONS:
        fam = al.Family(name)
        for decimate in (1, 2):
            rng = np.random.default_rng(sum(map(ord, label)) * 10 + decimate)
            detect = ours(name, decimate, w, h) if which == "ours" else theirs(name, decimate)
            total = found = fp = 0
            errs = []
            for _ in range(scenes):
                scene, truth = al.photo_scene(rng, fam, h, w, sides, count)
                f, e, p = match(detect(scene), truth, name)
                total += len(truth)
                found += f
                fp += p
                errs += e
            rows.append({"condition": label, "decimate": decimate, "tags": total, "found": found, "fp": fp,
                         "corner_rms": float(np.sqrt(np.mean(np.square(errs)))) if errs else None,
                         "corner_max": float(np.max(errs)) if errs else None})
    # Tag-free scenes, every family. The C library's index for the three
    # families of 48 to 52 bits takes about 7 GB each at two tolerated bit
    # errors, so it is tried on the other six only.
    names = [n for n in al.KINDS if which == "ours" or n not in BIG]
    for decimate in (1, 2):
        h, w = 720, 1280
        per_family = {}
        for n in names:
            rng = np.random.default_rng(900 + decimate)
            det = ours(n, decimate, w, h) if which == "ours" else theirs(n, decimate)
            fp = fp_err = 0
            for _ in range(4):
                scene, _ = al.photo_scene(rng, None, h, w, None, 0)
                got = det(scene)
                # tag16_h5 (distance 5, two errors tolerated) reads texture as
                # codes with bit errors in both libraries: counted apart.
                fp_err += sum(1 for d in got if n == "tag16_h5" and d["hamming"] > 0)
                fp += sum(1 for d in got if not (n == "tag16_h5" and d["hamming"] > 0))
            del det
            per_family[n] = (fp, fp_err)
        small = [v for n, v in per_family.items() if n not in BIG]
        rows.append({"condition": "tag-free 1280x720 x4, 6 families", "decimate": decimate, "tags": 0,
                     "found": 0, "fp": sum(v[0] for v in small), "fp_16h5_hamming": sum(v[1] for v in small),
                     "corner_rms": None, "corner_max": None})
        if which == "ours":
            rows.append({"condition": "tag-free 1280x720 x4, 9 families", "decimate": decimate, "tags": 0,
                         "found": 0, "fp": sum(v[0] for v in per_family.values()),
                         "fp_16h5_hamming": sum(v[1] for v in per_family.values()),
                         "corner_rms": None, "corner_max": None})
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--which", choices=["ours", "c"], default="ours")
    ap.add_argument("--json")
    args = ap.parse_args()
    rows = run_all(args.which)
    for r in rows:
        rms = "-" if r["corner_rms"] is None else f"{r['corner_rms']:.3f}"
        extra = f" (+{r['fp_16h5_hamming']} 16h5 with bit errors)" if "fp_16h5_hamming" in r else ""
        print(f"{r['condition']:<40} dec {r['decimate']}: {r['found']:>3}/{r['tags']:<3} fp {r['fp']}{extra} "
              f"corner rms {rms}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
