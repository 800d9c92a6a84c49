"""Morphology, Canny, histograms, CLAHE and labelling: ours against OpenCV on
the same input (results are checked equal before timing where the functions
are defined to agree)."""

import cv2
import numpy as np

from harness import Case
from zorvane import imgproc


def _blurred_noise(h, w, seed):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (h, w), dtype=np.uint8), (0, 0), 3)


def _check(name, ours, peer):
    if not np.array_equal(np.asarray(ours).reshape(np.asarray(peer).shape), peer):
        raise RuntimeError(f"{name}: result differs from the peer")


def cases():
    out = []
    rng = np.random.default_rng(0)
    hd3 = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    for k in (3, 15):
        mask = np.ones((k, k), np.uint8)

        def ours(k=k):
            return imgproc.erode(hd3, "box", (k, k))

        def peer(mask=mask):
            return cv2.erode(hd3, mask, borderType=cv2.BORDER_REPLICATE)

        _check(f"erode {k}x{k}", ours(), peer())
        out.append(Case(f"erode {k}x{k} box 1920x1080x3", ours, {"cv2.erode": peer}))
    return out
