"""Two-view geometry cases: RANSAC homography / fundamental and the relative
pose against OpenCV on 2000 matches with 50 % outliers."""

import cv2
import numpy as np

import zorvane
from harness import Case
from zorvane import g3d

K = np.array([[800.0, 0, 320], [0, 780, 240], [0, 0, 1]])


def _scene(n, planar, noise, outliers, seed):
    rng = np.random.default_rng(seed)
    r, _ = cv2.Rodrigues(np.array([0.2, 1.0, 0.1]) / np.linalg.norm([0.2, 1.0, 0.1]) * 0.15)
    t = np.array([1.0, 0.1, 0.05])
    t = t / np.linalg.norm(t) * 0.5
    depth = np.full(n, 5.0) if planar else rng.uniform(3, 7, n)
    x = np.stack([rng.uniform(-1, 1, n) * depth / 2, rng.uniform(-1, 1, n) * depth * 0.375, depth], 1)
    p1 = x @ K.T
    p2 = (x @ r.T + t) @ K.T
    p1 = p1[:, :2] / p1[:, 2:] + rng.normal(0, noise, (n, 2))
    p2 = p2[:, :2] / p2[:, 2:] + rng.normal(0, noise, (n, 2))
    m = int(outliers * n)
    p2[:m] = rng.uniform([0, 0], [640, 480], (m, 2))
    return np.ascontiguousarray(p1), np.ascontiguousarray(p2)


def cases():
    hp1, hp2 = _scene(2000, True, 0.5, 0.5, 1)
    fp1, fp2 = _scene(2000, False, 0.5, 0.5, 2)
    matches = np.ascontiguousarray(np.c_[hp1, hp2])

    def cv_pose():
        e, mask = cv2.findEssentialMat(fp1, fp2, K, cv2.RANSAC, 0.999, 1.0)
        cv2.recoverPose(e[:3], fp1, fp2, K, mask=mask)

    return [
        Case("find_homography(method=8) 2000 matches 50% outliers",
             lambda: g3d.find_homography(hp1, hp2, method=8, ransac_threshold=2.0, seed=0),
             {"cv2.findHomography(RANSAC)": lambda: cv2.findHomography(hp1, hp2, cv2.RANSAC, 2.0)}),
        Case("ransac.homography 2000 matches 50% outliers",
             lambda: zorvane.ransac.homography(matches, threshold=4.0),
             {"cv2.findHomography(RANSAC)": lambda: cv2.findHomography(hp1, hp2, cv2.RANSAC, 2.0)}),
        Case("find_fundamental(method=8) 2000 matches 50% outliers",
             lambda: g3d.find_fundamental(fp1, fp2, method=8, ransac_threshold=1.0, seed=0),
             {"cv2.findFundamentalMat(FM_RANSAC)": lambda: cv2.findFundamentalMat(fp1, fp2, cv2.FM_RANSAC, 1.0,
                                                                                  0.999)}),
        Case("two_view_estimate 8-point 2000 matches 50% outliers",
             lambda: g3d.two_view_estimate(fp1, fp2, K, seed=0, min_inliers_h=4),
             {"cv2.findEssentialMat+recoverPose": cv_pose}),
        Case("two_view_estimate 5-point 2000 matches 50% outliers",
             lambda: g3d.two_view_estimate(fp1, fp2, K, seed=0, min_inliers_h=4, solver="essential_5pt"),
             {"cv2.findEssentialMat+recoverPose": cv_pose}),
    ]
