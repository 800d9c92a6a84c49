"""Morphology, Canny, histograms, CLAHE and labelling: ours against OpenCV on
the same input (results are checked equal before timing where the functions
are defined to agree)."""

import cv2
import numpy as np

from harness import Case
from zorvane import imgproc


def _blurred_noise(h, w, seed, sigma=3.0):
    rng = np.random.default_rng(seed)
    return cv2.GaussianBlur(rng.integers(0, 256, (h, w), dtype=np.uint8), (0, 0), sigma)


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
    # sigma 1.5: about a quarter of the pixels end up on edges, so the
    # hysteresis does real work (at sigma 3 no gradient reaches 150).
    edges = _blurred_noise(1080, 1920, 1, sigma=1.5)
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
    clahe = cv2.createCLAHE(40.0, (8, 8))
    diff = np.abs(imgproc.clahe(uhd3, 40.0, (8, 8))[..., 0].astype(int) - clahe.apply(uhd))
    if diff.max() > 1:
        raise RuntimeError("clahe: more than 1 away from cv2")
    out.append(Case("clahe 8x8 clip 40 3840x2160", lambda: imgproc.clahe(uhd3, 40.0, (8, 8)),
                    {"cv2 CLAHE.apply": lambda: clahe.apply(uhd)}))
    mask = (_blurred_noise(4096, 4096, 3) > 127).astype(np.uint8)
    mask3 = mask[..., None]
    n, labels = imgproc.connected_components(mask3, 8)
    want_n, want = cv2.connectedComponentsWithAlgorithm(mask, 8, cv2.CV_32S, cv2.CCL_WU)
    if n != want_n:
        raise RuntimeError("connected_components: label count differs from cv2")
    _check("connected_components", labels, want)
    out.append(Case("connected_components 4096x4096 8-conn", lambda: imgproc.connected_components(mask3, 8),
                    {"cv2 CCL_WU": lambda: cv2.connectedComponentsWithAlgorithm(mask, 8, cv2.CV_32S, cv2.CCL_WU)}))
    return out
