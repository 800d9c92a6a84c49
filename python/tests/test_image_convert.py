"""Image.convert, to_float, to_uint8 and the colour conversions cvt_color,
its shortcuts, to_grayscale and to_rgb."""
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import ColorSpace, Image

U16_TEXT = ("Image.{}() is not yet implemented for uint16 images. Convert to uint8 first via `img.convert(\"L\")` "
            "(or \"RGB\" / \"RGBA\" for 3/4 channels). flip_horizontal/flip_vertical/crop already work on uint16.")
F32_TEXT = ("Image.{}() is not yet implemented for float32 images. Use img.convert(\"L\"/\"RGB\"/\"RGBA\") to scale "
            "to uint8, or operate on img.data with numpy. flip_horizontal/flip_vertical/crop work on float32 already.")


def rgb(h=5, w=7, seed=1):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def gray_q14(a):
    a = a.astype(np.int64)
    return ((4899 * a[..., 0] + 9617 * a[..., 1] + 1868 * a[..., 2] + 8192) >> 14).astype(np.uint8)[..., None]


def test_convert_to_the_same_mode_is_an_independent_copy_keeping_format():
    img = Image.decode(Image(rgb()).encode("png"))
    copy = img.convert("RGB")
    assert copy == img and copy.format == "PNG" and copy.data_ptr != img.data_ptr


def test_convert_table():
    src = rgb()
    img = Image(src)
    gray = img.convert("L")
    assert (gray.mode, gray.color_space, gray.shape) == ("L", ColorSpace.Gray, (5, 7, 1))
    np.testing.assert_array_equal(gray.numpy(), gray_q14(src))
    rgba = img.convert("RGBA")
    assert (rgba.mode, rgba.color_space) == ("RGBA", ColorSpace.Rgba)
    np.testing.assert_array_equal(rgba.numpy()[..., :3], src)
    assert (rgba.numpy()[..., 3] == 255).all()
    np.testing.assert_array_equal(rgba.convert("RGB").numpy(), src)
    np.testing.assert_array_equal(rgba.convert("L").numpy(), gray_q14(src))
    la = gray.convert("RGBA").numpy()
    assert la.shape == (5, 7, 4) and (la[..., 3] == 255).all() and (la[..., :3] == gray.numpy()).all()
    assert gray.convert("RGB").mode == "RGB" and gray.convert("RGB").color_space == ColorSpace.Rgb
    i16 = gray.convert("I;16")
    assert i16.dtype == np.uint16 and i16.mode == "I;16"
    np.testing.assert_array_equal(i16.numpy(), gray.numpy().astype(np.uint16) * 257)
    np.testing.assert_array_equal(i16.convert("L").numpy(), gray.numpy())
    for mode, c in (("RGB", 3), ("RGBA", 4)):
        wide = Image(rgb() if c == 3 else rgba.numpy()).convert(mode + ";16")
        assert wide.mode == mode + ";16" and wide.shape[2] == c
        assert wide.convert(mode).mode == mode
    assert Image(np.array([[[32768]]], np.uint16)).convert("L").numpy()[0, 0, 0] == 128
    assert Image(np.array([[[65535]]], np.uint16)).convert("L").numpy()[0, 0, 0] == 255


@pytest.mark.parametrize("image, mode, exc, text", [
    (Image(np.zeros((2, 2, 3), np.float32)), "RGB", ValueError, 'convert: "RGBf" -> "RGB" is not supported'),
    (Image(rgb()), "I;16", ValueError, 'convert: "RGB" -> "I;16" is not supported'),
    (Image(np.zeros((2, 2, 4), np.uint8), mode="RGB"), "RGBA", ValueError,
     "convert: source has 4 channels, target requires 3"),
    (Image(np.zeros((2, 2, 4), np.uint8), mode="RGB"), "RGB;16", ValueError,
     "convert: source has 4 channels, target requires 3"),
    (Image(np.zeros((2, 2, 3), np.uint16), mode="RGB"), "RGBA", NotImplementedError, U16_TEXT.format("convert")),
    (Image(np.zeros((2, 2, 1), np.uint16), mode="L"), "I;16", ValueError, "convert_u8_to_u16 called on non-u8 image"),
    (Image(np.zeros((2, 2, 1), np.uint8), mode="I;16"), "L", ValueError, "convert_u16_to_u8 called on non-u16 image"),
])
def test_convert_refusals(image, mode, exc, text):
    with pytest.raises(exc) as err:
        image.convert(mode)
    assert str(err.value) == text


def test_to_float_and_to_uint8():
    src = np.array([[[0, 128, 255]]], np.uint8)
    f = Image(src).to_float()
    assert f.mode == "RGBf" and f.dtype == np.float32
    np.testing.assert_array_equal(f.numpy(), src.astype(np.float32) / np.float32(255))
    copy = f.to_float()
    assert copy == f and copy.data_ptr != f.data_ptr
    values = np.array([[[0.5, -0.2, 1.7, np.nan, np.inf, -np.inf, 0.498039, 0.0019607844]]], np.float32)
    u8 = Image(values).to_uint8()
    assert u8.mode == "8ch" and u8.dtype == np.uint8
    assert u8.numpy().ravel().tolist() == [128, 0, 255, 0, 255, 0, 127, 1]
    rng = np.random.default_rng(3)
    x = rng.random((64, 64, 3), dtype=np.float32) * 1.2 - 0.1
    v = x * np.float32(255)
    expected = np.clip(np.where(v >= 0, np.floor(v + 0.5), 0), 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(Image(x).to_uint8().numpy(), expected)
    with pytest.raises(NotImplementedError, match="to_float: int32 label images are not convertible"):
        Image(np.zeros((2, 2, 1), np.int32)).to_float()
    with pytest.raises(NotImplementedError, match="to_uint8: int32 label images are not convertible"):
        Image(np.zeros((2, 2, 1), np.int32)).to_uint8()
    with pytest.raises(NotImplementedError) as err:
        Image(np.zeros((2, 2, 1), np.uint16)).to_float()
    assert str(err.value) == U16_TEXT.format("to_float")


def make(dtype, cs, c):
    return Image(np.ones((3, 4, c), dtype), color_space=cs)


@pytest.mark.parametrize("image, to, exc, text", [
    (make(np.float32, ColorSpace.Gray, 1), ColorSpace.Hsv, ValueError,
     "no direct Gray->Hsv color conversion; convert via Rgb"),
    (make(np.uint8, ColorSpace.Bgr, 3), ColorSpace.Gray, ValueError, "no direct Bgr->Gray color conversion; convert via Rgb"),
    (make(np.uint8, ColorSpace.Rgb, 3), ColorSpace.Hsv, ValueError, "Hsv requires float32; call img.to_float() first"),
    (make(np.uint8, ColorSpace.Lab, 3), ColorSpace.Rgb, ValueError, "Lab requires float32; call img.to_float() first"),
    (make(np.uint16, ColorSpace.Rgb, 3), ColorSpace.Lab, ValueError, "Lab requires float32; call img.to_float() first"),
    (make(np.float32, ColorSpace.Rgb, 3), ColorSpace.Rgba, ValueError,
     "alpha-family conversions (Rgb->Rgba) require uint8 storage; call to_uint8() first"),
    (make(np.uint16, ColorSpace.Rgb, 3), ColorSpace.Rgba, NotImplementedError, U16_TEXT.format("cvt_color")),
    (make(np.int32, ColorSpace.Rgb, 3), ColorSpace.Bgr, NotImplementedError,
     "cvt_color: int32 images (label maps) are not supported by this op"),
    (make(np.int32, ColorSpace.Rgb, 3), ColorSpace.Hsv, ValueError, "Hsv requires float32; call img.to_float() first"),
    (make(np.uint8, ColorSpace.Rgb, 4), ColorSpace.Gray, Exception, "Data length (4) does not match the image size (3)"),
])
def test_cvt_color_ladder(image, to, exc, text):
    with pytest.raises(exc) as err:
        image.cvt_color(to)
    assert type(err.value) is exc and str(err.value) == text


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.int32])
def test_cvt_color_to_own_space_copies_any_layout(dtype):
    img = Image(np.arange(2 * 3 * 5, dtype=dtype).reshape(2, 3, 5), mode="odd", color_space=ColorSpace.Hsv)
    copy = img.cvt_color(ColorSpace.Hsv)
    assert copy == img and copy.data_ptr != img.data_ptr and copy.mode == "odd"


def test_cvt_color_results_and_metadata():
    src = rgb(6, 9)
    img = Image(src)
    g = img.to_gray()
    assert (g.mode, g.color_space, g.shape) == ("L", ColorSpace.Gray, (6, 9, 1))
    np.testing.assert_array_equal(g.numpy(), img.to_grayscale().numpy())
    bgr = img.to_bgr()
    np.testing.assert_array_equal(bgr.numpy(), src[..., ::-1])
    assert bgr.color_space == ColorSpace.Bgr and bgr.to_bgr() == bgr
    assert bgr.cvt_color(ColorSpace.Rgb) == img
    rgba = img.cvt_color(ColorSpace.Rgba)
    assert rgba.mode == "RGBA" and (rgba.numpy()[..., 3] == 255).all()
    bgra = img.cvt_color(ColorSpace.Bgra).numpy()
    np.testing.assert_array_equal(bgra[..., :3], src[..., ::-1])
    back = Image(np.dstack([src, np.full((6, 9), 7, np.uint8)]), color_space=ColorSpace.Rgba).cvt_color(ColorSpace.Rgb)
    np.testing.assert_array_equal(back.numpy(), src)
    f = img.to_float()
    assert f.to_gray().mode == "F"
    hsv = f.to_hsv()
    assert hsv.color_space == ColorSpace.Hsv and hsv.mode == "RGBf"
    np.testing.assert_array_equal(hsv.numpy(), ip.hsv_from_rgb(f.numpy()))
    np.testing.assert_array_equal(hsv.cvt_color(ColorSpace.Rgb).numpy(), ip.rgb_from_hsv(hsv.numpy()))
    lab = f.to_lab()
    np.testing.assert_array_equal(lab.numpy(), ip.lab_from_rgb(f.numpy()))
    np.testing.assert_array_equal(img.cvt_color(ColorSpace.YCbCr).numpy(), ip.ycbcr_from_rgb(src))
    for cs in (ColorSpace.YCbCr, ColorSpace.Yuv):
        there = img.cvt_color(cs)
        assert there.color_space == cs and there.mode == "RGB"
        assert np.abs(there.cvt_color(ColorSpace.Rgb).numpy().astype(int) - src).max() <= 2


def test_to_grayscale_and_to_rgb():
    assert Image(np.zeros((2, 2, 1), np.uint8), mode="X", color_space=ColorSpace.Lab).to_grayscale().mode == "X"
    with pytest.raises(ValueError, match="Cannot convert 4-channel image to grayscale"):
        Image(np.zeros((2, 2, 4), np.uint8)).to_grayscale()
    with pytest.raises(ValueError, match="Cannot convert 2-channel image to RGB"):
        Image(np.zeros((2, 2, 2), np.uint8)).to_rgb()
    with pytest.raises(NotImplementedError) as err:
        Image(np.zeros((2, 2, 3), np.float32)).to_rgb()
    assert str(err.value) == F32_TEXT.format("to_rgb")
    g = Image(np.arange(6, dtype=np.uint8).reshape(2, 3, 1)).to_rgb()
    assert (g.mode, g.color_space) == ("RGB", ColorSpace.Rgb)
    np.testing.assert_array_equal(g.numpy(), np.repeat(np.arange(6, dtype=np.uint8).reshape(2, 3, 1), 3, axis=2))
    tagged = Image(np.zeros((2, 2, 4), np.uint8) + np.array([1, 2, 3, 4], np.uint8), color_space=ColorSpace.Bgra)
    assert tagged.to_rgb().numpy()[0, 0].tolist() == [1, 2, 3]
