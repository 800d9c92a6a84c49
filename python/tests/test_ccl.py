"""zorvane.imgproc.connected_components: labels equal to cv2's CCL_WU for 4
and 8 connectivity, raster numbering, thread-count independence, the checks."""
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image


def blobs(h, w, sigma, seed=0):
    rng = np.random.default_rng(seed)
    mask = cv2.GaussianBlur(rng.integers(0, 256, (h, w), dtype=np.uint8), (0, 0), sigma) > 127
    return (mask * rng.integers(1, 256, (h, w), dtype=np.uint8)).astype(np.uint8)


@pytest.mark.parametrize("shape", [(100, 100), (1, 57), (57, 1), (7, 9), (300, 701), (513, 257)])
@pytest.mark.parametrize("connectivity", [4, 8])
def test_matches_opencv(shape, connectivity):
    for sigma in (0.6, 1.5, 4.0):
        img = blobs(*shape, sigma, seed=shape[0] + shape[1])
        n, labels = ip.connected_components(img[..., None], connectivity)
        want_n, want = cv2.connectedComponentsWithAlgorithm(img, connectivity, cv2.CV_32S, cv2.CCL_WU)
        assert type(n) is int and n == want_n
        assert labels.dtype == np.int32 and labels.shape == shape + (1,)
        np.testing.assert_array_equal(labels[..., 0], want)


def test_examples():
    n, labels = ip.connected_components(np.zeros((4, 5, 1), np.uint8))
    assert n == 1 and not labels.any()
    corner = np.array([[1, 0], [0, 1]], np.uint8)[..., None]
    assert ip.connected_components(corner, 8)[0] == 2
    assert ip.connected_components(corner, 4)[0] == 3
    # a U whose arms join lower down: both arms take the label of the first pixel
    u = np.array([[1, 0, 1], [1, 0, 1], [1, 1, 1]], np.uint8)[..., None]
    n, labels = ip.connected_components(u, 4)
    assert n == 2 and set(labels[u[..., 0] != 0].ravel()) == {1}
    # first pixels in raster order decide: the lower component gets 2 although it reaches further left
    img = np.zeros((3, 6, 1), np.uint8)
    img[0, 4] = 255
    img[2, 0:3] = 1
    n, labels = ip.connected_components(img)
    assert n == 3 and labels[0, 4, 0] == 1 and labels[2, 0, 0] == 2
    np.testing.assert_array_equal(ip.connected_components(img * 0 + (img > 0))[1], labels)
    n, labels = ip.connected_components(Image(img))
    assert n == 3 and isinstance(labels, np.ndarray)
    assert ip.connected_components(np.zeros((0, 3, 1), np.uint8))[0] == 1


def test_errors():
    img = np.zeros((4, 4, 1), np.uint8)
    with pytest.raises(ValueError, match=r"^connectivity must be 4 or 8; got 6$"):
        ip.connected_components("image", 6)
    with pytest.raises(OverflowError):
        ip.connected_components(img, 300)
    with pytest.raises(TypeError, match="^argument 'connectivity'"):
        ip.connected_components(img, 8.0)
    with pytest.raises(ValueError, match=r"^expected 1 channels, got 3$"):
        ip.connected_components(np.zeros((4, 4, 3), np.uint8))
    with pytest.raises(ValueError, match="^numpy array must be a C-contiguous array"):
        ip.connected_components(np.zeros((4, 6, 1), np.uint8).transpose(1, 0, 2))
    with pytest.raises(TypeError):
        ip.connected_components(np.zeros((4, 4), np.uint8))


_THREADS_SCRIPT = """
import hashlib, os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import cv2, numpy as np
import zorvane.imgproc as ip
rng = np.random.default_rng(5)
img = (cv2.GaussianBlur(rng.integers(0, 256, (900, 700), dtype=np.uint8), (0, 0), 1.2) > 127).astype(np.uint8)
for c in (4, 8):
    n, labels = ip.connected_components(img[..., None], c)
    print(n, hashlib.sha256(labels.tobytes()).hexdigest())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_labels():
    import hashlib

    rng = np.random.default_rng(5)
    img = (cv2.GaussianBlur(rng.integers(0, 256, (900, 700), dtype=np.uint8), (0, 0), 1.2) > 127).astype(np.uint8)
    many = []
    for c in (4, 8):
        n, labels = ip.connected_components(img[..., None], c)
        many += [str(n), hashlib.sha256(labels.tobytes()).hexdigest()]
    one = subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], check=True, capture_output=True, text=True)
    assert one.stdout.split() == many
