"""Image operations: codecs, mode and colour conversion, geometry, filters and
photometric adjustments, DLPack export and device placement."""
import gc
import io
import os
import subprocess
import sys
import textwrap
import weakref

import cv2
import numpy as np
import pytest
from PIL import Image as PILImage

import zorvane.imgproc as ip
from zorvane.image import ColorSpace, Image

CS = ColorSpace
RNG = np.random.default_rng(7)
RGB = RNG.integers(0, 256, (24, 32, 3), dtype=np.uint8)
GRAY = RNG.integers(0, 256, (24, 32, 1), dtype=np.uint8)
RGBA = RNG.integers(0, 256, (24, 32, 4), dtype=np.uint8)


class Tracked(Image):
    pass


# ---- codecs ---------------------------------------------------------------------------------

def pil_decode(data, mode):
    return np.asarray(PILImage.open(io.BytesIO(data)).convert(mode))


@pytest.mark.parametrize("arr, mode", [(RGB, "RGB"), (GRAY, "L"), (RGBA, "RGBA")])
def test_png_round_trips(arr, mode, tmp_path):
    img = Image(arr)
    data = img.encode("png")
    assert data == img.encode("PNG") == img.encode("Png")
    back = Image.decode(data, mode)
    assert back == img and back.format == "PNG" and back.data_ptr % 64 == 0
    np.testing.assert_array_equal(pil_decode(data, mode).reshape(arr.shape), arr)
    path = tmp_path / "x.PNG"
    img.save(str(path))
    assert Image.open(str(path)) == img and Image.load(str(path)).format == "PNG"
    assert Image.open(path.read_bytes(), mode) == img and Image.open(bytearray(path.read_bytes()), mode) == img
    with open(path, "rb") as f:
        assert Image.open(f, mode) == img


def test_png_sixteen_bit():
    arr = RNG.integers(0, 65536, (5, 7, 3), dtype=np.uint16)
    data = Image(arr).encode("png")
    rgb16 = Image.decode(data)
    assert (rgb16.mode, rgb16.dtype, rgb16.format) == ("RGB;16", np.uint16, "PNG")
    np.testing.assert_array_equal(rgb16.numpy(), arr)
    gray = Image(arr[:, :, :1].copy()).encode("png")
    assert Image.decode(gray, "L").mode == "I;16"
    with pytest.raises(Exception, match="Image format mismatch"):
        Image.decode(Image(GRAY).encode("png"))  # a 1-channel PNG read as RGB


def test_jpeg_round_trip_matches_pil(tmp_path):
    img = Image(RGB)
    data = img.encode("jpeg", quality=90)
    back = Image.decode(data)
    assert (back.mode, back.format, back.shape) == ("RGB", "JPEG", RGB.shape)
    np.testing.assert_array_equal(back.numpy(), pil_decode(data, "RGB"))
    gray = Image.decode(data, "L")
    assert (gray.mode, gray.shape) == ("L", (24, 32, 1))
    assert img.encode("jpg", subsampling="nonsense")[:2] == b"\xff\xd8"  # the own engine takes over
    buf = io.BytesIO()
    img.save(buf, format="JPEG")
    assert buf.getvalue()[:2] == b"\xff\xd8"
    path = tmp_path / "photo.JPG"
    img.save(str(path), quality=80)
    assert Image.load(str(path)).format == "JPEG"


def test_jpeg_fallback_result_has_the_requested_layout():
    # TurboJPEG has no RGBA mode: the own engine's result is converted.
    data = Image(RGB).encode("jpeg")
    rgba = Image.decode(data, "RGBA")
    rgb = Image.decode(data, "RGB").numpy()
    assert (rgba.mode, rgba.shape) == ("RGBA", (24, 32, 4))
    assert (rgba.numpy()[:, :, 3] == 255).all()
    assert np.abs(rgba.numpy()[:, :, :3].astype(int) - rgb).max() <= 2
    gray_data = Image(GRAY).encode("png")
    gray_jpeg = Image(np.repeat(GRAY, 3, axis=2)).encode("jpeg")
    assert Image.decode(gray_jpeg, "RGBA").shape == (24, 32, 4)
    del gray_data


@pytest.mark.parametrize("data, mode, exc, text", [
    (b"\x00", "RGB", ValueError, "Unsupported image format: not JPEG, PNG, WebP, or TIFF"),
    (b"GIF89a\x01\x00\x01\x00", "RGB", ValueError, "Unsupported image format: not JPEG, PNG, WebP, or TIFF"),
    (b"\x89PNG garbage here", "RGB", ValueError, "decode: invalid PNG: "),
    (b"\x89PNG", "rgb", ValueError, 'decode: unsupported mode "rgb"; expected "RGB", "RGBA", or "L"'),
    (b"\x89PNG", "I;16", ValueError, 'decode: unsupported mode "I;16"'),
])
def test_decode_refusals(data, mode, exc, text):
    with pytest.raises(exc) as info:
        Image.decode(data, mode)
    assert str(info.value).startswith(text)
    with pytest.raises(TypeError, match="^argument 'data': "):
        Image.decode(bytearray(data))


@pytest.mark.parametrize("img, fmt, text", [
    (Image(GRAY), "jpeg", "JPEG requires 3-channel RGB image, got 1 channels"),
    (Image(RGB.astype(np.uint16)), "jpeg", 'JPEG cannot encode uint16 images. Use "png" or "tiff" instead.'),
    (Image(RGB.astype(np.float32)), "png", "PNG requires 1/3/4-channel image, got 3 channels (dtype=float32)"),
    (Image(RGBA), "tiff", "TIFF requires 1 or 3-channel image, got 4 channels (dtype=uint8)"),
    (Image(RGB.astype(np.uint16)), "webp", "WebP encode requires uint8; convert via img.convert('RGB') first"),
    (Image(RGB), "GIF", 'Unsupported format "gif". Supported: "jpeg"/"jpg", "png", "webp", "tiff"/"tif"'),
])
def test_encode_refusals(img, fmt, text):
    with pytest.raises(ValueError) as info:
        img.encode(fmt)
    assert str(info.value) == text


def test_save_and_open_refusals(tmp_path):
    img = Image(RGB)
    with pytest.raises(ValueError, match=r"^save: could not determine format from path \".*x\.bmp\"; pass format=$"):
        img.save(str(tmp_path / "x.bmp"))
    img.save(str(tmp_path / "x.bmp"), format="png")
    assert (tmp_path / "x.bmp").read_bytes()[:4] == b"\x89PNG"
    with pytest.raises(ValueError, match="^save: format= is required when target is a file-like object$"):
        img.save(io.BytesIO())
    with pytest.raises(ValueError, match="^save: target object must have .write\\(bytes\\) \u2014 AttributeError: "):
        img.save(tmp_path / "y.png", format="png")  # a path object takes the file-like branch
    with pytest.raises(OSError, match="^save: failed to write "):
        img.save(str(tmp_path / "missing" / "z.png"))

    class TextReader:
        def read(self):
            return "text"

    with pytest.raises(ValueError, match=r"^Image.open: file-like .read\(\) must return bytes/bytearray$"):
        Image.open(TextReader())
    with pytest.raises(ValueError, match="^Image.open: fp must be a path string, bytes/bytearray, or a readable"):
        Image.open(3)
    with pytest.raises(TypeError, match="^argument 'mode': "):
        Image.open(b"", mode=1)


# ---- mode and sample-type conversion ------------------------------------------------------------

@pytest.mark.parametrize("src, mode, check", [
    (GRAY, "RGB", lambda a, r: np.array_equal(r.numpy(), np.repeat(a, 3, axis=2))),
    (GRAY, "RGBA", lambda a, r: np.array_equal(r.numpy(), np.concatenate([np.repeat(a, 3, 2), np.full_like(a, 255)], 2))),
    (GRAY, "I;16", lambda a, r: np.array_equal(r.numpy(), a.astype(np.uint16) * 257)),
    (RGB, "L", lambda a, r: np.array_equal(r.numpy(), ip.gray_from_rgb(a))),
    (RGB, "RGBA", lambda a, r: (r.numpy()[:, :, 3] == 255).all() and np.array_equal(r.numpy()[:, :, :3], a)),
    (RGB, "RGB;16", lambda a, r: np.array_equal(r.numpy(), a.astype(np.uint16) * 257)),
    (RGBA, "RGB", lambda a, r: np.array_equal(r.numpy(), a[:, :, :3])),
    (RGBA, "L", lambda a, r: np.array_equal(r.numpy(), ip.gray_from_rgb(a[:, :, :3].copy()))),
    (RGBA, "RGBA;16", lambda a, r: np.array_equal(r.numpy(), a.astype(np.uint16) * 257)),
])
def test_convert_table(src, mode, check):
    result = Image(src).convert(mode)
    assert result.mode == mode and check(src, result)


def test_convert_identity_sixteen_bit_and_refusals():
    img = Image.decode(Image(RGB).encode("png"))
    same = img.convert("RGB")
    assert same == img and same.format == "PNG" and same.data_ptr != img.data_ptr
    wide = Image(np.array([[[0], [255], [32768 >> 8]]], np.uint8)).convert("I;16")
    assert wide.convert("L") == Image(np.array([[[0], [255], [128]]], np.uint8))
    assert Image(np.array([[32768, 65535, 257 * 9]], np.uint16)).convert("L").numpy().ravel().tolist() == [128, 255, 9]
    with pytest.raises(ValueError, match='^convert: "RGBf" -> "RGB" is not supported$'):
        Image(RGB.astype(np.float32)).convert("RGB")
    for target in ("RGBA", "RGB;16"):
        with pytest.raises(ValueError, match="^convert: source has 4 channels, target requires 3$"):
            Image(RGBA, "RGB").convert(target)


def test_float_casts():
    f = Image(np.array([[[0, 128, 255]]], np.uint8)).to_float()
    assert (f.mode, f.dtype) == ("RGBf", np.float32)
    assert f.numpy().ravel().tolist() == [0.0, np.float32(128) / np.float32(255), 1.0]
    floats = np.array([[[0.5, -0.2, 1.7, np.nan, np.inf, -np.inf]]], np.float32).reshape(1, 2, 3)
    u = Image(floats).to_uint8()
    assert (u.mode, u.numpy().ravel().tolist()) == ("RGB", [128, 0, 255, 0, 255, 0])
    copy = Image(floats).to_float()
    assert copy.dtype == np.float32 and not np.shares_memory(copy.numpy(), floats)
    with pytest.raises(NotImplementedError, match="^to_float: int32 label images are not convertible$"):
        Image(np.zeros((1, 1, 1), np.int32)).to_float()
    with pytest.raises(NotImplementedError, match=r"^Image.to_uint8\(\) is not yet implemented for uint16 images"):
        Image(np.zeros((1, 1, 1), np.uint16)).to_uint8()


# ---- cvt_color -------------------------------------------------------------------------------

F32 = (RGB / 255.0).astype(np.float32)


@pytest.mark.parametrize("arr, to, oracle, mode", [
    (RGB, CS.Bgr, lambda a: cv2.cvtColor(a, cv2.COLOR_RGB2BGR), "RGB"),
    (RGB, CS.Gray, lambda a: ip.gray_from_rgb(a), "L"),
    (RGB, CS.Rgba, lambda a: cv2.cvtColor(a, cv2.COLOR_RGB2RGBA), "RGBA"),
    (RGB, CS.Bgra, lambda a: cv2.cvtColor(a, cv2.COLOR_RGB2BGRA), "RGBA"),
    (RGB, CS.YCbCr, lambda a: ip.ycbcr_from_rgb(a), "RGB"),
    (F32, CS.Yuv, lambda a: ip.yuv_from_rgb(a), "RGBf"),
    (F32, CS.Hsv, lambda a: ip.hsv_from_rgb(a), "RGBf"),
    (F32, CS.Lab, lambda a: ip.lab_from_rgb(a), "RGBf"),
    (F32, CS.Gray, lambda a: ip.gray_from_rgb_f32(a), "F"),
    (F32, CS.LinearRgb, lambda a: ip.linear_rgb_from_rgb(a), "RGBf"),
])
def test_cvt_color_results_and_metadata(arr, to, oracle, mode):
    out = Image(arr, "custom").cvt_color(to)
    assert (out.color_space, out.mode, out.format, out.dtype) == (to, mode, None, arr.dtype)
    np.testing.assert_array_equal(out.numpy(), oracle(arr))
    back = out.cvt_color(CS.Rgb)
    assert back.color_space is CS.Rgb


@pytest.mark.parametrize("img, to, exc, text", [
    (Image(GRAY), CS.Hsv, ValueError, "no direct Gray->Hsv color conversion; convert via Rgb"),
    (Image(RGB, color_space=CS.Bgr), CS.Gray, ValueError, "no direct Bgr->Gray color conversion; convert via Rgb"),
    (Image(RGB), CS.Hsv, ValueError, "Hsv requires float32; call img.to_float() first"),
    (Image(RGB, color_space=CS.Lab), CS.Rgb, ValueError, "Lab requires float32; call img.to_float() first"),
    (Image(RGB.astype(np.uint16)), CS.Lab, ValueError, "Lab requires float32; call img.to_float() first"),
    (Image(F32), CS.Rgba, ValueError,
     "alpha-family conversions (Rgb->Rgba) require uint8 storage; call to_uint8() first"),
    (Image(RGB.astype(np.uint16)), CS.Rgba, NotImplementedError, "Image.cvt_color() is not yet implemented for uint16"),
    (Image(RGB.astype(np.int32)), CS.Bgr, NotImplementedError,
     "cvt_color: int32 images (label maps) are not supported by this op"),
    (Image(RGBA, color_space=CS.Rgb), CS.Gray, Exception, "Data length (4) does not match the image size (3)"),
])
def test_cvt_color_check_ladder(img, to, exc, text):
    with pytest.raises(exc) as info:
        img.cvt_color(to)
    assert type(info.value) is exc and str(info.value).startswith(text)


def test_cvt_color_shortcuts_and_pil_style_conversions():
    img = Image(RGB)
    assert img.to_gray() == img.to_grayscale().cvt_color(CS.Gray) and img.to_gray().color_space is CS.Gray
    assert img.to_bgr().cvt_color(CS.Rgb) == img
    assert Image(RGB, color_space=CS.Bgr).to_bgr() == Image(RGB, color_space=CS.Bgr)
    assert Image(F32).to_hsv().color_space is CS.Hsv and Image(F32).to_lab().color_space is CS.Lab
    for dtype in (np.uint8, np.uint16, np.float32, np.int32):
        same = Image(np.zeros((2, 2, 5), dtype), "odd").cvt_color(CS.Rgb)
        assert same.mode == "odd" and same.shape == (2, 2, 5)
    with pytest.raises(TypeError, match="^argument 'to': "):
        img.cvt_color(0)
    rgb = Image(GRAY).to_rgb()
    assert (rgb.mode, rgb.color_space) == ("RGB", CS.Rgb) and rgb.shape == (24, 32, 3)
    assert np.array_equal(Image(RGBA, color_space=CS.Bgra).to_rgb().numpy(), RGBA[:, :, :3])
    with pytest.raises(ValueError, match="^Cannot convert 2-channel image to RGB$"):
        Image(RGB[:, :, :2].copy()).to_rgb()
    with pytest.raises(ValueError, match="^Cannot convert 4-channel image to grayscale$"):
        Image(RGBA).to_grayscale()
    with pytest.raises(NotImplementedError, match=r"^Image.to_rgb\(\) is not yet implemented for float32"):
        Image(F32).to_rgb()
    assert Image(GRAY, "G", CS.Lab).to_grayscale().mode == "G"


# ---- geometry ---------------------------------------------------------------------------------

def test_quarter_turns_flips_and_crops_match_numpy():
    square = RGB[:, :24].copy()
    img = Image(square, "sq", CS.Bgr)
    for angle, k in [(90, 1), (-90, 3), (270, 3), (180, 2), (450, 1), (-180, 2)]:
        turned = img.rotate(angle)
        np.testing.assert_array_equal(turned.numpy(), np.rot90(square, k))
        assert (turned.mode, turned.color_space, turned.format) == ("sq", CS.Bgr, None)
    wide = Image(RGB)
    np.testing.assert_array_equal(wide.rotate(180).numpy(), RGB[::-1, ::-1])
    np.testing.assert_array_equal(wide.flip_horizontal().numpy(), RGB[:, ::-1])
    np.testing.assert_array_equal(wide.flip_vertical().numpy(), RGB[::-1])
    for arr in (GRAY, RGBA, F32, RGB.astype(np.uint16)):
        np.testing.assert_array_equal(Image(arr).flip_horizontal().numpy(), arr[:, ::-1])
        np.testing.assert_array_equal(Image(arr).flip_vertical().numpy(), arr[::-1])
        cropped = Image(arr).crop(3, 2, 10, 5)
        np.testing.assert_array_equal(cropped.numpy(), arr[2:7, 3:13])
        assert cropped.dtype == arr.dtype
    assert wide.crop((10, 5, 20, 15)) == wide.crop(10, 5, 10, 10)
    assert wide.crop(0, 0, 32, 24) == wide and wide.crop(32, 0, 0, 5).nbytes == 0


def test_rotate_keeps_format_for_full_turns_and_warps_other_angles():
    decoded = Image.decode(Image(RGB).encode("png"))
    for angle in (0, 360, -720, 0.0):
        turned = decoded.rotate(angle)
        assert turned == decoded and turned.format == "PNG" and turned.data_ptr != decoded.data_ptr
    tilted = Image(np.full((40, 40, 3), 200, np.uint8)).rotate(45)
    assert tilted.shape == (40, 40, 3) and (tilted.numpy()[0, 0] == 0).all() and (tilted.numpy()[20, 20] == 200).all()
    rect = Image(RGB).rotate(90)
    assert rect.shape == RGB.shape and rect.format is None
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^rotate: angle must be finite"):
            Image(RGB).rotate(bad)
    assert Image(RGB).rotate(90.0 * 2**70).shape == RGB.shape  # the quarter comes from angle mod 360
    with pytest.raises(NotImplementedError, match=r"^Image.rotate\(\) is not yet implemented for float32"):
        Image(F32).rotate(90)


def test_rotate_general_matches_the_affine_warp():
    theta = np.deg2rad(30)
    c, s = np.float32(np.cos(theta)), np.float32(np.sin(theta))
    cx, cy = 32 / 2, 24 / 2
    m = [c, s, np.float32(cx - float(c) * cx - float(s) * cy), -s, c, np.float32(cy + float(s) * cx - float(c) * cy)]
    expected = ip.warp_affine(RGB, [float(v) for v in m], (24, 32), "bilinear")
    np.testing.assert_array_equal(Image(RGB).rotate(30).numpy(), expected)


def test_resize():
    img = Image(RGB)
    out = img.resize(16, 12)
    np.testing.assert_array_equal(out.numpy(), ip.resize(RGB, (12, 16), "bilinear"))
    assert out.size == (16, 12)
    np.testing.assert_array_equal(img.resize(16, 12, "lanczos", False).numpy(),
                                  ip.resize(RGB, (12, 16), "lanczos", antialias=False))
    row = Image(np.arange(4, dtype=np.uint8).reshape(1, 4, 1))
    assert row.resize(3, 1).numpy().ravel().tolist() == [0, 1, 2]
    assert row.resize(8, 2).numpy()[:, :, 0].tolist() == [[0, 0, 1, 1, 2, 2, 3, 3]] * 2
    four = Image(RGBA)
    assert four.resize(10, 7, "lanczos") == four.resize(10, 7, "nearest") == four.resize(10, 7, "anything")
    with pytest.raises(ValueError, match="^Invalid interpolation mode$"):
        img.resize(4, 4, "anything")
    assert Image(GRAY).resize(0, 5).nbytes == 0
    with pytest.raises(ValueError, match="^resize: cannot resize an empty image$"):
        Image(np.zeros((0, 4, 1), np.uint8)).resize(2, 2)
    with pytest.raises(NotImplementedError, match=r"^Image.resize\(\) is not yet implemented for uint16"):
        Image(RGB.astype(np.uint16)).resize(2, 2)


@pytest.mark.parametrize("args, kwargs, text", [
    (((10, 20, 5, 30),), {}, "crop: PIL-style box requires right >= left and lower >= upper"),
    (((1, 2, 3),), {}, "crop: first arg must be int x or 4-tuple (left,upper,right,lower)"),
    ((1, 2), {}, "crop: missing width"),
    ((1,), {"width": 2, "height": 2}, "crop: missing y"),
    (((0, 0, 1, 1), 2), {}, "crop: pass either a 4-tuple box OR (x, y, width, height) \u2014 not both"),
    ((1, 0, 32, 1), {}, "crop: box (1, 0, 32x1) out of bounds for (24, 32, 3)"),
])
def test_crop_refusals(args, kwargs, text):
    with pytest.raises(ValueError) as info:
        Image(RGB).crop(*args, **kwargs)
    assert str(info.value) == text


# ---- filters and adjustments ----------------------------------------------------------------------

def test_blurs_and_colormap():
    img = Image(RGB, "m", CS.Bgr)
    blurred = img.gaussian_blur()
    np.testing.assert_array_equal(blurred.numpy(), ip.gaussian_blur(RGB, (3, 3), (1.0, 1.0)))
    assert (blurred.mode, blurred.color_space) == ("m", CS.Bgr)
    np.testing.assert_array_equal(img.box_blur(5).numpy(), ip.box_blur(RGB, (5, 5)))
    for arr in (GRAY, RGBA):
        assert Image(arr).box_blur() == Image(arr) and Image(arr).gaussian_blur(5, 2.0) == Image(arr)
    with pytest.raises(Exception, match="4"):
        img.box_blur(4)
    colored = Image(GRAY).colormap("JET")
    assert (colored.mode, colored.color_space) == ("RGB", CS.Rgb)
    np.testing.assert_array_equal(colored.numpy(), ip.apply_colormap(GRAY, "jet"))
    with pytest.raises(ValueError, match="^colormap\\(\\) requires a single-channel image, got 3 channels$"):
        img.colormap("jet")
    with pytest.raises(ValueError, match="^unknown colormap 'nope'; valid names: autumn, bone"):
        Image(GRAY).colormap("nope")


@pytest.mark.parametrize("method, factor, pixel, expected", [
    ("adjust_hue", 0.5, (255, 0, 0), (0, 169, 170)),
    ("adjust_hue", 1.0, (100, 255, 0), (99, 255, 0)),
    ("adjust_saturation", 0.0, (255, 0, 0), (76, 76, 76)),
    ("adjust_saturation", 2.0, (10, 200, 30), (0, 255, 0)),
    ("adjust_brightness", 0.1, (0, 250, 100), (26, 255, 126)),
    ("adjust_hue", float("nan"), (10, 20, 30), (0, 0, 0)),
    ("adjust_saturation", float("nan"), (10, 20, 30), (0, 0, 0)),
])
def test_adjustment_examples(method, factor, pixel, expected):
    out = getattr(Image(np.array([[pixel]], np.uint8), "P", CS.Hsv), method)(factor)
    assert tuple(out.numpy().ravel()) == expected and (out.mode, out.color_space) == ("P", CS.Hsv)


def test_contrast_and_unchanged_layouts():
    pair = Image(np.array([[[100], [201]]], np.uint8))
    assert pair.adjust_contrast(0.5).numpy().ravel().tolist() == [125, 175]
    assert pair.adjust_contrast(1.0) == pair
    assert pair.adjust_contrast(0.0).numpy().ravel().tolist() == [150, 150]
    assert pair.adjust_contrast(float("nan")).numpy().ravel().tolist() == [0, 0]
    for arr in (GRAY, RGBA):
        assert Image(arr).adjust_saturation(0.3) == Image(arr) and Image(arr).adjust_hue(0.2) == Image(arr)
    assert Image(RGB).adjust_hue(0.0) == Image(RGB)
    for name in ("adjust_brightness", "adjust_contrast", "adjust_saturation", "adjust_hue"):
        with pytest.raises(NotImplementedError, match=rf"^Image.{name}\(\) is not yet implemented for float32"):
            getattr(Image(F32), name)(0.5)
        with pytest.raises(TypeError, match="^argument 'factor': "):
            getattr(Image(RGB), name)("x")


def test_normalize_and_tensor():
    out = Image(RGB).normalize((0.5, 0.5, 0.5), (0.5, 0.5, 0.5))
    assert isinstance(out, np.ndarray) and out.shape == RGB.shape and out.dtype == np.float32
    np.testing.assert_allclose(out, RGB / 127.5 - 1, atol=1e-5)
    four = Image(RGBA).normalize((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    np.testing.assert_allclose(four[:, :, 3], RGBA[:, :, 3] * np.float32(0.003921569), rtol=1e-7)
    with pytest.raises(TypeError, match="^argument 'mean': "):
        Image(RGB).normalize([0.5] * 3, (0.5,) * 3)
    mean, std = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)
    tensor = Image(RGB).resize_normalize_to_tensor(16, 12, mean, std)
    assert (tensor.shape, tensor.dtype, tensor.mode) == ((3, 12, 16), np.float32, "RGBf")
    resized = ip.resize(RGB, (12, 16), "bilinear").astype(np.float32) / 255
    expected = ((resized - np.array(mean, np.float32)) / np.array(std, np.float32)).transpose(2, 0, 1)
    assert np.abs(tensor.numpy() - expected).max() < 0.05
    with pytest.raises(ValueError, match="^target width and height must be > 0$"):
        Image(RGB).resize_normalize_to_tensor(0, 2, mean, std)
    with pytest.raises(ValueError, match="^expected 3 channels \\(RGB\\), got 1$"):
        Image(GRAY).resize_normalize_to_tensor(4, 2, mean, std)


# ---- DLPack and devices --------------------------------------------------------------------------

def test_dlpack_export_to_numpy_and_between_images():
    img = Tracked(RGB.copy(order="F"))  # owned
    view = np.from_dlpack(img)
    np.testing.assert_array_equal(view, RGB)
    assert view.ctypes.data == img.data_ptr
    capsule = img.__dlpack__()
    assert "dltensor" in repr(capsule) and "versioned" not in repr(capsule)
    assert "dltensor_versioned" in repr(img.__dlpack__(max_version=(1, 0)))
    assert "dltensor_versioned" in repr(img.__dlpack__(max_version=(2, 5)))
    assert "versioned" not in repr(img.__dlpack__(max_version=(0, 9)))
    imported = Image.from_dlpack(img)
    assert imported == img and imported.data_ptr == img.data_ptr
    assert img.__dlpack_device__() == (1, 0) and img.device == "cpu"
    assert not hasattr(img, "__cuda_array_interface__")

    ro = RGB.copy()
    ro.flags.writeable = False
    frozen = Image(ro)
    with pytest.raises(BufferError, match="legacy \\(unversioned\\) DLPack protocol"):
        frozen.__dlpack__()
    back = Image.from_dlpack(frozen)  # versioned, read-only flag kept
    assert not back.numpy().flags.writeable and back == frozen
    with pytest.raises(BufferError, match=r"^__dlpack__: cross-device export not supported; image is on device "
                                          r"\(1, 0\) but \(2, 0\) was requested$"):
        img.__dlpack__(dl_device=(2, 0))
    img.__dlpack__(dl_device=(1, 0))
    with pytest.raises(NotImplementedError, match="^__dlpack__: copy=True is not yet supported"):
        img.__dlpack__(copy=True)
    with pytest.raises(TypeError):
        img.__dlpack__(None)  # keyword-only


def test_a_capsule_keeps_its_image_alive():
    img = Tracked(RGB.copy(order="F"))
    ref = weakref.ref(img)
    capsule = img.__dlpack__()
    del img
    gc.collect()
    assert ref() is not None
    array = np.from_dlpack(_Producer(capsule))  # the consumer renames and owns it now
    assert "used_dltensor" in repr(capsule)
    with pytest.raises(ValueError, match="^from_dlpack: unexpected capsule name \"used_dltensor\""):
        Image.from_dlpack(_Producer(capsule))
    del capsule
    gc.collect()
    assert ref() is not None and array.sum() == RGB.sum()
    del array
    gc.collect()
    assert ref() is None
    unconsumed = Tracked(RGB.copy(order="F"))
    ref = weakref.ref(unconsumed)
    capsule = unconsumed.__dlpack__(max_version=(1, 0))
    del unconsumed, capsule
    gc.collect()
    assert ref() is None


class _Producer:
    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, stream=None):
        return self.capsule

    def __dlpack_device__(self):
        return (1, 0)


def test_cpu_and_cuda_placement():
    img = Image(RGB)
    host = img.cpu()
    assert host == img and host.data_ptr != img.data_ptr
    with pytest.raises(RuntimeError, match="^CUDA support is not compiled in"):
        img.to_cuda()
    with pytest.raises(TypeError, match="^argument 'stream': "):
        img.cpu(stream=1)


DAEMON_EXPORT = """
import threading, time
import numpy as np
import zorvane.imgproc as ip
from zorvane.image import Image
img = Image(np.zeros((720, 1280, 3), np.uint8).copy(order="F"))
capsule = img.__dlpack__()
view = np.from_dlpack(img)
def work():
    while True:
        ip.resize(img, (300, 500), "bilinear")
        Image.from_dlpack(img).flip_horizontal()
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""


def test_exit_with_daemon_threads_and_a_live_dlpack_export():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(DAEMON_EXPORT)], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "terminate" not in out.stderr


def test_host_operations_gate_in_order():
    for name, args in [("resize", (2, 2)), ("rotate", (90,)), ("convert", ("RGBA",)), ("to_rgb", ()),
                       ("gaussian_blur", ()), ("normalize", ((0.5,) * 3, (0.5,) * 3)), ("colormap", ("jet",))]:
        with pytest.raises(NotImplementedError, match=rf"Image.{name}\(\) is not yet implemented for uint16|{name}"):
            getattr(Image(np.zeros((2, 2, 3), np.uint16), "RGB"), name)(*args)


def _clamp_trunc(v):
    v = np.where(v > 0, v, np.float32(0))  # NaN -> 0
    return np.trunc(np.minimum(v, np.float32(255))).astype(np.uint8)


@pytest.mark.parametrize("factor", [0.0, 0.3, 1.0, 1.7, -0.5])
def test_saturation_and_hue_equal_their_single_precision_model(factor):
    f32 = np.float32
    x = RGB.astype(f32)
    r, g, b = x[..., 0], x[..., 1], x[..., 2]
    f = f32(factor)
    y = _clamp_trunc((r * f32(0.299) + g * f32(0.587)) + b * f32(0.114)).astype(f32)
    expected = _clamp_trunc(y[..., None] * (f32(1) - f) + x * f)
    np.testing.assert_array_equal(Image(RGB).adjust_saturation(factor).numpy(), expected)
    theta = f * f32(6.2831855)
    s, c = np.sin(theta, dtype=f32), np.cos(theta, dtype=f32)
    k = (f32(1) - c) * f32(0.33333334)
    wa, t = c + k, s * f32(0.57735026)
    wb, we = k - t, t + k
    hue = np.stack([(r * wa + g * wb) + b * we, (r * we + g * wa) + b * wb, (r * wb + g * we) + b * wa], axis=-1)
    if factor != 0.0:
        assert np.abs(Image(RGB).adjust_hue(factor).numpy().astype(int) - _clamp_trunc(hue)).max() <= 1


@pytest.mark.parametrize("fmt, name", [("webp", "WEBP"), ("tiff", "TIFF"), ("TIF", "TIFF")])
@pytest.mark.parametrize("arr, mode", [(RGB, "RGB"), (GRAY, "L")])
def test_tiff_and_webp_round_trips(fmt, name, arr, mode, tmp_path):
    img = Image(arr)
    back = Image.decode(img.encode(fmt), mode)
    assert back == img and back.format == name
    path = tmp_path / f"x.{fmt}"
    img.save(str(path))
    loaded = Image.load(str(path))  # the file's own layout: WebP has no gray one
    assert loaded.format == name and (loaded == img or (name == "WEBP" and loaded.to_grayscale() == img))
    wide = Image(RNG.integers(0, 65536, (4, 5, 3), dtype=np.uint16))
    assert Image.decode(wide.encode("tiff")) == wide


def test_tiff_refusals(tmp_path):
    floats = Image(RNG.random((4, 5, 1)).astype(np.float32))
    with pytest.raises(ValueError, match="^decode: float32 TIFF must use zorvane.io.read_image_tiff_f32$"):
        Image.decode(floats.encode("tiff"), "L")
    with pytest.raises(ValueError, match=r'^decode: TIFF u8 with mode="RGBA" not supported \(channels=4\)$'):
        Image.decode(Image(RGB).encode("tiff"), "RGBA")
    floats.save(str(tmp_path / "f.tiff"))
    with pytest.raises(ValueError, match=r"^load: file decoded to unsupported dtype \(expected uint8 or uint16\)$"):
        Image.load(str(tmp_path / "f.tiff"))
    with pytest.raises(ValueError, match="^decode: invalid TIFF: "):
        Image.decode(b"II\x2a\x00garbage")
    with pytest.raises(ValueError, match="^decode: invalid WebP: "):
        Image.decode(b"RIFF\x00\x00\x00\x00WEBPjunk")
    assert Image(RGB).encode("webp", quality=10) == Image(RGB).encode("webp")
