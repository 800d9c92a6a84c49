"""Smoothing filter cases: Gaussian and box blur, median and bilateral filters
against OpenCV on the same input."""

import cv2
import numpy as np

from harness import Case
from zorvane import imgproc


def cases():
    rng = np.random.default_rng(0)
    hd = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    uhd_gray = rng.integers(0, 256, (2160, 3840, 1), dtype=np.uint8)
    uhd_gray2 = uhd_gray[:, :, 0]
    hd720 = cv2.GaussianBlur(rng.integers(0, 256, (720, 1280), dtype=np.uint8), (5, 5), 2)
    hd720_3d = hd720[:, :, None].copy()
    gb, bb, mb, bf = imgproc.gaussian_blur, imgproc.box_blur, imgproc.median_blur, imgproc.bilateral_filter

    # The median is byte-equal to OpenCV's: check it on the benchmark inputs.
    for k, ours, theirs in [(3, uhd_gray, uhd_gray2), (5, uhd_gray, uhd_gray2), (5, hd, hd)]:
        if not np.array_equal(mb(ours, k).reshape(theirs.shape), cv2.medianBlur(theirs, k)):
            raise RuntimeError(f"median_blur k {k} differs from cv2.medianBlur")

    out = []
    for k, s in [((3, 3), (1.0, 1.0)), ((7, 7), (2.0, 2.0)), ((15, 15), (3.0, 3.0))]:
        out.append(Case(f"gaussian_blur 1920x1080x3 {k}/{s}", lambda k=k, s=s: gb(hd, k, s), {
            "cv2 GaussianBlur": lambda k=k, s=s: cv2.GaussianBlur(hd, k, sigmaX=s[0], sigmaY=s[1]),
        }))
    out.append(Case("box_blur 1920x1080x3 (5, 5)", lambda: bb(hd, (5, 5)), {
        "cv2 blur": lambda: cv2.blur(hd, (5, 5)),
    }))
    for k in (3, 5):
        out.append(Case(f"median_blur 3840x2160x1 k {k}", lambda k=k: mb(uhd_gray, k), {
            "cv2 medianBlur": lambda k=k: cv2.medianBlur(uhd_gray2, k),
        }))
    out.append(Case("median_blur 1920x1080x3 k 5", lambda: mb(hd, 5), {
        "cv2 medianBlur": lambda: cv2.medianBlur(hd, 5),
    }))
    for d in (5, 9):
        out.append(Case(f"bilateral_filter 1280x720x1 d {d}", lambda d=d: bf(hd720_3d, d, 50.0, 50.0), {
            "cv2 bilateralFilter": lambda d=d: cv2.bilateralFilter(hd720, d, 50.0, 50.0),
        }))
    return out
