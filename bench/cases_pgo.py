"""Pose-graph optimisation: pose_graph_optimize on a 200-pose loop with drift,
against scipy.optimize.least_squares on the same residuals
w * log(Z^-1 T_b T_a^-1) (trust-region reflective with the Jacobian's sparsity
pattern, so finite differences need only a few residual evaluations)."""

import numpy as np
from scipy.optimize import least_squares
from scipy.sparse import lil_matrix
from scipy.spatial.transform import Rotation

from harness import Case
from zorvane import g3d


def _ring(n, radius=5.0):
    a = 2 * np.pi * np.arange(n) / n
    r = Rotation.from_rotvec(np.stack([np.zeros(n), -a, np.zeros(n)], 1)).as_matrix()
    c = np.stack([radius * np.sin(a), 0.3 * np.sin(3 * a), -radius * np.cos(a)], 1)
    return r, -np.einsum("nij,nj->ni", r, c)


def _noise(rng, n, rot, tr):
    return Rotation.from_rotvec(rng.normal(0, rot, (n, 3))).as_matrix(), rng.normal(0, tr, (n, 3))


def _compose(ar, at, br, bt):
    return ar @ br, np.einsum("nij,nj->ni", ar, bt) + at


def _inverse(r, t):
    rt = np.transpose(r, (0, 2, 1))
    return rt, -np.einsum("nij,nj->ni", rt, t)


def loop(n, seed=0):
    """World-to-camera ring poses; nearly exact odometry plus a loop closure as
    (E, 15) edge rows; a start chaining a much worse odometry."""
    rng = np.random.default_rng(seed)
    tr_r, tr_t = _ring(n)
    nxt = np.arange(1, n + 1) % n
    rel_r, rel_t = _compose(tr_r[nxt], tr_t[nxt], *_inverse(tr_r, tr_t))
    z_r, z_t = _compose(*_noise(rng, n, 1e-3, 2e-3), rel_r, rel_t)
    z_r[-1], z_t[-1] = rel_r[-1], rel_t[-1]
    edges = np.concatenate([np.arange(n)[:, None], nxt[:, None], z_r.reshape(n, 9), z_t, np.ones((n, 1))], 1)
    d_r, d_t = _compose(*_noise(rng, n, 0.02, 0.05), rel_r, rel_t)
    start_r, start_t = [tr_r[0]], [tr_t[0]]
    for i in range(n - 1):
        start_r.append(d_r[i] @ start_r[-1])
        start_t.append(d_r[i] @ start_t[-1] + d_t[i])
    return np.array(start_r), np.array(start_t), edges


def _se3_log(r, t):
    """Batched [upsilon, omega] of rigid motions."""
    w = Rotation.from_matrix(r).as_rotvec()
    th = np.linalg.norm(w, axis=1)
    safe = np.where(th < 1e-12, 1.0, th)
    q = np.where(th < 1e-12, 1.0 / 12.0, (1 - safe * np.cos(safe / 2) / (2 * np.sin(safe / 2))) / safe**2)
    wt = np.cross(w, t)
    u = t - wt / 2 + q[:, None] * np.cross(w, wt)
    return np.concatenate([u, w], 1)


def scipy_pose_graph(start_r, start_t, edges, fixed=0, max_nfev=None):
    n = len(start_r)
    free = np.array([i for i in range(n) if i != fixed])
    a, b, w = edges[:, 0].astype(int), edges[:, 1].astype(int), edges[:, 14]
    zi_r, zi_t = _inverse(edges[:, 2:11].reshape(-1, 3, 3), edges[:, 11:14])

    def poses(x):
        x = x.reshape(-1, 6)
        r, t = start_r.copy(), start_t.copy()
        r[free] = Rotation.from_rotvec(x[:, 3:]).as_matrix()
        t[free] = x[:, :3]
        return r, t

    def residuals(x):
        r, t = poses(x)
        c_r, c_t = _compose(r[b], t[b], *_inverse(r[a], t[a]))
        return (w[:, None] * _se3_log(*_compose(zi_r, zi_t, c_r, c_t))).ravel()

    col = np.full(n, -1)
    col[free] = np.arange(len(free))
    sparsity = lil_matrix((6 * len(edges), 6 * len(free)), dtype=int)
    for k, (i, j) in enumerate(zip(a, b)):
        for end in (i, j):
            if col[end] >= 0:
                sparsity[6 * k:6 * k + 6, 6 * col[end]:6 * col[end] + 6] = 1
    x0 = np.concatenate([start_t[free], Rotation.from_matrix(start_r[free]).as_rotvec()], 1).ravel()
    sol = least_squares(residuals, x0, jac_sparsity=sparsity, method="trf", x_scale="jac", max_nfev=max_nfev)
    return poses(sol.x)


def cases():
    start_r, start_t, edges = loop(200)
    return [
        Case("pose_graph_optimize 200-pose loop, 200 edges (max_iterations=50)",
             lambda: g3d.pose_graph_optimize(start_r, start_t, edges, [0], 50), {
                 "scipy least_squares trf sparse x_scale=jac": lambda: scipy_pose_graph(start_r, start_t, edges),
             }),
    ]
