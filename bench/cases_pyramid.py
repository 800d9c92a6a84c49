"""Gaussian pyramids against OpenCV."""

import cv2
import numpy as np

from harness import Case


def cv2_pyramid(img, max_level):
    # OpenCV's Python module has no buildPyramid: the same loop over pyrDown.
    levels = [img.copy()]
    for _ in range(max_level):
        levels.append(cv2.pyrDown(levels[-1]))
    return levels


def cases():
    from zorvane import imgproc

    rng = np.random.default_rng(0)
    full = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    half = rng.integers(0, 256, (540, 960, 3), dtype=np.uint8)
    return [
        Case("pyrdown u8 1920x1080x3", lambda: imgproc.pyrdown(full), {"cv2.pyrDown": lambda: cv2.pyrDown(full)}),
        Case("pyrup u8 960x540x3", lambda: imgproc.pyrup(half), {"cv2.pyrUp": lambda: cv2.pyrUp(half)}),
        Case("build_pyramid u8 1920x1080x3 max_level=6", lambda: imgproc.build_pyramid(full, 6),
             {"cv2.pyrDown x6": lambda: cv2_pyramid(full, 6)}),
    ]
