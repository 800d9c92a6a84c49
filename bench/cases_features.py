"""Feature cases: FAST, ORB and the Hamming matcher against OpenCV."""

import cv2
import numpy as np

from harness import Case
from zorvane import features


def _texture(h, w, seed):
    noise = np.random.default_rng(seed).integers(0, 256, (h, w), dtype=np.uint8)
    return cv2.normalize(cv2.GaussianBlur(noise, (0, 0), 2.0), None, 0, 255, cv2.NORM_MINMAX)


def cases():
    hd = _texture(1080, 1920, 0)
    vga = _texture(480, 640, 1)
    hd720 = _texture(720, 1280, 2)
    fast = cv2.FastFeatureDetector_create(20, nonmaxSuppression=False, type=cv2.FAST_FEATURE_DETECTOR_TYPE_9_16)
    orb = cv2.ORB_create(500, 1.2, 8)
    rng = np.random.default_rng(3)
    d1 = rng.integers(0, 256, (5000, 32), dtype=np.uint8)
    d2 = rng.integers(0, 256, (5000, 32), dtype=np.uint8)
    bf = cv2.BFMatcher(cv2.NORM_HAMMING, True)
    return [
        Case("fast_detect 1920x1080 t=20 no suppression", lambda: features.fast_detect(hd, 20.0), {
            "cv2 FAST 9/16": lambda: fast.detect(hd),
        }),
        Case("fast_detect 640x480 t=20 no suppression", lambda: features.fast_detect(vga, 20.0), {
            "cv2 FAST 9/16": lambda: fast.detect(vga),
        }),
        Case("orb_detect_and_compute 1280x720 (500, 8, 1.2)",
             lambda: features.orb_detect_and_compute(hd720, 500, 8, 1.2), {
                 "cv2 ORB detectAndCompute": lambda: orb.detectAndCompute(hd720, None),
             }),
        Case("match_descriptors 5000x5000 cross-check", lambda: features.match_descriptors(d1, d2, cross_check=True), {
            "cv2 BFMatcher(HAMMING, True)": lambda: bf.match(d1, d2),
        }),
    ]
