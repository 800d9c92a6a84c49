"""Factor-graph bundle adjustment: bundle_adjust(solver="lm") with 5 cameras
and 200 points (1000 observations), against scipy.optimize.least_squares on
the same pixel residuals (trust-region reflective with the Jacobian's
sparsity pattern; poses as translation + rotation vector)."""

import numpy as np
from scipy.optimize import least_squares
from scipy.sparse import lil_matrix
from scipy.spatial.transform import Rotation

from harness import Case
from zorvane import g3d

K = np.array([[500.0, 0.0, 320.0], [0.0, 500.0, 240.0], [0.0, 0.0, 1.0]])


def scene(cameras=5, points=200, seed=0):
    """Cameras on an arc around a point cloud; pixels with 0.5 px noise; a
    start with perturbed poses (all but pose 0) and points."""
    rng = np.random.default_rng(seed)
    a = np.pi * np.arange(cameras) / cameras
    rot = Rotation.from_rotvec(np.stack([np.zeros(cameras), -a, np.zeros(cameras)], 1)).as_matrix()
    centres = np.stack([6 * np.sin(a), 0.2 * np.cos(3 * a), -6 * np.cos(a)], 1)
    tr = -np.einsum("nij,nj->ni", rot, centres)
    pts = rng.uniform(-1, 1, (points, 3))
    cam, idx = np.meshgrid(np.arange(cameras), np.arange(points), indexing="ij")
    cam, idx = cam.ravel(), idx.ravel()
    pc = np.einsum("nij,nj->ni", rot[cam], pts[idx]) + tr[cam]
    uv = pc[:, :2] / pc[:, 2:] * [K[0, 0], K[1, 1]] + [K[0, 2], K[1, 2]] + rng.normal(0, 0.5, (len(cam), 2))
    obs = np.concatenate([cam[:, None], idx[:, None], uv], 1)
    start_rot = Rotation.from_rotvec(rng.normal(0, 0.01, (cameras, 3))).as_matrix() @ rot
    start_tr = tr + rng.normal(0, 0.05, tr.shape)
    start_rot[0], start_tr[0] = rot[0], tr[0]
    return start_rot, start_tr, pts + rng.normal(0, 0.02, pts.shape), obs


def scipy_bundle_adjust(rot, tr, pts, obs, k=K):
    """Pose 0 fixed, every other pose and every point free."""
    nc, npt = len(rot), len(pts)
    cam, idx, uv = obs[:, 0].astype(int), obs[:, 1].astype(int), obs[:, 2:]

    def unpack(x):
        poses = x[:6 * (nc - 1)].reshape(-1, 6)
        r, t = rot.copy(), tr.copy()
        r[1:] = Rotation.from_rotvec(poses[:, 3:]).as_matrix()
        t[1:] = poses[:, :3]
        return r, t, x[6 * (nc - 1):].reshape(-1, 3)

    def residuals(x):
        r, t, p = unpack(x)
        pc = np.einsum("nij,nj->ni", r[cam], p[idx]) + t[cam]
        return (pc[:, :2] / pc[:, 2:] * [k[0, 0], k[1, 1]] + [k[0, 2], k[1, 2]] - uv).ravel()

    sparsity = lil_matrix((2 * len(obs), 6 * (nc - 1) + 3 * npt), dtype=int)
    rows = np.arange(len(obs))
    for s in range(2):
        for c in range(3):
            sparsity[2 * rows + s, 6 * (nc - 1) + 3 * idx + c] = 1
        for c in range(6):
            free = cam > 0
            sparsity[2 * rows[free] + s, 6 * (cam[free] - 1) + c] = 1
    x0 = np.concatenate([np.concatenate([tr[1:], Rotation.from_matrix(rot[1:]).as_rotvec()], 1).ravel(), pts.ravel()])
    sol = least_squares(residuals, x0, jac_sparsity=sparsity, method="trf", x_scale="jac")
    return unpack(sol.x)


def cases():
    rot, tr, pts, obs = scene()
    return [
        Case("bundle_adjust lm, 5 cameras, 200 points, 1000 observations (max_iterations=50)",
             lambda: g3d.bundle_adjust(rot, tr, pts, obs, K, max_iterations=50), {
                 "scipy least_squares trf sparse x_scale=jac": lambda: scipy_bundle_adjust(rot, tr, pts, obs),
             }),
    ]
