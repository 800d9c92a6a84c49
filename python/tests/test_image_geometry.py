"""Image.resize, rotate, the flips and crop."""
import math

import cv2
import numpy as np
import pytest
from PIL import Image as PILImage

import zorvane.imgproc as ip
from zorvane.image import ColorSpace, Image


def pixels(h, w, c, dtype=np.uint8, seed=0):
    rng = np.random.default_rng(seed)
    if dtype == np.float32:
        return rng.random((h, w, c), dtype=np.float32)
    return rng.integers(0, np.iinfo(dtype).max, (h, w, c), dtype=dtype, endpoint=True)


def test_three_channel_resize_is_the_resize_kernel():
    src = pixels(30, 40, 3)
    img = Image(src, mode="RGB", color_space=ColorSpace.Bgr)
    for interp in ("bilinear", "NEAREST", "bicubic", "lanczos"):
        out = img.resize(17, 11, interp)
        assert out.shape == (11, 17, 3) and out.mode == "RGB" and out.color_space == ColorSpace.Bgr
        np.testing.assert_array_equal(out.numpy(), ip.resize(src, (11, 17), interp.lower()))
    np.testing.assert_array_equal(img.resize(20, 15, antialias=False).numpy(),
                                  ip.resize(src, (15, 20), "bilinear", antialias=False))
    with pytest.raises(ValueError, match="Invalid interpolation mode"):
        img.resize(4, 4, "cubic")


def test_other_channel_counts_take_nearest_with_the_top_left_rule():
    row = np.arange(4, dtype=np.uint8).reshape(1, 4, 1)
    img = Image(row)
    assert img.resize(3, 1).numpy().ravel().tolist() == [0, 1, 2]
    assert img.resize(8, 1).numpy().ravel().tolist() == [0, 0, 1, 1, 2, 2, 3, 3]
    col = Image(row.reshape(4, 1, 1))
    assert col.resize(1, 8).numpy().ravel().tolist() == [0, 0, 1, 1, 2, 2, 3, 3]
    src = pixels(13, 9, 4)
    ys = (np.arange(20) * 13) // 20
    xs = (np.arange(7) * 9) // 7
    for interp in ("lanczos", "whatever", "nearest"):
        np.testing.assert_array_equal(Image(src).resize(7, 20, interp).numpy(), src[ys][:, xs])
    empty = Image(src).resize(0, 5)
    assert empty.shape == (5, 0, 4)
    with pytest.raises(ValueError, match="resize: cannot resize an empty image"):
        Image(np.zeros((0, 3, 1), np.uint8)).resize(2, 2)
    with pytest.raises(OverflowError, match=r"array dimensions \[4611686018427387904, 2, 1\] are too large"):
        Image(np.zeros((1, 1, 1), np.uint8)).resize(2, 2**62)


@pytest.mark.parametrize("dtype, text", [
    (np.uint16, "Image.resize() is not yet implemented for uint16 images."),
    (np.float32, "Image.resize() is not yet implemented for float32 images."),
])
def test_resize_gate(dtype, text):
    with pytest.raises(NotImplementedError) as err:
        Image(np.zeros((2, 2, 3), dtype)).resize(1, 1)
    assert str(err.value).startswith(text)


def test_quarter_turns_equal_rot90():
    sq = pixels(6, 6, 3)
    img = Image(sq)
    for angle, k in ((90, 1), (-90, 3), (270, 3), (180, 2), (450, 1), (-540, 2)):
        np.testing.assert_array_equal(img.rotate(angle).numpy(), np.rot90(sq, k))
    for c in (1, 2, 4):
        rect = pixels(5, 8, c)
        np.testing.assert_array_equal(Image(rect).rotate(180).numpy(), np.rot90(rect, 2))
    assert img.rotate(90).numpy()[0, 0].tolist() == sq[0, -1].tolist()


def test_full_turns_copy_and_keep_format():
    img = Image.decode(Image(pixels(4, 6, 3)).encode("png"))
    for angle in (0, 360, -720, 0.0):
        out = img.rotate(angle)
        assert out == img and out.format == "PNG" and out.data_ptr != img.data_ptr


def rotation_oracle(src, angle):
    h, w = src.shape[:2]
    t = angle * 0.017453292519943295
    c, s = np.float32(math.cos(t)), np.float32(math.sin(t))
    cx, cy = w / 2.0, h / 2.0
    m = [float(c), float(s), float(np.float32(cx - float(c) * cx - float(s) * cy)),
         -float(s), float(c), float(np.float32(cy + float(s) * cx - float(c) * cy))]
    return ip.warp_affine(src, m, (h, w), "bilinear")


def test_general_angles_go_through_the_affine_warp():
    src = pixels(20, 30, 3)
    for angle in (45, 30.5, -12.25, 90):  # 90 on a non-square image warps too
        out = Image(src).rotate(angle)
        assert out.shape == (20, 30, 3) and out.format is None
        np.testing.assert_array_equal(out.numpy(), rotation_oracle(src, angle))
    corners = Image(np.full((21, 21, 1), 200, np.uint8)).rotate(45).numpy()
    assert corners[0, 0, 0] == corners[0, -1, 0] == corners[-1, 0, 0] == corners[-1, -1, 0] == 0
    with pytest.raises(ValueError, match="warp supports 1, 3, or 4 channels; got 2"):
        Image(pixels(4, 5, 2)).rotate(10)


def test_rotation_output_owes_nothing_to_reused_memory():
    # The rotated image's buffer is not cleared before the warp: a just-freed
    # buffer of the same size, full of 0xAB, must leave no byte behind (the
    # corners outside the source are 0).
    for channels in (1, 3, 4):
        src = pixels(37, 53, channels)
        want = rotation_oracle(src, 33)
        for _ in range(3):
            junk = Image.from_numpy(np.full(src.shape, 0xAB, np.uint8), copy=True)
            del junk
            np.testing.assert_array_equal(Image(src).rotate(33).numpy(), want)


def test_non_square_quarter_turn_shows_the_same_sense():
    src = np.zeros((40, 60, 1), np.uint8)
    src[15:25, 40:50] = 255  # a block right of centre
    out = Image(src).rotate(90).numpy()[..., 0]
    ys, xs = np.nonzero(out > 128)
    assert ys.mean() < 20 and abs(xs.mean() - 30) < 2  # turned counter-clockwise: now above centre


def test_rotate_angle_rules():
    img = Image(pixels(6, 6, 3))
    for bad in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match="rotate: angle must be finite"):
            img.rotate(bad)
    # Far beyond a 64-bit quarter count: the turn comes from the angle modulo 360.
    huge = 2.0 ** 80 * 90
    np.testing.assert_array_equal(img.rotate(huge).numpy(), img.rotate(math.fmod(huge, 360)).numpy())
    with pytest.raises(TypeError, match="argument 'angle'"):
        img.rotate("x")
    with pytest.raises(NotImplementedError, match=r"Image.rotate\(\) is not yet implemented for float32"):
        Image(np.zeros((2, 2, 3), np.float32)).rotate(90)


@pytest.mark.parametrize("dtype, c", [(np.uint8, 3), (np.uint8, 1), (np.uint8, 4), (np.uint16, 3), (np.float32, 1),
                                      (np.int32, 2)])
def test_flips_mirror_every_layout(dtype, c):
    src = pixels(5, 7, c, dtype if dtype != np.int32 else np.int32)
    img = Image(src, mode="keep", color_space=ColorSpace.Lab)
    h = img.flip_horizontal()
    v = img.flip_vertical()
    np.testing.assert_array_equal(h.numpy(), src[:, ::-1])
    np.testing.assert_array_equal(v.numpy(), src[::-1])
    assert h.mode == "keep" and v.color_space == ColorSpace.Lab and h.dtype == src.dtype
    np.testing.assert_array_equal(h.flip_horizontal().numpy(), src)


@pytest.mark.parametrize("dtype, c", [(np.uint8, 3), (np.uint8, 1), (np.uint16, 3), (np.float32, 4)])
def test_crop_equals_slicing(dtype, c):
    src = pixels(80, 70, c, dtype)
    img = Image(src)
    box = img.crop((10, 20, 50, 60))
    np.testing.assert_array_equal(box.numpy(), src[20:60, 10:50])
    assert box == img.crop(10, 20, 40, 40) and box.dtype == src.dtype
    assert img.crop(0, 0, 70, 80) == img
    assert img.crop(70, 0, 0, 5).shape == (5, 0, c)


@pytest.mark.parametrize("args, kwargs, text", [
    (((1, 2, 3),), {}, "crop: first arg must be int x or 4-tuple (left,upper,right,lower)"),
    ((-1, 0, 1, 1), {}, "crop: first arg must be int x or 4-tuple (left,upper,right,lower)"),
    ((1, 2), {}, "crop: missing width"),
    ((1,), {"width": 2, "height": 2}, "crop: missing y"),
    ((1, 2, 3), {}, "crop: missing height"),
    (((0, 0, 2, 2),), {"y": 1}, "crop: pass either a 4-tuple box OR (x, y, width, height) — not both"),
    (((5, 0, 2, 2),), {}, "crop: PIL-style box requires right >= left and lower >= upper"),
    ((1, 0, 10, 4), {}, "crop: box (1, 0, 10x4) out of bounds for (4, 10, 3)"),
    ((2**64 - 1, 0, 2, 1), {}, "crop: box (18446744073709551615, 0, 2x1) out of bounds for (4, 10, 3)"),
])
def test_crop_refusals(args, kwargs, text):
    with pytest.raises(ValueError) as err:
        Image(np.zeros((4, 10, 3), np.uint8)).crop(*args, **kwargs)
    assert str(err.value) == text
