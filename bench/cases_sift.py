"""SIFT cases: detection with one reused Sift object against cv2.SIFT_create(),
and descriptor matching against BFMatcher(NORM_L2).knnMatch(k=2)."""

import cv2
import numpy as np

from harness import Case
from zorvane import imgproc


def _scene(h, w, seed):
    """A textured gray scene: smooth layers of several scales plus discs."""
    rng = np.random.default_rng(seed)
    img = np.zeros((h, w), np.float32)
    for s in (32, 8, 3):
        small = rng.random((h // s + 2, w // s + 2)).astype(np.float32)
        img += cv2.resize(small, (w + 2 * s, h + 2 * s), interpolation=cv2.INTER_LINEAR)[s:s + h, s:s + w] * s
    for _ in range(60):
        c = (int(rng.integers(0, w)), int(rng.integers(0, h)))
        cv2.circle(img, c, int(rng.integers(3, 30)), float(rng.random() * 40), -1)
    img = (img - img.min()) / (img.max() - img.min()) * 255
    return np.clip(img, 0, 255).astype(np.uint8)


def _detect_case(h, w):
    frames = [_scene(h, w, seed) for seed in range(4)]
    frames_f = [f.astype(np.float32)[..., None] for f in frames]
    sift = imgproc.Sift()
    cv_sift = cv2.SIFT_create()
    state = {"i": 0, "j": 0}

    def ours():
        state["i"] = (state["i"] + 1) % len(frames_f)
        return sift.detect_and_compute(frames_f[state["i"]])

    def peer():
        state["j"] = (state["j"] + 1) % len(frames)
        return cv_sift.detectAndCompute(frames[state["j"]], None)

    return Case(f"Sift.detect_and_compute {w}x{h} (reused object)", ours, {"cv2.SIFT_create()": peer})


def _match_case():
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, (2000, 128)).astype(np.float32)
    b = rng.integers(0, 256, (2000, 128)).astype(np.float32)
    b[:800] = np.clip(a[:800] + rng.normal(0, 4, (800, 128)), 0, 255).astype(np.float32)
    sift = imgproc.Sift()
    bf = cv2.BFMatcher(cv2.NORM_L2)
    return Case("Sift.match 2000x2000 (ratio 0.8, cross check)", lambda: sift.match(a, b),
                {"BFMatcher(NORM_L2).knnMatch(k=2)": lambda: bf.knnMatch(a, b, k=2)})


def cases():
    return [_detect_case(480, 640), _detect_case(720, 1280), _match_case()]
