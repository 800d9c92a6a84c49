"""Schur-complement bundle adjustment: bundle_adjust(solver="schur") with 30
cameras, 3000 points and 30000 observations (each point seen by 10 cameras),
10 iterations. No Debian Python package offers a peer, so the table shows our
absolute time (per call; the case name gives the iterations spent)."""

import numpy as np

from cases_ba_lm import K, scene
from harness import Case
from zorvane import g3d


def cases():
    rot, tr, pts, obs = scene(cameras=30, points=3000, seed=1)
    obs = obs[(obs[:, 0].astype(int) - obs[:, 1].astype(int)) % 3 == 0]
    assert len(obs) == 30000

    def run():
        return g3d.bundle_adjust(rot, tr, pts, obs, K, max_iterations=10, solver="schur")

    iterations = run()[3]
    return [
        Case(f"bundle_adjust schur, 30 cams, 3000 pts, 30k obs ({iterations} it)", run, {}),
    ]
