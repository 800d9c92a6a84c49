"""zorvane.imgproc.compute_histogram and equalize_hist: the f32 bin rule,
cv2.equalizeHist byte for byte, the argument checks and their order."""
import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image


def gray(h, w, seed=0, lo=0, hi=256):
    return np.random.default_rng(seed).integers(lo, hi, (h, w, 1), dtype=np.uint8)


def hist_model(img, bins):
    width = np.float32(256.0) / np.float32(bins)
    idx = np.floor(np.arange(256, dtype=np.float32) / width).astype(np.int64)
    counts = np.bincount(img.ravel(), minlength=256)
    return np.bincount(idx, weights=counts, minlength=bins).astype(np.int64).tolist()


@pytest.mark.parametrize("bins", [1, 2, 3, 7, 10, 64, 100, 255, 256])
def test_histogram_matches_the_f32_bin_rule(bins):
    img = gray(37, 129, seed=bins)
    got = ip.compute_histogram(img, bins)
    assert got == hist_model(img, bins) and len(got) == bins and sum(got) == img.size
    assert all(type(v) is int for v in got)


def test_histogram_examples():
    assert ip.compute_histogram(gray(5, 7), 1) == [35]
    two = np.array([85, 86], np.uint8).reshape(1, 2, 1)
    assert ip.compute_histogram(two, 3) == [1, 1, 0]
    assert ip.compute_histogram(np.zeros((0, 4, 1), np.uint8), 4) == [0, 0, 0, 0]
    assert ip.compute_histogram(Image(gray(4, 4)), 256) == hist_model(gray(4, 4), 256)


def test_histogram_errors_and_their_order():
    img = gray(4, 4)
    for bins in (0, 257):
        with pytest.raises(Exception) as e:
            ip.compute_histogram(img, bins)
        assert type(e.value) is Exception and str(e.value) == f"Invalid number of bins {bins}"
    with pytest.raises(TypeError, match="^argument 'num_bins'"):
        ip.compute_histogram(img, 2.5)
    with pytest.raises(OverflowError):
        ip.compute_histogram(img, -1)
    with pytest.raises(ValueError, match=r"^expected 1 channels, got 3$"):
        ip.compute_histogram(np.zeros((4, 4, 3), np.uint8), 0)  # the image is checked before the bin count
    with pytest.raises(TypeError):
        ip.compute_histogram(img[..., 0], 4)


@pytest.mark.parametrize("shape,lo,hi", [((480, 640), 0, 256), ((97, 131), 40, 90), ((1, 1), 0, 256),
                                         ((1000, 3), 0, 7), ((256, 256), 100, 101)])
def test_equalize_matches_opencv(shape, lo, hi):
    img = gray(*shape, seed=hi, lo=lo, hi=hi)
    got = ip.equalize_hist(img)
    assert got.shape == img.shape
    np.testing.assert_array_equal(got[..., 0], cv2.equalizeHist(img[..., 0]))


def test_equalize_examples():
    const = np.full((5, 5, 1), 37, np.uint8)
    np.testing.assert_array_equal(ip.equalize_hist(const), const)
    two = np.full((4, 4, 1), 200, np.uint8)
    two[:1] = 10
    out = ip.equalize_hist(two)
    assert set(out.ravel().tolist()) == {0, 255}
    assert ip.equalize_hist(np.zeros((0, 3, 1), np.uint8)).shape == (0, 3, 1)
    # cdf - cdf_min = 1 of 2 scaled by 255 / 2 = 127.5: half to even gives 128
    ties = np.array([0, 1, 2], np.uint8).reshape(1, 3, 1)
    assert ip.equalize_hist(ties).ravel().tolist() == [0, 128, 255]
    res = ip.equalize_hist(Image(gray(8, 8)))
    assert isinstance(res, Image)


def test_equalize_errors():
    with pytest.raises(ValueError, match=r"^expected 1 channels, got 3$"):
        ip.equalize_hist(np.zeros((4, 4, 3), np.uint8))
    with pytest.raises(ValueError, match="^numpy array must be a C-contiguous array"):
        ip.equalize_hist(gray(6, 6).transpose(1, 0, 2))
    with pytest.raises(TypeError):
        ip.equalize_hist(np.zeros((4, 4, 1), np.float32))
