"""Gray, channel order, alpha removal, HSV and HLS in zorvane.imgproc."""

import inspect

import cv2
import numpy as np
import pytest

from zorvane import imgproc
from zorvane.image import ColorSpace, Image


def rng(seed=0):
    return np.random.default_rng(seed)


def u8(shape, seed=0):
    return rng(seed).integers(0, 256, shape, dtype=np.uint8)


def gray_model(rgb):
    r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
    return ((4899 * r + 9617 * g + 1868 * b + 8192) >> 14).astype(np.uint8)[..., None]


def composite_model(x, a, bg):
    """a = A/255, v = a*X + (1-a)*bg in float32, rounded half away from zero."""
    a = a.astype(np.float32) / np.float32(255)
    v = a * x.astype(np.float32) + (np.float32(1) - a) * np.float32(bg)
    t = np.trunc(v)
    return np.minimum(np.where(v - t >= 0.5, t + 1, t), 255).astype(np.uint8)


# ---------------------------------------------------------------- 8-bit gray


def test_gray_equals_q14_formula_and_is_within_one_of_cv2():
    img = u8((123, 457, 3), 1)
    got = imgproc.gray_from_rgb(img)
    assert got.shape == (123, 457, 1) and got.dtype == np.uint8
    np.testing.assert_array_equal(got, gray_model(img))
    diff = got[..., 0].astype(int) - cv2.cvtColor(img, cv2.COLOR_RGB2GRAY).astype(int)
    assert np.abs(diff).max() <= 1


def test_gray_every_colour():
    c = np.arange(1 << 24, dtype=np.uint32)
    img = np.stack([c >> 16, (c >> 8) & 255, c & 255], axis=-1).astype(np.uint8).reshape(4096, 4096, 3)
    np.testing.assert_array_equal(imgproc.gray_from_rgb(img), gray_model(img))


@pytest.mark.parametrize(
    "fn, f32",
    [(imgproc.gray_from_rgb, False), (imgproc.bgr_from_rgb, False), (imgproc.rgba_from_rgb, False),
     (imgproc.hsv_from_rgb, True), (imgproc.rgb_from_hls, True)],
    ids=lambda v: getattr(v, "__name__", str(v)))
def test_serial_and_strip_sizes_agree(fn, f32):
    # 257 x 255 pixels run serially, 256 x 256 and more in chunks on the pool;
    # 1023 x 1025 = 2^20 - 1 and 1024 x 1024 cut into chunks with different
    # tails. The pixels are a function of their index, so every image must
    # agree with the largest on its common prefix.
    idx = np.arange(1024 * 1024 * 3, dtype=np.uint64)
    flat = ((idx * 2654435761) >> 13) % 256
    flat = flat.astype(np.float32) * np.float32(0.99) if f32 else flat.astype(np.uint8)
    big = fn(flat.reshape(1024, 1024, 3))
    c = big.shape[-1]
    for h, w in ((1025, 1023), (257, 255), (256, 256)):
        small = fn(flat[: h * w * 3].reshape(h, w, 3))
        np.testing.assert_array_equal(small.reshape(-1, c), big.reshape(-1, c)[: h * w])


# ------------------------------------------------------ channel order, alpha


@pytest.mark.parametrize(
    "fn, channels, code",
    [("bgr_from_rgb", 3, cv2.COLOR_RGB2BGR), ("rgba_from_rgb", 3, cv2.COLOR_RGB2RGBA),
     ("rgb_from_rgba", 4, cv2.COLOR_RGBA2RGB), ("rgb_from_bgra", 4, cv2.COLOR_BGRA2RGB),
     ("rgb_from_gray", 1, cv2.COLOR_GRAY2RGB)])
@pytest.mark.parametrize("shape", [(1, 1), (1, 3), (37, 101), (0, 5)])
def test_channel_ops_equal_cv2(fn, channels, code, shape):
    img = u8(shape + (channels,), 2)
    got = getattr(imgproc, fn)(img)
    if img.size == 0:
        assert got.shape[:2] == shape
        return
    want = cv2.cvtColor(img, code)
    np.testing.assert_array_equal(got, want.reshape(got.shape))


def test_bgr_twice_is_identity():
    img = u8((64, 65, 3), 3)
    np.testing.assert_array_equal(imgproc.bgr_from_rgb(imgproc.bgr_from_rgb(img)), img)


@pytest.mark.parametrize("fn, order", [("rgb_from_rgba", [0, 1, 2]), ("rgb_from_bgra", [2, 1, 0])])
@pytest.mark.parametrize("background", [(0, 0, 0), (255, 255, 255), (10, 200, 77)])
def test_alpha_compositing_matches_model(fn, order, background):
    img = u8((40, 77, 4), 4)
    img[0, :, 3] = 0
    img[1, :, 3] = 255
    got = getattr(imgproc, fn)(img, background)
    want = np.stack([composite_model(img[..., c], img[..., 3], background[i]) for i, c in enumerate(order)], -1)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(got[0], np.broadcast_to(np.array(background, np.uint8), got[0].shape))
    np.testing.assert_array_equal(got[1], img[1][:, order])


@pytest.mark.parametrize(
    "fn, pixel, background, want",
    [("rgb_from_rgba", (255, 255, 255, 128), (0, 0, 0), (128, 128, 128)),
     ("rgb_from_rgba", (0, 0, 0, 128), (255, 255, 255), (127, 127, 127)),
     ("rgb_from_rgba", (3, 3, 3, 128), (2, 2, 2), (3, 3, 3)),
     ("rgb_from_bgra", (1, 2, 3, 0), (10, 20, 30), (10, 20, 30)),
     ("rgb_from_bgra", (1, 2, 3, 4), None, (3, 2, 1)),
     ("rgb_from_rgba", (1, 2, 3, 0), b"\x00\x00\x00", (0, 0, 0)),
     ("rgb_from_rgba", (9, 9, 9, 0), bytearray(b"\x01\x02\x03"), (1, 2, 3)),
     ("rgb_from_rgba", (9, 9, 9, 0), np.array([4, 5, 6]), (4, 5, 6))])
def test_alpha_known_pixels(fn, pixel, background, want):
    img = np.array(pixel, np.uint8).reshape(1, 1, 4)
    got = getattr(imgproc, fn)(img, background=background)
    assert tuple(got.ravel()) == want


@pytest.mark.parametrize(
    "background, exc, text",
    [([1, 2], ValueError, "expected a sequence of length 3 (got 2)"),
     (b"\x00\x00\x00\x00", ValueError, "expected a sequence of length 3 (got 4)"),
     ((1, 2, 256), OverflowError, None),
     ((1, 2, -1), OverflowError, None),
     ((1, 2, 1.5), TypeError, "argument 'background': "),
     (5, TypeError, "argument 'background': ")])
@pytest.mark.parametrize("fn", ["rgb_from_rgba", "rgb_from_bgra"])
def test_background_errors_come_before_image_checks(fn, background, exc, text):
    with pytest.raises(exc) as info:
        getattr(imgproc, fn)("not an image", background)
    if text:
        assert str(info.value).startswith(text)


# ------------------------------------------------------------------ HSV, HLS


def f32_rgb(shape, seed=5):
    return rng(seed).uniform(0, 255, shape).astype(np.float32)


def test_hsv_hls_match_cv2():
    rgb = f32_rgb((61, 67, 3))
    rgb[0, :8] = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0], [255, 0, 255], [0, 255, 255],
                  [128, 128, 128], [0, 0, 0]]
    scale = np.array([255 / 360, 255, 255], np.float32)
    for ours, code, back in ((imgproc.hsv_from_rgb, cv2.COLOR_RGB2HSV, imgproc.rgb_from_hsv),
                             (imgproc.hls_from_rgb, cv2.COLOR_RGB2HLS, imgproc.rgb_from_hls)):
        got = ours(rgb)
        want = cv2.cvtColor(rgb / np.float32(255), code) * scale
        # Hue 360 and 0 are the same colour.
        dh = np.abs(got[..., 0] - want[..., 0])
        np.testing.assert_array_less(np.minimum(dh, 255 - dh), 2e-3)
        np.testing.assert_allclose(got[..., 1:], want[..., 1:], atol=2e-3)
        inverse = cv2.cvtColor(want / scale, {cv2.COLOR_RGB2HSV: cv2.COLOR_HSV2RGB,
                                             cv2.COLOR_RGB2HLS: cv2.COLOR_HLS2RGB}[code]) * np.float32(255)
        np.testing.assert_allclose(back(got), inverse, atol=5e-3)
        np.testing.assert_allclose(back(got), rgb, atol=5e-3)


def test_hsv_hls_unclamped_and_gray():
    gray = np.repeat(np.linspace(0, 255, 50, dtype=np.float32)[None, :, None], 3, axis=2)
    for fwd, sat in ((imgproc.hsv_from_rgb, 1), (imgproc.hls_from_rgb, 2)):
        out = fwd(gray)
        assert not out[..., 0].any() and not out[..., sat].any()
    assert imgproc.hsv_from_rgb(np.full((1, 1, 3), 510, np.float32))[0, 0, 2] == 510


# ------------------------------------------------------- float gray (shape C)


def test_gray_f32_matches_definition_and_cv2():
    rgb = rng(6).uniform(-20, 300, (33, 71, 3)).astype(np.float32)
    got = imgproc.gray_from_rgb_f32(rgb)
    assert got.shape == (33, 71, 1) and got.dtype == np.float32
    want = (np.float32(0.299) * rgb[..., 0] + np.float32(0.587) * rgb[..., 1]) + np.float32(0.114) * rgb[..., 2]
    np.testing.assert_array_equal(got[..., 0], want)
    np.testing.assert_allclose(got[..., 0], cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY), rtol=1e-5, atol=1e-4)


# ------------------------------------------------------------- calling shapes

U8_FUNCS = {"bgr_from_rgb": 3, "gray_from_rgb": 3, "rgb_from_gray": 1, "rgba_from_rgb": 3,
            "rgb_from_rgba": 4, "rgb_from_bgra": 4}
F32_FUNCS = ["hsv_from_rgb", "rgb_from_hsv", "hls_from_rgb", "rgb_from_hls"]
CONTIG = "numpy array must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"


@pytest.mark.parametrize("name, channels", U8_FUNCS.items())
def test_u8_shape_errors(name, channels):
    fn = getattr(imgproc, name)
    wrong = 3 if channels != 3 else 4
    with pytest.raises(ValueError, match=f"^expected {channels} channels, got {wrong}$"):
        fn(u8((4, 5, wrong)))
    for bad in (u8((4, 5)), u8((4, 5, channels)).astype(np.float32)):
        with pytest.raises(TypeError, match="^'ndarray' object is not an instance of"):
            fn(bad)
    for bad in ([[[1, 2, 3]]], None):
        with pytest.raises(TypeError, match=f"^argument 'image': '{type(bad).__name__}' object is not an instance of"):
            fn(bad)
    strided = u8((6, 10, channels))[:, ::2]
    with pytest.raises(ValueError) as info:
        fn(strided)
    assert str(info.value) == CONTIG
    np.testing.assert_array_equal(fn(np.ascontiguousarray(strided)), fn(strided.copy()))


@pytest.mark.parametrize("name", F32_FUNCS)
def test_f32_shape_errors(name):
    fn = getattr(imgproc, name)
    for dtype in ("uint8", "float64"):
        with pytest.raises(ValueError) as info:
            fn(np.zeros((2, 2, 3), dtype))
        assert str(info.value) == (f"{name}: host path supports float32 only (got dtype={dtype}); there is "
                                   "currently no uint8 kernel for this conversion in mivra-imgproc")
    with pytest.raises(ValueError) as info:
        fn(Image(np.zeros((2, 2, 3), np.uint8)))
    assert "got dtype=uint8" in str(info.value)
    with pytest.raises(ValueError, match="^expected 3 channels, got 1$"):
        fn(np.zeros((2, 2, 1), np.float32))
    with pytest.raises(TypeError, match="^'ndarray' object is not an instance of"):
        fn(np.zeros((2, 6), np.float32))
    with pytest.raises(ValueError) as info:
        fn(np.zeros((4, 4, 3), np.float32).transpose(1, 0, 2))
    assert str(info.value) == CONTIG
    misaligned = np.frombuffer(bytearray(2 * 2 * 3 * 4 + 1), np.uint8)[1:].view(np.float32).reshape(2, 2, 3)
    with pytest.raises(ValueError, match="aligned"):
        fn(misaligned)


def test_gray_f32_accepts_only_float_arrays():
    for bad in (np.zeros((2, 2, 3), np.uint8), Image(np.zeros((2, 2, 3), np.float32)), np.zeros((2, 3), np.float32)):
        with pytest.raises(TypeError, match="^argument 'image': "):
            imgproc.gray_from_rgb_f32(bad)
    with pytest.raises(ValueError, match="^expected 3 channels, got 4$"):
        imgproc.gray_from_rgb_f32(np.zeros((2, 2, 4), np.float32))
    assert imgproc.gray_from_rgb_f32(image=np.ones((1, 1, 3), np.float32))[0, 0, 0] == 1


@pytest.mark.parametrize(
    "name, arg, channels, space",
    [("gray_from_rgb", u8((5, 7, 3)), 1, ColorSpace.Gray), ("rgba_from_rgb", u8((5, 7, 3)), 4, ColorSpace.Rgba),
     ("bgr_from_rgb", u8((5, 7, 3)), 3, ColorSpace.Rgb), ("rgb_from_gray", u8((5, 7, 1)), 3, ColorSpace.Rgb),
     ("rgb_from_rgba", u8((5, 7, 4)), 3, ColorSpace.Rgb), ("rgb_from_bgra", u8((5, 7, 4)), 3, ColorSpace.Rgb),
     ("hsv_from_rgb", f32_rgb((5, 7, 3)), 3, ColorSpace.Rgb), ("rgb_from_hls", f32_rgb((5, 7, 3)), 3, ColorSpace.Rgb)])
def test_image_in_image_out(name, arg, channels, space):
    fn = getattr(imgproc, name)
    out = fn(Image(arg))
    assert isinstance(out, Image)
    assert out.channels == channels and out.color_space == space
    np.testing.assert_array_equal(out.numpy(), fn(arg))
    np.testing.assert_array_equal(fn(image=arg), fn(arg))


def test_docstrings_and_signatures():
    for name in U8_FUNCS:
        params = "image, background=None" if name in ("rgb_from_rgba", "rgb_from_bgra") else "image"
        fn = getattr(imgproc, name)
        assert str(inspect.signature(fn)) == f"({params})"
        assert fn.__doc__ is None  # nothing beyond the signature
    arrow = "\u2192"
    assert imgproc.gray_from_rgb_f32.__doc__ == (
        f"RGB f32 {arrow} grayscale f32, zero-copy in and out.\n\n"
        "Accepts a (H, W, 3) numpy float32 array; returns a (H, W, 1) numpy float32 array.\n"
        "GIL is released for the NEON/AVX2/scalar kernel invocation.")
    for name, line in (("hsv_from_rgb", f"RGB f32 {arrow} HSV f32 (H,S,V in [0,255])."),
                       ("hls_from_rgb", f"RGB f32 {arrow} HLS f32."),
                       ("rgb_from_hsv", f"HSV f32 {arrow} RGB f32."),
                       ("rgb_from_hls", f"HLS f32 {arrow} RGB f32."),
                       ("gray_from_rgb_f32", None)):
        fn = getattr(imgproc, name)
        assert str(inspect.signature(fn)) == "(image)"
        if line:
            assert fn.__doc__ == line
