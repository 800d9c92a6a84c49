"""Depth under masks: depth.sample_depth on a 640x480 uint16 depth image with
100 instance-like masks (ellipses of varied size), median and mean, at the
depth resolution and at a quarter of it (nearest-neighbour mapping), against a
NumPy loop over the masks (boolean selection, np.partition / integer mean)."""

import numpy as np

from harness import Case
from zorvane.depth import sample_depth

H, W = 480, 640


def _masks(h, w, count=100):
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:h, 0:w]
    masks = []
    for _ in range(count):
        cy, cx = rng.uniform(0, h), rng.uniform(0, w)
        ry, rx = rng.uniform(0.02, 0.25) * h, rng.uniform(0.02, 0.25) * w
        masks.append((((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1).astype(np.uint8))
    return masks


def _numpy_same(depth, masks, method):
    valid = depth != 0
    out = []
    for m in masks:
        v = depth[(m != 0) & valid]
        if v.size == 0:
            out.append((0, False))
        elif method == "median":
            out.append((int(np.partition(v, v.size // 2)[v.size // 2]), True))
        else:
            out.append((int(v.sum(dtype=np.uint64)) // v.size, True))
    return out


def _numpy_resampled(depth, masks, method):
    h, w = masks[0].shape
    ys = np.minimum(h - 1, np.arange(H) * h // H)
    xs = np.minimum(w - 1, np.arange(W) * w // W)
    return _numpy_same(depth, [m[ys][:, xs] for m in masks], method)


def cases():
    rng = np.random.default_rng(0)
    depth = rng.integers(300, 8000, (H, W), dtype=np.uint16)
    depth[rng.random((H, W)) < 0.1] = 0
    full, quarter = _masks(H, W), _masks(H // 4, W // 4)
    rows = []
    for label, masks, peer in (("640x480 masks", full, _numpy_same), ("160x120 masks", quarter, _numpy_resampled)):
        for method in ("median", "mean"):
            assert sample_depth(depth, masks, method) == peer(depth, masks, method)
            rows.append(Case(f"sample_depth {method}, 100 {label}",
                             lambda masks=masks, method=method: sample_depth(depth, masks, method),
                             {"numpy loop": lambda masks=masks, method=method, peer=peer: peer(depth, masks, method)}))
    return rows
