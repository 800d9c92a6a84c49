"""zorvane.imgproc.pyrup / pyrdown / build_pyramid."""

import inspect

import cv2
import numpy as np
import pytest

import zorvane
from zorvane import imgproc

RNG = np.random.default_rng(20240601)

CONTIG_MSG = "numpy array must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"


def rand_u8(h, w, c):
    return RNG.integers(0, 256, (h, w, c), dtype=np.uint8)


def rand_f32(h, w, c):
    return RNG.uniform(-100, 300, (h, w, c)).astype(np.float32)


def fold(i, n):
    """Reflect-101 index folding (vectorised)."""
    if n == 1:
        return np.zeros_like(i)
    p = 2 * n - 2
    m = np.abs(i) % p
    return np.where(m < n, m, p - m)


def model_pyrup_u8(a):
    """Rows doubled first, rounded to 8 bits, then columns."""

    def double(x, axis):
        n = x.shape[axis]
        idx = np.arange(n)
        cur = x.astype(np.int32)
        left = np.take(cur, fold(idx - 1, n), axis=axis)
        right = np.take(cur, fold(idx + 1, n), axis=axis)
        even = (6 * cur + left + right + 4) >> 3
        odd = (cur + right + 1) >> 1
        out = np.stack([even, odd], axis=axis + 1)
        shape = list(x.shape)
        shape[axis] *= 2
        return out.reshape(shape)

    return double(double(a, 1), 0).astype(np.uint8)


def model_pyrup_f32(a):
    """The float doubling table: reflect-101 on the left, 7:1 blend and copy on the right."""
    f = np.float32

    def double(x, axis, single_row_rule):
        x = np.moveaxis(x, axis, 0)
        n = x.shape[0]
        out = np.empty((2 * n,) + x.shape[1:], np.float32)
        if n == 1:
            v = x[0]
            out[0] = (f(6) * v + (v + v)) * f(0.125) if single_row_rule else v
            out[1] = (v + v) * f(0.5) if single_row_rule else v
        else:
            out[0] = (f(6) * x[0] + f(2) * x[1]) * f(0.125)
            out[1] = (x[0] + x[1]) * f(0.5)
            out[2:-2:2] = ((x[:-2] + f(6) * x[1:-1]) + x[2:]) * f(0.125)
            out[3:-2:2] = (x[1:-1] + x[2:]) * f(0.5)
            out[-2] = (f(7) * x[-1] + x[-2]) * f(0.125)
            out[-1] = x[-1]
        return np.moveaxis(out, 0, axis)

    with np.errstate(over="ignore", invalid="ignore"):
        return double(double(a, 1, False), 0, True)


def model_pyrdown_f32(a):
    """Direct 5x5 sum, rows top to bottom, columns left to right, every step in float32."""
    h, w, _ = a.shape
    k = np.array([1, 4, 6, 4, 1], np.float32)
    ys = np.arange(h - h // 2) * 2
    xs = np.arange(w - w // 2) * 2
    acc = np.zeros((len(ys), len(xs), a.shape[2]), np.float32)
    for i in range(5):
        rows = a[fold(ys + i - 2, h)]
        for j in range(5):
            acc = acc + np.float32(k[i] * k[j] / 256) * rows[:, fold(xs + j - 2, w)]
    return acc


def cv2_3d(out, c):
    return out.reshape(out.shape[0], out.shape[1], c)


SIZES = [(1, 1), (1, 9), (8, 1), (2, 2), (5, 5), (5, 7), (17, 33), (64, 129), (241, 319)]


@pytest.mark.parametrize("c", [1, 3, 4])
def test_pyrdown_u8_equals_cv2(c):
    for h, w in SIZES:
        a = rand_u8(h, w, c)
        np.testing.assert_array_equal(imgproc.pyrdown(a), cv2_3d(cv2.pyrDown(a), c), err_msg=f"{h}x{w}x{c}")


@pytest.mark.parametrize("c", [1, 3, 4])
def test_pyrup_u8_equals_two_pass_model_and_is_near_cv2(c):
    for h, w in SIZES:
        a = rand_u8(h, w, c)
        ours = imgproc.pyrup(a)
        np.testing.assert_array_equal(ours, model_pyrup_u8(a), err_msg=f"{h}x{w}x{c}")
        if h >= 4 and w >= 4:
            # OpenCV rounds once and treats the last row and column differently.
            ref = cv2_3d(cv2.pyrUp(a), c).astype(int)
            diff = np.abs(ours.astype(int) - ref)[2:-3, 2:-3]
            assert diff.max() <= 1, f"{h}x{w}x{c}"


@pytest.mark.parametrize("c", [1, 3])
def test_float_pyramids_match_models_and_cv2(c):
    for h, w in SIZES:
        a = rand_f32(h, w, c)
        down = imgproc.pyrdown(a)
        up = imgproc.pyrup(a)
        assert down.dtype == np.float32 and up.dtype == np.float32
        np.testing.assert_array_equal(down, model_pyrdown_f32(a), err_msg=f"{h}x{w}x{c}")
        np.testing.assert_array_equal(up, model_pyrup_f32(a), err_msg=f"{h}x{w}x{c}")
        np.testing.assert_allclose(down, cv2_3d(cv2.pyrDown(a), c), rtol=1e-5, atol=1e-4)


def test_example_values():
    np.testing.assert_array_equal(imgproc.pyrdown(np.array([[[10], [20], [30], [40]]], np.uint8))[..., 0], [[18, 29]])
    np.testing.assert_array_equal(imgproc.pyrup(np.array([[[0], [8], [16]]], np.uint8))[..., 0],
                                  [[2, 4, 8, 12, 14, 12]] * 2)
    np.testing.assert_array_equal(imgproc.pyrdown(np.array([[[10], [20], [30], [40]]], np.float32))[..., 0],
                                  [[17.5, 28.75]])
    np.testing.assert_array_equal(imgproc.pyrup(np.array([[[0], [8], [16]]], np.float32))[..., 0],
                                  [[2, 4, 8, 12, 15, 16]] * 2)


@pytest.mark.parametrize(
    "shape, dtype, down, up",
    [
        ((5, 5, 3), np.uint8, (3, 3, 3), (10, 10, 3)),
        ((4, 6, 1), np.float32, (2, 3, 1), (8, 12, 1)),
        ((0, 5, 3), np.uint8, (0, 3, 3), (0, 10, 3)),
        ((7, 0, 4), np.uint8, (4, 0, 4), (14, 0, 4)),
        ((0, 0, 1), np.float32, (0, 0, 1), (0, 0, 1)),
    ],
)
def test_output_shapes(shape, dtype, down, up):
    a = np.zeros(shape, dtype)
    assert imgproc.pyrdown(a).shape == down and imgproc.pyrdown(a).dtype == dtype
    assert imgproc.pyrup(a).shape == up and imgproc.pyrup(a).dtype == dtype


@pytest.mark.parametrize("fn, name", [(imgproc.pyrup, "pyrup"), (imgproc.pyrdown, "pyrdown")])
def test_errors_and_their_order(fn, name):
    cases = [
        (np.zeros((4, 4, 3), np.float64), ValueError, f"{name}: supports uint8 or float32, got dtype=float64"),
        (np.zeros((4, 4, 3), np.uint16), ValueError, f"{name}: supports uint8 or float32, got dtype=uint16"),
        (np.zeros((4, 4, 2), np.uint8), ValueError, f"{name}: CPU path supports u8 1/3/4 channels, got 2"),
        (np.zeros((4, 4, 5), np.uint8), ValueError, f"{name}: CPU path supports u8 1/3/4 channels, got 5"),
        (np.zeros((4, 4, 4), np.float32), ValueError, f"{name}: CPU path supports f32 1/3 channels, got 4"),
        # The channel count is checked before the layout.
        (np.zeros((4, 8, 2), np.uint8)[:, ::2], ValueError, f"{name}: CPU path supports u8 1/3/4 channels, got 2"),
        (np.zeros((4, 4, 3), np.uint8).transpose(1, 0, 2), ValueError, CONTIG_MSG),
    ]
    for arr, exc, msg in cases:
        with pytest.raises(exc) as info:
            fn(arr)
        assert str(info.value) == msg
    with pytest.raises(ValueError, match="C-contiguous"):
        fn(np.zeros((4, 4, 3), np.float32).transpose(1, 0, 2))
    # Not a 3-D array: a cast error, not one channel.
    for bad in (np.zeros((4, 4), np.uint8), np.zeros((2, 4, 4, 3), np.float32)):
        with pytest.raises(TypeError, match="^'ndarray' object is not an instance of"):
            fn(bad)
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(np.zeros((4, 4, 3), np.uint8), 1)


def test_signatures_and_docstrings():
    assert str(inspect.signature(imgproc.pyrup)) == "(image)"
    assert str(inspect.signature(imgproc.pyrdown)) == "(image)"
    assert str(inspect.signature(imgproc.build_pyramid)) == "(image, max_level)"
    assert imgproc.pyrup.__doc__ == "Upsample an image by 2x using a Gaussian filter."
    assert imgproc.pyrdown.__doc__ == "Downsample an image by 2x using a Gaussian filter."
    assert imgproc.build_pyramid.__doc__ is None
    a = rand_u8(6, 6, 3)
    np.testing.assert_array_equal(imgproc.pyrdown(image=a), imgproc.pyrdown(a))
    assert [x.shape for x in imgproc.build_pyramid(max_level=1, image=a)] == [(6, 6, 3), (3, 3, 3)]


def test_image_in_image_out():
    a = rand_u8(9, 6, 3)
    img = zorvane.image.Image(a)
    for fn in (imgproc.pyrup, imgproc.pyrdown):
        out = fn(img)
        assert isinstance(out, zorvane.image.Image)
        np.testing.assert_array_equal(out.numpy(), fn(a))
    levels = imgproc.build_pyramid(img, 5)
    assert all(type(level) is np.ndarray for level in levels)
    np.testing.assert_array_equal(levels[1], imgproc.pyrdown(a))


def test_build_pyramid_levels_follow_cv2():
    a = rand_u8(37, 53, 3)
    levels = imgproc.build_pyramid(a, 6)
    assert [x.shape for x in levels] == [(37, 53, 3), (19, 27, 3), (10, 14, 3), (5, 7, 3), (3, 4, 3), (2, 2, 3),
                                         (1, 1, 3)]
    np.testing.assert_array_equal(levels[0], a)
    assert levels[0] is not a and not np.shares_memory(levels[0], a)
    ref = a
    for ours in levels[1:]:
        ref = cv2.pyrDown(ref)
        np.testing.assert_array_equal(ours, ref)


@pytest.mark.parametrize(
    "shape, max_level, shapes",
    [
        ((5, 7, 3), 10, [(5, 7, 3), (3, 4, 3), (2, 2, 3), (1, 1, 3)]),
        ((5, 7, 3), 1, [(5, 7, 3), (3, 4, 3)]),
        ((5, 7, 3), 0, [(5, 7, 3)]),
        ((1, 1, 4), 2**64 - 1, [(1, 1, 4)]),
        ((1, 8, 1), 10, [(1, 8, 1), (1, 4, 1), (1, 2, 1), (1, 1, 1)]),
        # A level without rows or columns never reaches 1x1: the list ends there.
        ((0, 5, 3), 2**64 - 1, [(0, 5, 3)]),
        ((6, 0, 1), 3, [(6, 0, 1)]),
    ],
)
def test_build_pyramid_stops(shape, max_level, shapes):
    for dtype in (np.uint8, np.float32):
        levels = imgproc.build_pyramid(np.ones(shape, dtype), max_level)
        assert [x.shape for x in levels] == shapes
        assert all(x.dtype == dtype for x in levels)


def test_build_pyramid_arguments_and_levels():
    a = rand_u8(6, 6, 3)
    with pytest.raises(OverflowError):
        imgproc.build_pyramid(a, -1)
    with pytest.raises(TypeError, match="^argument 'max_level': "):
        imgproc.build_pyramid(a, 2.0)
    # A transposed view is accepted: level 0 is a contiguous copy.
    t = a.transpose(1, 0, 2)
    levels = imgproc.build_pyramid(t, 1)
    np.testing.assert_array_equal(levels[1], imgproc.pyrdown(np.ascontiguousarray(t)))
    # Only an Image or a NumPy array is an image, also for max_level 0.
    with pytest.raises(TypeError, match="^argument 'image': 'list' object is not an instance of 'ndarray'$"):
        imgproc.build_pyramid([1, 2], 0)
    with pytest.raises(ValueError) as info:
        imgproc.build_pyramid(np.zeros((4, 4), np.uint8), 1)
    assert str(info.value) == "expected tuple of length 3, but got tuple of length 2"
    with pytest.raises(ValueError) as info:
        imgproc.build_pyramid(np.zeros((4, 4, 3), np.float64), 1)
    assert str(info.value) == "pyrdown: supports uint8 or float32, got dtype=float64"

    class ArrayLike:
        shape = (4, 4, 3)

        def copy(self):
            return self

    with pytest.raises(TypeError, match="^argument 'image': 'ArrayLike' object is not an instance of 'ndarray'$"):
        imgproc.build_pyramid(ArrayLike(), 1)
