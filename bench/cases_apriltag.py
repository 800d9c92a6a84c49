"""AprilTag detection: ours (through the bench C library until the Python class
exists) against python3-apriltag (the C library) at decimation 2, no blur,
edge refinement on, 16 threads."""

import apriltag
import cv2
import numpy as np

import apriltag_lib as al
from harness import Case


def _tag_scene(rng):
    """1280x720 textured grey scene with ten tag36h11 tags in perspective."""
    scene = cv2.GaussianBlur(rng.integers(60, 200, (720, 1280), dtype=np.uint8), (0, 0), 3)
    fam = al.Family("tag36_h11")
    for i in range(10):
        cx, cy = 130 + (i % 5) * 250, 190 + (i // 5) * 340
        s = rng.uniform(35, 55)
        a = rng.uniform(0, 2 * np.pi)
        base = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float64) * s
        rot = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
        corners = base @ rot.T + [cx, cy] + rng.uniform(-8, 8, (4, 2))
        al.render(scene, fam, int(rng.integers(0, 587)), corners, cell_px=12)
    return scene


def cases():
    rng = np.random.default_rng(7)
    scene = _tag_scene(rng)
    blank = cv2.GaussianBlur(rng.integers(0, 256, (1080, 1920), dtype=np.uint8), (0, 0), 2)
    ours_tags = al.Detector(["tag36_h11"], 1280, 720, decimate=2)
    ours_blank = al.Detector(["tag36_h11"], 1920, 1080, decimate=2)
    theirs = apriltag.apriltag("tag36h11", threads=16, maxhamming=2, decimate=2.0, blur=0.0, refine_edges=True)
    found = sorted(d["id"] for d in ours_tags.detect(scene))
    expected = sorted(d["id"] for d in theirs.detect(scene))
    assert found == expected, f"detections differ from the C library: {found} vs {expected}"
    return [
        Case("detect 1280x720, 10 tag36h11, decimate 2", lambda: ours_tags.detect_raw(scene),
             {"apriltag (C, 16 threads)": lambda: theirs.detect(scene)}),
        Case("detect 1920x1080 tagless, decimate 2", lambda: ours_blank.detect_raw(blank),
             {"apriltag (C, 16 threads)": lambda: theirs.detect(blank)}),
    ]

