"""AprilTag detection: zorvane.apriltag.AprilTagDecoder.decode against
python3-apriltag (the C library) at decimation 2, no blur, edge refinement on,
16 threads."""

import apriltag
import cv2
import numpy as np

import apriltag_lib as al
from harness import Case
from zorvane.apriltag import AprilTagDecoder, DecodeTagsConfig, TagFamilyKind
from zorvane.image import ImageSize


def _decoder(w, h):
    kinds = [k for k in TagFamilyKind.all() if k.name == "tag36_h11"]
    return AprilTagDecoder(DecodeTagsConfig(kinds), ImageSize(w, h))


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
    ours_tags = _decoder(1280, 720)
    ours_blank = _decoder(1920, 1080)
    scene3, blank3 = scene[..., None], blank[..., None]
    theirs = apriltag.apriltag("tag36h11", threads=16, maxhamming=2, decimate=2.0, blur=0.0, refine_edges=True)
    found = sorted(d.id for d in ours_tags.decode(scene3))
    expected = sorted(d["id"] for d in theirs.detect(scene))
    assert found == expected, f"detections differ from the C library: {found} vs {expected}"
    return [
        Case("AprilTagDecoder.decode 1280x720, 10 tag36h11, decimate 2", lambda: ours_tags.decode(scene3),
             {"apriltag (C, 16 threads)": lambda: theirs.detect(scene)}),
        Case("AprilTagDecoder.decode 1920x1080 tagless, decimate 2", lambda: ours_blank.decode(blank3),
             {"apriltag (C, 16 threads)": lambda: theirs.detect(blank)}),
    ]

