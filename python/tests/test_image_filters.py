"""Image blurs, colormap, photometric adjustments, normalize and
resize_normalize_to_tensor."""
import math

import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import ColorSpace, Image

F32_TEXT = "Image.{}() is not yet implemented for float32 images."


def rgb(h=9, w=11, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def one(pixel):
    return Image(np.array([[pixel]], np.uint8))


def test_blurs_use_the_filter_kernels():
    src = rgb(20, 25)
    img = Image(src, mode="RGB", color_space=ColorSpace.Bgr)
    g = img.gaussian_blur()
    assert g.mode == "RGB" and g.color_space == ColorSpace.Bgr
    np.testing.assert_array_equal(g.numpy(), ip.gaussian_blur(src, (3, 3), (1.0, 1.0)))
    np.testing.assert_array_equal(img.gaussian_blur(7, 2.5).numpy(), ip.gaussian_blur(src, (7, 7), (2.5, 2.5)))
    np.testing.assert_array_equal(img.box_blur(5).numpy(), ip.box_blur(src, (5, 5)))
    with pytest.raises(Exception) as err:
        img.box_blur(4)
    assert type(err.value) is Exception and "4" in str(err.value)


@pytest.mark.parametrize("method, args", [("box_blur", ()), ("gaussian_blur", ()), ("adjust_saturation", (0.3,)),
                                          ("adjust_hue", (0.2,))])
@pytest.mark.parametrize("c", [1, 4])
def test_other_channel_counts_come_back_unchanged(method, args, c):
    img = Image(np.random.default_rng(1).integers(0, 256, (4, 5, c), dtype=np.uint8), mode="m", color_space=ColorSpace.Lab)
    out = getattr(img, method)(*args)
    assert out == img and out.data_ptr != img.data_ptr


@pytest.mark.parametrize("method, args", [("box_blur", ()), ("gaussian_blur", ()), ("colormap", ("jet",)),
                                          ("adjust_brightness", (0.1,)), ("adjust_contrast", (1.0,)),
                                          ("adjust_saturation", (1.0,)), ("adjust_hue", (0.1,)),
                                          ("normalize", ((0.5,) * 3, (0.5,) * 3)),
                                          ("resize_normalize_to_tensor", (2, 2, (0.5,) * 3, (0.5,) * 3))])
def test_float_images_are_refused_by_name(method, args):
    with pytest.raises(NotImplementedError) as err:
        getattr(Image(np.zeros((2, 2, 3), np.float32)), method)(*args)
    assert str(err.value).startswith(F32_TEXT.format(method))


def test_colormap():
    src = np.arange(256, dtype=np.uint8).reshape(16, 16, 1)
    out = Image(src).colormap("JET")
    assert (out.mode, out.color_space, out.shape) == ("RGB", ColorSpace.Rgb, (16, 16, 3))
    np.testing.assert_array_equal(out.numpy(), ip.apply_colormap(src, "jet"))
    with pytest.raises(ValueError, match="colormap\\(\\) requires a single-channel image, got 3 channels"):
        Image(rgb()).colormap("jet")
    with pytest.raises(ValueError, match="unknown colormap 'nope'; valid names: autumn"):
        Image(src).colormap("nope")


def test_adjustment_examples():
    assert Image(np.array([[[100], [201]]], np.uint8)).adjust_contrast(0.5).numpy().ravel().tolist() == [125, 175]
    src = rgb()
    assert Image(src).adjust_contrast(1.0) == Image(src)
    mean = src.astype(np.uint64).sum() / src.size
    assert (Image(src).adjust_contrast(0.0).numpy() == int(mean)).all()
    assert one([255, 0, 0]).adjust_saturation(0.0).numpy().ravel().tolist() == [76, 76, 76]
    assert one([10, 200, 30]).adjust_saturation(2.0).numpy().ravel().tolist() == [0, 255, 0]
    assert Image(src).adjust_saturation(1.0) == Image(src)
    assert one([255, 0, 0]).adjust_hue(0.5).numpy().ravel().tolist() == [0, 169, 170]
    assert one([100, 255, 0]).adjust_hue(1.0).numpy().ravel().tolist() == [99, 255, 0]
    assert Image(src).adjust_hue(0.0) == Image(src)
    bright = Image(np.array([[[0, 250, 100, 255]]], np.uint8)).adjust_brightness(0.1)
    assert bright.numpy().ravel().tolist() == [26, 255, 126, 255]
    assert Image(src).adjust_brightness(-1.0).numpy().max() == 0


def test_nan_factors_give_zero_bytes():
    src = rgb()
    for method in ("adjust_contrast", "adjust_saturation", "adjust_hue"):
        assert (getattr(Image(src), method)(math.nan).numpy() == 0).all()


def model_saturation(src, f):
    f = np.float32(f)
    x = src.astype(np.float32)
    y = (x[..., 0] * np.float32(0.299) + x[..., 1] * np.float32(0.587)) + x[..., 2] * np.float32(0.114)
    y = np.minimum(np.trunc(y), 255).astype(np.float32)[..., None]
    v = y * (np.float32(1) - f) + x * f
    return np.clip(np.nan_to_num(v, nan=0), 0, 255).astype(np.uint8)


def model_hue(src, factor):
    t = np.float32(factor) * np.float32(6.2831855)
    s, c = np.float32(math.sin(t)), np.float32(math.cos(t))
    k = (np.float32(1) - c) * np.float32(0.33333334)
    a, tt = c + k, s * np.float32(0.57735026)
    b, e = k - tt, tt + k
    x = src.astype(np.float32)
    r, g, bl = x[..., 0], x[..., 1], x[..., 2]
    out = np.stack([(r * a + g * b) + bl * e, (r * e + g * a) + bl * b, (r * b + g * e) + bl * a], axis=-1)
    return np.clip(out, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("factor", [0.0, 0.4, 1.3, 2.5, -0.7])
def test_saturation_and_hue_against_float_models(factor):
    src = rgb(64, 80, seed=5)
    np.testing.assert_array_equal(Image(src).adjust_saturation(factor).numpy(), model_saturation(src, factor))
    if factor != 0.0:
        np.testing.assert_array_equal(Image(src).adjust_hue(factor / 5).numpy(), model_hue(src, factor / 5))


def test_normalize():
    src = rgb()
    out = Image(src).normalize((0.5, 0.5, 0.5), (0.5, 0.5, 0.5))
    assert isinstance(out, np.ndarray) and out.dtype == np.float32 and out.shape == src.shape
    np.testing.assert_allclose(out, src / 127.5 - 1, atol=1e-5)
    four = np.random.default_rng(2).integers(0, 256, (3, 4, 4), dtype=np.uint8)
    out4 = Image(four).normalize((0.1, 0.2, 0.3), (0.2, 0.3, 0.4))
    r = np.float32(1) / np.float32(0.2)
    expected0 = four[..., 0].astype(np.float32) * (r * np.float32(0.003921569)) + -(np.float32(0.1) * r)
    np.testing.assert_array_equal(out4[..., 0], expected0)
    np.testing.assert_array_equal(out4[..., 3], four[..., 3].astype(np.float32) * np.float32(0.003921569))
    with pytest.raises(TypeError, match="argument 'mean'"):
        Image(src).normalize([0.5] * 3, (0.5,) * 3)


def test_resize_normalize_to_tensor():
    src = rgb(4, 8)
    t = Image(src, color_space=ColorSpace.Bgr).resize_normalize_to_tensor(4, 2, [0.5, 0.5, 0.5], (0.25, 0.5, 1.0))
    assert (t.shape, t.dtype, t.mode, t.color_space) == ((3, 2, 4), np.float32, "RGBf", ColorSpace.Bgr)
    assert t.numpy().shape == (3, 2, 4)
    # An exact 2x reduction averages 2x2 boxes.
    box = src.reshape(2, 2, 4, 2, 3).astype(np.float64).mean(axis=(1, 3))
    expected = (box / 255 - 0.5) / np.array([0.25, 0.5, 1.0])
    np.testing.assert_allclose(t.numpy(), expected.transpose(2, 0, 1), atol=1e-5)
    big = Image(rgb(30, 40)).resize_normalize_to_tensor(13, 7, (0.0,) * 3, (1.0,) * 3).numpy()
    assert big.shape == (3, 7, 13) and 0 <= big.min() and big.max() <= 1
    with pytest.raises(ValueError, match="target width and height must be > 0"):
        Image(src).resize_normalize_to_tensor(0, 2, (0.5,) * 3, (0.5,) * 3)
    with pytest.raises(ValueError, match="expected 3 channels \\(RGB\\), got 1"):
        Image(src[..., :1].copy()).resize_normalize_to_tensor(0, 2, (0.5,) * 3, (0.5,) * 3)
