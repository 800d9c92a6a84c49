"""Relative pose of two views from matched points, and the pose of a third
camera from 3-D to 2-D matches (PnP), on a synthetic point cloud with outliers.

    python examples/two_view_pnp.py
"""

import numpy as np

from zorvane import g3d

import scenes

rng = np.random.default_rng(0)
k = scenes.intrinsics(500, 640, 480)
points = rng.uniform([-2, -1.5, 4], [2, 1.5, 8], (500, 3))

r2 = scenes.rotation(np.radians(3), np.radians(-8), np.radians(2))
t2 = -r2 @ np.array([0.8, 0.1, 0.2])
pts1 = scenes.project(k, np.eye(3), np.zeros(3), points) + rng.normal(0, 0.5, (500, 2))
pts2 = scenes.project(k, r2, t2, points) + rng.normal(0, 0.5, (500, 2))
pts2[:100] = rng.uniform(0, 480, (100, 2))  # 100 wrong matches

pose = g3d.two_view_estimate(pts1, pts2, k, solver="essential_5pt", seed=0)
direction = np.dot(pose.translation, t2 / np.linalg.norm(t2))
print(f"two views: {pose.model_type} model, {pose.inlier_count} inliers, "
      f"rotation error {scenes.angle_deg(pose.rotation, r2):.2f} deg, "
      f"translation direction error {np.degrees(np.arccos(min(direction, 1.0))):.2f} deg, "
      f"{len(pose.points3d)} points triangulated")

r3 = scenes.rotation(np.radians(-5), np.radians(10), 0.0)
t3 = -r3 @ np.array([-0.5, 0.2, 0.5])
image = scenes.project(k, r3, t3, points) + rng.normal(0, 0.5, (500, 2))
image[:150] = rng.uniform(0, 480, (150, 2))
rotation, translation, inliers, count = g3d.solve_pnp_ransac(points, image, k, threshold=3.0, seed=0)
print(f"PnP: {count} inliers, rotation error {scenes.angle_deg(rotation, r3):.3f} deg, "
      f"translation error {np.linalg.norm(translation - t3) * 1000:.1f} mm")
