"""zorvane.imgproc.crop, horizontal_flip, vertical_flip against NumPy slicing,
with their bounds and argument errors."""
import inspect

import numpy as np
import pytest

import zorvane.imgproc as ip

rng = np.random.default_rng(7)
SIZE_MAX = 2**64 - 1


@pytest.mark.parametrize("h,w", [(1, 1), (3, 25), (17, 16), (40, 33), (342, 1024)])
def test_flips_equal_numpy_slicing(h, w):
    a = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    hf, vf = ip.horizontal_flip(a), ip.vertical_flip(a)
    np.testing.assert_array_equal(hf, a[:, ::-1])
    np.testing.assert_array_equal(vf, a[::-1])
    np.testing.assert_array_equal(ip.horizontal_flip(hf), a)
    np.testing.assert_array_equal(ip.vertical_flip(vf), a)
    assert hf.dtype == np.uint8 and hf.flags.c_contiguous


@pytest.mark.parametrize("x,y,w,h", [
    (0, 0, 50, 40),     # the whole image
    (3, 5, 47, 35),     # touching the right and bottom edges
    (10, 7, 1, 1),
    (49, 39, 1, 1),
    (50, 0, 0, 12),     # empty window at the right edge
    (4, 40, 9, 0),
])
def test_crop_equals_slicing(x, y, w, h):
    a = rng.integers(0, 256, (40, 50, 3), dtype=np.uint8)
    out = ip.crop(a, x, y, w, h)
    assert out.shape == (h, w, 3)
    np.testing.assert_array_equal(out, a[y:y + h, x:x + w])


def test_crop_parallel_and_serial_sizes():
    # 1024 x 86 x 3 bytes is just above 2^18 (parallel copy), 1024 x 85 below.
    a = rng.integers(0, 256, (400, 1100, 3), dtype=np.uint8)
    for h in (85, 86, 342):
        np.testing.assert_array_equal(ip.crop(a, 37, 29, 1024, h), a[29:29 + h, 37:37 + 1024])


@pytest.mark.parametrize("x,y,w,h,corner", [
    (4, 0, 47, 1, (51, 1)),                          # one column too many
    (0, 2, 5, 39, (5, 41)),
    (51, 0, 0, 5, (51, 5)),                          # empty, but beyond the edge
    (SIZE_MAX - 1, 0, 5, 1, (SIZE_MAX, 1)),          # x + width overflows
    (0, 3, 1, SIZE_MAX, (1, SIZE_MAX)),
    (0, 0, 10**12, 10**12, (10**12, 10**12)),        # refused before any allocation
])
def test_crop_out_of_bounds(x, y, w, h, corner):
    a = np.zeros((40, 50, 3), np.uint8)
    with pytest.raises(Exception) as e:
        ip.crop(a, x, y, w, h)
    assert type(e.value) is Exception
    assert str(e.value) == f"Pixel coordinate ({corner[0]}, {corner[1]}) is out of bounds (50, 40)"


def test_argument_errors_and_order():
    a = np.zeros((4, 5, 3), np.uint8)
    # The image is converted first, then x, y, width, height.
    with pytest.raises(TypeError, match="^argument 'image'"):
        ip.crop([[[0, 0, 0]]], "x", 0, 1, 1)
    with pytest.raises(TypeError, match="^argument 'image'"):
        ip.crop(a.astype(np.float32), 0, 0, 1, 1)
    with pytest.raises(TypeError, match="^argument 'x'"):
        ip.crop(a, "1", 0, 1, 1)
    with pytest.raises(TypeError, match="^argument 'height'"):
        ip.crop(a, 0, 0, 1, 1.5)
    with pytest.raises(OverflowError):
        ip.crop(a, -1, 0, 1, 1)
    with pytest.raises(OverflowError):
        ip.crop(a, 0, 0, 2**64, 1)
    # Contiguity, then the channel count.
    contiguity = (r"^numpy array must be a C-contiguous array \(got a strided/broadcast view; "
                  r"pass np.ascontiguousarray\(...\)\)$")
    for fn, args in ((ip.crop, (0, 0, 1, 1)), (ip.horizontal_flip, ()), (ip.vertical_flip, ())):
        with pytest.raises(TypeError, match="^argument 'image'"):
            fn(np.zeros((4, 5), np.uint8), *args)
        with pytest.raises(ValueError, match=contiguity):
            fn(np.zeros((4, 10, 4), np.uint8)[:, ::2], *args)
        with pytest.raises(ValueError, match=r"^expected 3 channels, got 4$"):
            fn(np.zeros((4, 5, 4), np.uint8), *args)
    # Out-of-bounds crops of a four-channel image report the channels first.
    with pytest.raises(ValueError, match=r"^expected 3 channels, got 4$"):
        ip.crop(np.zeros((4, 5, 4), np.uint8), 9, 9, 9, 9)


def test_keywords_and_docstrings():
    a = rng.integers(0, 256, (6, 7, 3), dtype=np.uint8)
    np.testing.assert_array_equal(ip.crop(image=a, x=1, y=2, width=3, height=4), a[2:6, 1:4])
    np.testing.assert_array_equal(ip.horizontal_flip(image=a), a[:, ::-1])
    assert str(inspect.signature(ip.crop)) == "(image, x, y, width, height)"
    assert str(inspect.signature(ip.horizontal_flip)) == "(image)"
    assert str(inspect.signature(ip.vertical_flip)) == "(image)"
    for fn in (ip.crop, ip.horizontal_flip, ip.vertical_flip):
        assert fn.__doc__ is None
