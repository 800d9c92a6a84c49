"""ORB and SIFT features of a picture and of a copy warped by a known
homography, matched, and the homography recovered with RANSAC.

    python examples/features_matching.py
"""

import numpy as np

from zorvane import features, g3d, imgproc

import scenes

view_a = scenes.textured(360, 480, seed=3)
h_true = np.array([[0.95, -0.20, 40.0], [0.18, 0.92, -20.0], [2e-4, 1e-4, 1.0]])
view_b = imgproc.warp_perspective(view_a, tuple(h_true.ravel()), (360, 480), "bilinear")
gray_a = imgproc.gray_from_rgb(view_a)[:, :, 0]
gray_b = imgproc.gray_from_rgb(view_b)[:, :, 0]


def report(name, pts_a, pts_b):
    h, inliers = g3d.find_homography(pts_a, pts_b, method=8, ransac_threshold=2.0, seed=0)
    corners = np.array([[0, 0], [479, 0], [479, 359], [0, 359]], float)
    error = np.linalg.norm(scenes.apply_homography(h, corners) - scenes.apply_homography(h_true, corners), axis=1)
    print(f"{name}: {len(pts_a)} matches, {int(inliers.sum())} inliers, corner error {error.max():.2f} px")


# ORB: binary descriptors, Hamming matching with a cross check and a ratio test.
orb_a = features.orb_detect_and_compute(gray_a, n_keypoints=1000)
orb_b = features.orb_detect_and_compute(gray_b, n_keypoints=1000)
pairs = features.match_descriptors(orb_a.descriptors, orb_b.descriptors, cross_check=True, max_ratio=0.85)
report("ORB", orb_a.keypoints_xy[pairs[:, 0]].astype(np.float64), orb_b.keypoints_xy[pairs[:, 1]].astype(np.float64))

# SIFT: float32 (H, W, 1) input with values 0..255.
sift = imgproc.Sift(n_features=1000)
kps_a, desc_a = sift.detect_and_compute(gray_a[:, :, None].astype(np.float32))
kps_b, desc_b = sift.detect_and_compute(gray_b[:, :, None].astype(np.float32))
pairs = sift.match(desc_a, desc_b, ratio=0.8, cross_check=True)
xy_a = np.array([[k.x, k.y] for k in kps_a])
xy_b = np.array([[k.x, k.y] for k in kps_b])
report("SIFT", xy_a[pairs[:, 0]], xy_b[pairs[:, 1]])
