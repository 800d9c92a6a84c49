"""zorvane.imgproc.canny: byte for byte equal to cv2.Canny with a 3x3
aperture, across the hysteresis tile borders, on tie-rich images; the argument
checks; Image in / Image out; one thread and all threads."""
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image


def blurred(h, w, sigma, seed=0, levels=None):
    img = cv2.GaussianBlur(np.random.default_rng(seed).integers(0, 256, (h, w), dtype=np.uint8), (0, 0), sigma)
    if levels:  # coarse levels give many equal magnitudes: the strict and non-strict comparisons matter
        img = (img // (256 // levels) * (256 // levels)).astype(np.uint8)
    return img


SHAPES = [(64, 256), (65, 257), (63, 255), (130, 600), (300, 513), (1, 40), (40, 1), (2, 2), (7, 9)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("l2", [False, True])
def test_matches_opencv(shape, l2):
    for sigma, levels, (lo, hi) in ((1.0, None, (50, 150)), (1.5, 8, (20, 60)), (0.7, None, (100, 101)),
                                    (2.0, 16, (5.5, 30.9))):
        img = blurred(*shape, sigma, seed=shape[0] + shape[1], levels=levels)
        got = ip.canny(img[..., None], lo, hi, l2)
        assert got.shape == shape + (1,) and got.dtype == np.uint8
        np.testing.assert_array_equal(got[..., 0], cv2.Canny(img, lo, hi, apertureSize=3, L2gradient=l2))


def test_weak_line_across_tile_borders():
    # A faint line through the tile borders at columns 255/256 and rows 63/64;
    # only its far end touches a strong step.
    img = np.zeros((200, 600), np.uint8)
    cv2.polylines(img, [np.array([[10, 63], [300, 63], [300, 150], [560, 150]], np.int32)], False, 40)
    img[140:190, 560:600] = 255
    for l2 in (False, True):
        want = cv2.Canny(img, 60, 200, apertureSize=3, L2gradient=l2)
        assert want[:, 250:262].any()
        np.testing.assert_array_equal(ip.canny(img[..., None], 60, 200, l2)[..., 0], want)


def test_threshold_rules():
    img = blurred(90, 120, 1.2)[..., None]
    np.testing.assert_array_equal(ip.canny(img, 150, 50), ip.canny(img, 50, 150))
    np.testing.assert_array_equal(ip.canny(img, 40000, 50000, True), ip.canny(img, 32767, 32767, True))
    assert not ip.canny(np.full((20, 30, 1), 77, np.uint8), 0, 0).any()
    assert not ip.canny(img, 1e6, 2e6).any()
    for lo, hi in ((float("nan"), 100), (1e30, -1e30), (10, float("inf"))):
        assert ip.canny(img, lo, hi).shape == img.shape
    np.testing.assert_array_equal(ip.canny(img, 20, 60), ip.canny(img, 20.9, 60.5))  # floored
    np.testing.assert_array_equal(ip.canny(img), ip.canny(img, 50.0, 150.0, False))


def test_image_in_image_out_and_empty():
    img = blurred(30, 40, 1.0)[..., None]
    out = ip.canny(Image(img))
    assert isinstance(out, Image)
    np.testing.assert_array_equal(np.asarray(out.numpy()), ip.canny(img))
    for shape in ((0, 5, 1), (5, 0, 1)):
        assert ip.canny(np.zeros(shape, np.uint8)).shape == shape


def test_errors():
    with pytest.raises(ValueError, match=r"^expected 1 channels, got 3$"):
        ip.canny(np.zeros((4, 4, 3), np.uint8))
    with pytest.raises(TypeError):
        ip.canny(np.zeros((4, 4, 1), np.float32))
    with pytest.raises(TypeError):
        ip.canny(np.zeros((4, 4), np.uint8))
    with pytest.raises(ValueError, match="^numpy array must be a C-contiguous array"):
        ip.canny(np.zeros((4, 6, 1), np.uint8).transpose(1, 0, 2))
    for kwargs, name in (({"low_threshold": "a"}, "low_threshold"), ({"high_threshold": None}, "high_threshold"),
                         ({"l2_gradient": 1}, "l2_gradient")):
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            ip.canny("not an image", **kwargs)


_THREADS_SCRIPT = """
import hashlib, os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import cv2, numpy as np
import zorvane.imgproc as ip
img = cv2.GaussianBlur(np.random.default_rng(9).integers(0, 256, (700, 900), dtype=np.uint8), (0, 0), 1.3)
for l2 in (False, True):
    print(hashlib.sha256(ip.canny(img[..., None], 30, 90, l2).tobytes()).hexdigest())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_bytes():
    import hashlib

    img = cv2.GaussianBlur(np.random.default_rng(9).integers(0, 256, (700, 900), dtype=np.uint8), (0, 0), 1.3)
    many = [hashlib.sha256(ip.canny(img[..., None], 30, 90, l2).tobytes()).hexdigest() for l2 in (False, True)]
    one = subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], check=True, capture_output=True, text=True)
    assert one.stdout.split() == many
