"""Bundle adjustment of five cameras around a point cloud, and ICP of two
scans of one surface.

    python examples/bundle_adjust_icp.py
"""

import numpy as np

import zorvane.g3d as g3d

import scenes

rng = np.random.default_rng(1)
k = scenes.intrinsics(500, 640, 480)
points = rng.uniform(-1, 1, (80, 3))
rotations, translations = [], []
for i in range(5):
    a = np.radians(-30 + 15 * i)
    r = scenes.rotation(0.0, a, 0.0)
    rotations.append(r)
    translations.append(-r @ np.array([6 * np.sin(a), 0.0, -6 * np.cos(a)]))
rotations, translations = np.array(rotations), np.array(translations)
# Each row: camera index, point index, observed pixel (u, v).
observations = np.array([[c, j, *uv] for c in range(5)
                         for j, uv in enumerate(scenes.project(k, rotations[c], translations[c], points)
                                                + rng.normal(0, 0.5, (80, 2)))])


def rms(rots, trans, pts):
    predicted = np.vstack([scenes.project(k, rots[c], trans[c], pts) for c in range(5)])
    return np.sqrt(np.mean(np.sum((predicted - observations[:, 2:]) ** 2, axis=1)))


start_t = translations + np.vstack([np.zeros((2, 3)), rng.normal(0, 0.05, (3, 3))])
start_p = points + rng.normal(0, 0.03, points.shape)
print(f"bundle adjustment: reprojection RMS before {rms(rotations, start_t, start_p):.2f} px")
rots, trans, pts, iterations, converged = g3d.bundle_adjust(
    rotations, start_t, start_p, observations, k, fixed_pose_indices=[0, 1], max_iterations=20)
print(f"bundle adjustment: after {iterations} iterations {rms(rots, trans, pts):.2f} px (converged: {converged}; "
      f"the pixels carry 0.71 px RMS of noise)")

# ICP: target = R source + t, recovered from a rough start (identity).
target = rng.uniform(-1, 1, (2000, 3))
r_true = scenes.rotation(np.radians(4), np.radians(-3), np.radians(8))
t_true = np.array([0.05, -0.1, 0.02])
source = (target - t_true) @ r_true
result = g3d.icp_vanilla(source, target, np.eye(3), np.zeros(3), g3d.ICPConvergenceCriteria(50, 1e-10))
print(f"ICP: {result.num_iterations} iterations, RMSE {result.rmse:.2e}, "
      f"rotation error {scenes.angle_deg(np.asarray(result.rotation), r_true):.4f} deg")
