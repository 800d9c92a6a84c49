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
    edges = _blurred_noise(1080, 1920, 1)
    edges3 = edges[..., None]
    for l2 in (False, True):
        def ours(l2=l2):
            return imgproc.canny(edges3, 50.0, 150.0, l2)

        def peer(l2=l2):
            return cv2.Canny(edges, 50, 150, apertureSize=3, L2gradient=l2)

        _check(f"canny l2={l2}", ours(), peer())
        out.append(Case(f"canny 1920x1080 50/150 {'L2' if l2 else 'L1'}", ours, {"cv2.Canny": peer}))

    uhd = _blurred_noise(2160, 3840, 2)
    uhd3 = uhd[..., None]
    _check("equalize_hist", imgproc.equalize_hist(uhd3), cv2.equalizeHist(uhd))
    out.append(Case("equalize_hist 3840x2160", lambda: imgproc.equalize_hist(uhd3),
                    {"cv2.equalizeHist": lambda: cv2.equalizeHist(uhd)}))
    return out
