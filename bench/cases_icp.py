"""Point-to-point ICP: g3d.icp_vanilla on 20k vs 20k points (a rotated and
shifted copy with noise and 2 % outliers), 20 iterations, against the same loop
in NumPy with scipy's cKDTree (nearest target, median/MAD gate on squared
distances, SVD fit with the reflection fix)."""

import numpy as np
from scipy.spatial import cKDTree
from scipy.spatial.transform import Rotation

from harness import Case
from zorvane import g3d

ITERATIONS = 20


def _scene(n=20000):
    rng = np.random.default_rng(0)
    target = rng.uniform(-1, 1, (n, 3))
    r = Rotation.from_euler("zyx", [6, -4, 3], degrees=True).as_matrix()
    source = (target - [0.05, -0.03, 0.02]) @ r + rng.normal(0, 0.002, (n, 3))
    out = rng.random(n) < 0.02
    source[out] = rng.uniform(2, 4, (out.sum(), 3))
    return np.ascontiguousarray(source), target


def _numpy_icp(src, dst, iterations):
    tree = cKDTree(dst)
    cur = src.copy()
    rot, trans = np.eye(3), np.zeros(3)
    n = len(src)
    for _ in range(iterations):
        _, idx = tree.query(cur)
        d2 = ((cur - dst[idx]) ** 2).sum(axis=1)
        m = np.partition(d2, n // 2)[n // 2]
        mad = np.partition(np.abs(d2 - m), n // 2)[n // 2]
        keep = d2 <= m + (mad * 1.4826) * 3
        s, d = cur[keep], dst[idx[keep]]
        cs, cd = s.mean(axis=0), d.mean(axis=0)
        u, _, vt = np.linalg.svd((s - cs).T @ (d - cd))
        v = vt.T
        r = v @ u.T
        if np.linalg.det(r) < 0:
            v[:, 2] = -v[:, 2]
            r = v @ u.T
        t = cd - r @ cs
        cur = cur @ r.T + t
        rot, trans = r @ rot, r @ trans + t
    return rot, trans


def cases():
    source, target = _scene()
    criteria = g3d.ICPConvergenceCriteria(ITERATIONS, 0.0)
    eye, zero = np.eye(3), np.zeros(3)
    return [Case(f"icp_vanilla 20k vs 20k, {ITERATIONS} iterations",
                 lambda: g3d.icp_vanilla(source, target, eye, zero, criteria),
                 {"numpy + cKDTree": lambda: _numpy_icp(source, target, ITERATIONS)})]
