"""PnP RANSAC: solve_pnp_ransac against cv2.solvePnPRansac on 500 correspondences
with 30 % outliers (0.5 px noise on the inliers, 4 px threshold)."""

import cv2
import numpy as np

from harness import Case
from zorvane import g3d


def _scene():
    rng = np.random.default_rng(0)
    k = np.array([[800.0, 0.0, 320.0], [0.0, 800.0, 240.0], [0.0, 0.0, 1.0]])
    r, _ = cv2.Rodrigues(np.array([0.1, -0.2, 0.05]))
    t = np.array([0.2, -0.1, 0.5])
    world = rng.uniform([-2, -2, 4], [2, 2, 8], size=(500, 3))
    cam = world @ r.T + t
    image = cam[:, :2] / cam[:, 2:] * 800.0 + [320.0, 240.0] + rng.normal(0, 0.5, size=(500, 2))
    out = rng.random(500) < 0.3
    image[out] = rng.uniform([0, 0], [640, 480], size=(out.sum(), 2))
    return world, image, k


def cases():
    world, image, k = _scene()
    method = g3d.PnPSolverMethod
    rows = []
    for name, m, flag in (("EPnP", method.EPnP, cv2.SOLVEPNP_EPNP), ("AP3P", method.AP3P, cv2.SOLVEPNP_AP3P)):
        peer = {f"cv2.solvePnPRansac {name}": lambda flag=flag: cv2.solvePnPRansac(
            world, image, k, None, flags=flag, reprojectionError=4.0, iterationsCount=1000, confidence=0.999)}
        for sprt in (False, True):
            label = f"solve_pnp_ransac {name} 500 pts 30% out" + (" sprt" if sprt else "")
            rows.append(Case(label, lambda m=m, sprt=sprt: g3d.solve_pnp_ransac(
                world, image, k, method=m, use_sprt=sprt, seed=0), peer))
    return rows
