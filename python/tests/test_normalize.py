"""zorvane.imgproc.normalize_mean_std against the NumPy float32 formula."""
import inspect

import numpy as np
import pytest

import zorvane.imgproc as ip

rng = np.random.default_rng(11)


def reference(a, mean, std):
    return (a.astype(np.float32) - np.float32(mean)) / np.float32(std)


@pytest.mark.parametrize("h,w", [(1, 1), (17, 5), (64, 97)])
@pytest.mark.parametrize("mean,std", [
    ((0.485, 0.456, 0.406), (0.229, 0.224, 0.225)),
    ((123.675, 116.28, 103.53), (58.395, 57.12, 57.375)),
    ((0, 0, 0), (1, 1, 1)),
    ((-3.5, 1e6, 255), (1e-3, 7, -2)),
])
def test_equals_numpy_float32_formula(h, w, mean, std):
    a = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    out = ip.normalize_mean_std(a, mean, std)
    assert out.dtype == np.float32 and out.shape == (h, w, 3)
    np.testing.assert_array_equal(out, reference(a, mean, std))


def test_examples_and_zero_std():
    px = np.array([[[0, 128, 255]]], np.uint8)
    assert ip.normalize_mean_std(px, (0, 0, 0), (1, 1, 1)).ravel().tolist() == [0.0, 128.0, 255.0]
    assert ip.normalize_mean_std(px, (128, 128, 128), (2, 2, 2)).ravel().tolist() == [-64.0, 0.0, 63.5]
    a = np.array([[[5, 1, 1], [0, 1, 1], [9, 1, 1]]], np.uint8)
    out = ip.normalize_mean_std(a, (5, 0, 0), (0, 1, 1))
    assert np.isnan(out[0, 0, 0]) and out[0, 1, 0] == -np.inf and out[0, 2, 0] == np.inf


def test_argument_errors():
    a = np.zeros((4, 5, 3), np.uint8)
    with pytest.raises(TypeError, match="^argument 'image'"):
        ip.normalize_mean_std(a.astype(np.float32), (0, 0, 0), (1, 1, 1))
    with pytest.raises(TypeError, match="^argument 'image'"):
        ip.normalize_mean_std(np.zeros((4, 5), np.uint8), (0, 0, 0), (1, 1, 1))
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        ip.normalize_mean_std(a, (0, 0), (1, 1, 1))
    with pytest.raises(TypeError, match="^argument 'std'"):
        ip.normalize_mean_std(a, (0, 0, 0), (1, "a", 1))
    with pytest.raises(ValueError, match=r"^expected 3 channels, got 4$"):
        ip.normalize_mean_std(np.zeros((4, 5, 4), np.uint8), (0, 0, 0), (1, 1, 1))
    with pytest.raises(ValueError, match=r"^numpy array must be a C-contiguous array"):
        ip.normalize_mean_std(np.zeros((4, 10, 3), np.uint8)[:, ::2], (0, 0, 0), (1, 1, 1))


def test_signature():
    assert str(inspect.signature(ip.normalize_mean_std)) == "(image, mean, std)"
    assert ip.normalize_mean_std.__doc__ is None
