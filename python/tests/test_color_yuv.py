"""YCbCr/YUV, YUV byte buffers, Bayer demosaicing, sepia and colormaps."""

import cv2
import numpy as np
import pytest

import zorvane
from zorvane.image import Image

ip = zorvane.imgproc
rng = np.random.default_rng(20240607)

SIZE_MSG = "Invalid image size ({}, {}) mismatch ({}, {})"
CONTIG_MSG = "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"
F32_ONLY_MSG = ("{}: host path supports float32 only (got dtype={}); there is currently no uint8 kernel for this "
                "conversion in mivra-imgproc")


def rand_u8(*shape):
    return rng.integers(0, 256, shape, dtype=np.uint8)


# ---- YCbCr and YUV on interleaved images ----------------------------------------------

@pytest.mark.parametrize("shape", [(1, 1), (7, 13), (64, 48), (1025, 1025)])
def test_ycbcr_u8_equals_opencv(shape):
    img = rand_u8(*shape, 3)
    ycc = ip.ycbcr_from_rgb(img)
    np.testing.assert_array_equal(ycc, cv2.cvtColor(img, cv2.COLOR_RGB2YCrCb))
    np.testing.assert_array_equal(ip.rgb_from_ycbcr(img), cv2.cvtColor(img, cv2.COLOR_YCrCb2RGB))


def f32(v):
    return np.float32(v)


def ycc_model(rgb, kind):
    """The float formulas, evaluated step by step in float32."""
    r, g, b = (rgb[..., i] for i in range(3))
    y = (f32(0.299) * r + f32(0.587) * g) + f32(0.114) * b
    if kind == "ycbcr":
        c1, c2 = (r - y) * f32(0.713) + f32(0.5), (b - y) * f32(0.564) + f32(0.5)
    else:
        c1, c2 = (b - y) * f32(0.492) + f32(0.5), (r - y) * f32(0.877) + f32(0.5)
    return np.stack([y, c1, c2], axis=-1)


def rgb_model(ycc, kind):
    y, c1, c2 = ycc[..., 0], ycc[..., 1] - f32(0.5), ycc[..., 2] - f32(0.5)
    if kind == "ycbcr":
        r = y + c1 / f32(0.713)
        b = y + c2 / f32(0.564)
        g = ((y - f32(0.299) * r) - f32(0.114) * b) / f32(0.587)
    else:
        r = y + f32(1.14) * c2
        g = (y - f32(0.395) * c1) - f32(0.581) * c2
        b = y + f32(2.032) * c1
    return np.stack([r, g, b], axis=-1)


@pytest.mark.parametrize("shape", [(3, 5), (33, 17), (1024, 1025)])
def test_float_ycc_follow_their_formulas(shape):
    img = rng.uniform(-0.2, 1.2, (*shape, 3)).astype(np.float32)  # out-of-range values pass unclamped
    np.testing.assert_array_equal(ip.ycbcr_from_rgb(img), ycc_model(img, "ycbcr"))
    np.testing.assert_array_equal(ip.rgb_from_ycbcr(img), rgb_model(img, "ycbcr"))
    np.testing.assert_array_equal(ip.yuv_from_rgb(img), ycc_model(img, "yuv"))
    np.testing.assert_array_equal(ip.rgb_from_yuv(img), rgb_model(img, "yuv"))


def test_float_ycc_against_opencv():
    img = rng.uniform(0, 1, (40, 30, 3)).astype(np.float32)
    np.testing.assert_allclose(ip.ycbcr_from_rgb(img), cv2.cvtColor(img, cv2.COLOR_RGB2YCrCb), atol=2e-6)
    np.testing.assert_allclose(ip.yuv_from_rgb(img), cv2.cvtColor(img, cv2.COLOR_RGB2YUV), atol=2e-6)
    np.testing.assert_allclose(ip.rgb_from_ycbcr(img), cv2.cvtColor(img, cv2.COLOR_YCrCb2RGB), atol=2e-3)
    grey = np.full((2, 2, 3), 0.25, np.float32)
    np.testing.assert_allclose(ip.ycbcr_from_rgb(grey)[..., 1:], 0.5, atol=1e-6)


def test_ycc_dtype_errors():
    u16 = np.zeros((2, 2, 3), np.uint16)
    for name in ("rgb_from_ycbcr", "ycbcr_from_rgb"):
        with pytest.raises(ValueError) as e:
            getattr(ip, name)(u16)
        assert str(e.value) == f"{name}: host path supports uint8 or float32, got dtype=uint16"
    for name in ("yuv_from_rgb", "rgb_from_yuv", "sepia_from_rgb"):
        with pytest.raises(ValueError) as e:
            getattr(ip, name)(np.zeros((2, 2, 3), np.uint8))
        assert str(e.value) == F32_ONLY_MSG.format(name, "uint8")
    with pytest.raises(ValueError) as e:
        ip.ycbcr_from_rgb(rand_u8(4, 6, 3)[:, ::2])
    assert str(e.value) == CONTIG_MSG.format("numpy array")
    with pytest.raises(ValueError, match="expected 3 channels, got 4"):
        ip.rgb_from_ycbcr(np.zeros((2, 2, 4), np.float32))
    with pytest.raises(TypeError, match="argument 'image'"):
        ip.ycbcr_from_rgb(np.zeros((2, 2), np.uint8))


def test_image_in_image_out():
    rgb8 = rand_u8(4, 6, 3)
    rgbf = rng.uniform(0, 1, (4, 6, 3)).astype(np.float32)
    gray = rand_u8(4, 6, 1)
    cases = [
        (ip.ycbcr_from_rgb, rgb8), (ip.rgb_from_ycbcr, rgbf), (ip.yuv_from_rgb, rgbf), (ip.rgb_from_yuv, rgbf),
        (ip.sepia_from_rgb, rgbf), (lambda x: ip.rgb_from_bayer(x, "rggb"), gray),
        (lambda x: ip.apply_colormap(x, "jet"), gray),
    ]
    for fn, arr in cases:
        want = fn(arr)
        assert type(want) is np.ndarray
        got = fn(Image(arr))
        assert isinstance(got, Image)
        assert str(got.color_space) .endswith("Rgb")
        np.testing.assert_array_equal(got.numpy(), want)


# ---- Decoding YUV byte buffers ------------------------------------------------------------

PLANAR = {"nv12": cv2.COLOR_YUV2RGB_NV12, "nv21": cv2.COLOR_YUV2RGB_NV21, "i420": cv2.COLOR_YUV2RGB_I420,
          "yv12": cv2.COLOR_YUV2RGB_YV12}
PACKED = {"yuyv": cv2.COLOR_YUV2RGB_YUYV, "uyvy": cv2.COLOR_YUV2RGB_UYVY, "yvyu": cv2.COLOR_YUV2RGB_YVYU}


@pytest.mark.parametrize("size", [(2, 2), (34, 6), (66, 18), (1922, 1082)])
@pytest.mark.parametrize("layout", list(PLANAR) + list(PACKED))
def test_decoders_equal_opencv(layout, size):
    w, h = size
    fn = getattr(ip, f"rgb_from_{layout}")
    if layout in PLANAR:
        buf = rand_u8(w * h * 3 // 2)
        want = cv2.cvtColor(buf.reshape(h * 3 // 2, w), PLANAR[layout])
    else:
        buf = rand_u8(w * h * 2)
        want = cv2.cvtColor(buf.reshape(h, w, 2), PACKED[layout])
    got = fn(buf, w, h)
    assert got.shape == (h, w, 3) and got.dtype == np.uint8
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(fn(data=buf, height=h, width=w), want)


def test_decoder_pixel_formula():
    # (Y, U, V) -> RGB, through 2x2 NV12 frames of one colour.
    cases = [((16, 128, 128), (0, 0, 0)), ((235, 128, 128), (255, 255, 255)), ((0, 128, 128), (0, 0, 0)),
             ((126, 128, 128), (128, 128, 128)), ((128, 255, 128), (130, 81, 255)),
             ((128, 128, 255), (255, 27, 130)), ((82, 90, 240), (255, 1, 0))]
    for (y, u, v), rgb in cases:
        frame = np.array([y, y, y, y, u, v], np.uint8)
        assert ip.rgb_from_nv12(frame, 2, 2).reshape(4, 3).tolist() == [list(rgb)] * 4
        assert ip.rgb_from_nv21(np.array([y, y, y, y, v, u], np.uint8), 2, 2)[0, 0].tolist() == list(rgb)


def test_decoder_parity_and_length_errors():
    for layout in PLANAR:
        with pytest.raises(ValueError) as e:
            getattr(ip, f"rgb_from_{layout}")(np.zeros(30, np.uint8), 5, 4)
        assert str(e.value) == f"rgb_from_{layout}: width and height must be even, got 5x4"
        with pytest.raises(ValueError, match="must be even, got 4x3"):
            getattr(ip, f"rgb_from_{layout}")(np.zeros(18, np.uint8), 4, 3)
    for layout in PACKED:
        with pytest.raises(ValueError) as e:
            getattr(ip, f"rgb_from_{layout}")(np.zeros(30, np.uint8), 5, 3)
        assert str(e.value) == f"rgb_from_{layout}: width must be even, got 5x3"
        assert getattr(ip, f"rgb_from_{layout}")(rand_u8(4 * 3 * 2), 4, 3).shape == (3, 4, 3)  # odd height decodes
    with pytest.raises(Exception) as e:
        ip.rgb_from_nv12(np.zeros(11, np.uint8), 4, 2)
    assert type(e.value) is Exception and str(e.value) == SIZE_MSG.format(11, 4, 2, 12)
    with pytest.raises(Exception) as e:
        ip.rgb_from_uyvy(np.zeros(17, np.uint8), 4, 2)
    assert type(e.value) is Exception and str(e.value) == SIZE_MSG.format(17, 4, 2, 16)


def test_decoder_checks_the_length_before_allocating():
    # A 6-byte buffer claiming 10^6 x 10^6 pixels gets the size error, not a
    # multi-terabyte allocation; dimensions whose byte count overflows still
    # get the OverflowError.
    with pytest.raises(Exception) as e:
        ip.rgb_from_nv12(np.zeros(6, np.uint8), 10**6, 10**6)
    assert type(e.value) is Exception and str(e.value) == SIZE_MSG.format(6, 10**6, 10**6, 1_500_000_000_000)
    with pytest.raises(Exception) as e:
        ip.rgb_from_yuyv(np.zeros(8, np.uint8), 2**20, 2**20)
    assert type(e.value) is Exception and str(e.value) == SIZE_MSG.format(8, 2**20, 2**20, 2**41)
    with pytest.raises(OverflowError, match=r"array dimensions \[4294967296, 4294967296, 3\] are too large"):
        ip.rgb_from_i420(np.zeros(6, np.uint8), 2**32, 2**32)


def test_decoder_argument_errors():
    with pytest.raises(TypeError, match="argument 'data'"):
        ip.rgb_from_nv12(np.zeros((3, 2), np.uint8), 2, 2)  # NV12 stored as (H*3/2, W)
    with pytest.raises(TypeError, match="argument 'data'"):
        ip.rgb_from_nv12(bytes(6), 2, 2)
    with pytest.raises(TypeError, match="argument 'width'"):
        ip.rgb_from_yuyv(np.zeros(8, np.uint8), "2", 2)
    with pytest.raises(OverflowError):
        ip.rgb_from_yuyv(np.zeros(8, np.uint8), 2, -2)
    with pytest.raises(ValueError) as e:
        ip.rgb_from_nv12(np.zeros(12, np.uint8)[::2], 2, 2)
    assert str(e.value) == CONTIG_MSG.format("YUV buffer")
    with pytest.raises(TypeError, match="argument 'data'"):
        ip.rgb_from_nv12(Image(rand_u8(2, 2, 3)), 2, 2)
    for w, h in ((0, 0), (0, 4), (6, 0)):
        out = ip.rgb_from_i420(np.zeros(0, np.uint8), w, h)
        assert out.shape == (h, w, 3)


# ---- Encoding NV12 and YUYV --------------------------------------------------------------

def solid(rgb, w=2, h=2):
    return np.tile(np.array(rgb, np.uint8), (h, w, 1))


def test_encoder_byte_examples():
    cases = [((255, 0, 0), (82, 90, 240), (255, 1, 0)), ((0, 255, 0), (144, 54, 34), (0, 254, 0)),
             ((0, 0, 255), (41, 240, 110), (0, 0, 255)), ((255, 255, 255), (235, 128, 128), (255, 255, 255)),
             ((0, 0, 0), (16, 128, 128), (0, 0, 0)), ((128, 128, 128), (126, 128, 128), (128, 128, 128))]
    for rgb, (y, u, v), back in cases:
        nv12 = ip.nv12_from_rgb(solid(rgb))
        assert nv12.tolist() == [y, y, y, y, u, v]
        assert ip.yuyv_from_rgb(solid(rgb)).tolist() == [y, u, y, v] * 2
        assert ip.rgb_from_nv12(nv12, 2, 2)[0, 0].tolist() == list(back)
    pair = np.array([[[255, 0, 0], [0, 0, 0]]], np.uint8)
    assert ip.yuyv_from_rgb(pair).tolist() == [82, 109, 16, 184]
    assert ip.yuyv_from_rgb(np.array([[[255, 255, 255], [0, 0, 0]]], np.uint8)).tolist() == [235, 128, 16, 128]
    block = np.zeros((2, 2, 3), np.uint8)
    block[0, 0] = (255, 0, 0)
    assert ip.nv12_from_rgb(block).tolist() == [82, 16, 16, 16, 119, 156]


def encode_model(img, layout):
    """Luma and averaged-chroma formulas in integer NumPy."""
    i = img.astype(np.int32)
    y = ((66 * i[..., 0] + 129 * i[..., 1] + 25 * i[..., 2] + 128) >> 8) + 16

    def uv(avg):
        r, g, b = avg[..., 0], avg[..., 1], avg[..., 2]
        return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128, ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128

    h, w = img.shape[:2]
    if layout == "nv12":
        avg = (i[0::2, 0::2] + i[0::2, 1::2] + i[1::2, 0::2] + i[1::2, 1::2] + 2) >> 2
        u, v = uv(avg)
        return np.concatenate([y.ravel(), np.stack([u, v], -1).ravel()]).astype(np.uint8)
    avg = (i[:, 0::2] + i[:, 1::2] + 1) >> 1
    u, v = uv(avg)
    return np.stack([y[:, 0::2], u, y[:, 1::2], v], -1).ravel().astype(np.uint8)


@pytest.mark.parametrize("size", [(2, 2), (34, 4), (98, 10), (1922, 1082)])
def test_encoders_follow_the_formulas(size):
    w, h = size
    img = rand_u8(h, w, 3)
    nv12 = ip.nv12_from_rgb(img)
    yuyv = ip.yuyv_from_rgb(img)
    assert nv12.shape == (w * h * 3 // 2,) and yuyv.shape == (w * h * 2,)
    np.testing.assert_array_equal(nv12, encode_model(img, "nv12"))
    np.testing.assert_array_equal(yuyv, encode_model(img, "yuyv"))
    assert 16 <= nv12.min() and nv12.max() <= 240
    # Decoding gives the picture back up to chroma subsampling and rounding.
    smooth = np.repeat(np.repeat(rand_u8(h // 2, w // 2, 3), 2, 0), 2, 1)
    assert np.abs(ip.rgb_from_nv12(ip.nv12_from_rgb(smooth), w, h).astype(int) - smooth).max() <= 12


def test_encoder_errors():
    for fn in (ip.nv12_from_rgb, ip.yuyv_from_rgb):
        with pytest.raises(Exception) as e:
            fn(rand_u8(2, 3, 3))
        n = 9 if fn is ip.nv12_from_rgb else 12
        assert type(e.value) is Exception and str(e.value) == SIZE_MSG.format(n, 3, 2, n)
        with pytest.raises(TypeError, match="argument 'image'"):
            fn(Image(rand_u8(2, 2, 3)))
        with pytest.raises(ValueError) as e:
            fn(rand_u8(2, 4, 3)[:, ::2])
        assert str(e.value) == CONTIG_MSG.format("numpy array")
        with pytest.raises(ValueError, match="expected 3 channels, got 4"):
            fn(rand_u8(2, 2, 4))
        assert fn(np.zeros((0, 0, 3), np.uint8)).shape == (0,)
    assert ip.yuyv_from_rgb(rand_u8(3, 2, 3)).shape == (12,)
    with pytest.raises(Exception) as e:
        ip.nv12_from_rgb(rand_u8(3, 2, 3))
    assert str(e.value) == SIZE_MSG.format(9, 2, 3, 9)


# ---- Bayer ---------------------------------------------------------------------------------

BAYER = {"rggb": cv2.COLOR_BayerBG2RGB, "bggr": cv2.COLOR_BayerRG2RGB, "grbg": cv2.COLOR_BayerGB2RGB,
         "gbrg": cv2.COLOR_BayerGR2RGB}


@pytest.mark.parametrize("size", [(3, 3), (5, 4), (65, 7), (66, 9), (131, 33), (1920, 1080)])
@pytest.mark.parametrize("pattern", list(BAYER))
def test_bayer_equals_opencv(pattern, size):
    w, h = size
    mosaic = rand_u8(h, w)
    got = ip.rgb_from_bayer(mosaic[..., None], pattern)
    np.testing.assert_array_equal(got, cv2.cvtColor(mosaic, BAYER[pattern]))


def test_bayer_small_images_and_pattern_texts():
    two = np.array([[200, 100], [100, 50]], np.uint8)[..., None]
    assert ip.rgb_from_bayer(two, "rggb").tolist() == [[[200, 150, 113], [150, 100, 75]],
                                                      [[150, 100, 75], [113, 75, 50]]]
    for p in ("RGGB", "Rggb", "rGgB"):
        np.testing.assert_array_equal(ip.rgb_from_bayer(two, p), ip.rgb_from_bayer(two, "rggb"))
    for text in ("rgbg", "RGBG"):
        with pytest.raises(ValueError) as e:
            ip.rgb_from_bayer(two, text)
        assert str(e.value) == "unknown Bayer pattern 'rgbg'; valid: rggb, bggr, grbg, gbrg"
    # The pattern is parsed before the image is looked at.
    with pytest.raises(ValueError, match="unknown Bayer pattern 'x'"):
        ip.rgb_from_bayer(None, "X")
    with pytest.raises(TypeError, match="argument 'pattern'"):
        ip.rgb_from_bayer(two, 3)
    with pytest.raises(ValueError, match="expected 1 channels, got 3"):
        ip.rgb_from_bayer(rand_u8(4, 4, 3), "rggb")
    assert ip.rgb_from_bayer(np.full((1, 1, 1), 77, np.uint8), "gbrg").tolist() == [[[77, 77, 77]]]


# ---- Sepia and colormaps -------------------------------------------------------------------

def test_sepia():
    out = ip.sepia_from_rgb(np.array([[[1, 1, 1], [0, 0, 0], [2, -1, 0.5]]], np.float32))
    np.testing.assert_allclose(out[0, 0], [1.351, 1.203, 0.937], atol=2e-7)
    assert out[0, 1].tolist() == [0, 0, 0]
    img = rng.uniform(0, 1, (17, 19, 3)).astype(np.float32)
    m = np.array([[0.393, 0.769, 0.189], [0.349, 0.686, 0.168], [0.272, 0.534, 0.131]], np.float32)
    np.testing.assert_allclose(ip.sepia_from_rgb(img), img @ m.T, atol=1e-6)
    np.testing.assert_allclose(out[0, 2], np.array([2, -1, 0.5], np.float32) @ m.T, atol=1e-6)  # no clamping


COLORMAPS = ["autumn", "bone", "jet", "winter", "rainbow", "ocean", "summer", "spring", "cool", "hsv", "pink",
             "hot", "parula", "magma", "inferno", "plasma", "viridis", "cividis", "twilight", "turbo", "deepgreen"]


@pytest.mark.parametrize("name", COLORMAPS)
def test_colormap_tables_equal_opencv(name):
    ramp = np.arange(256, dtype=np.uint8).reshape(16, 16, 1)
    want = cv2.applyColorMap(ramp, getattr(cv2, "COLORMAP_" + name.upper()))[..., ::-1]
    np.testing.assert_array_equal(ip.apply_colormap(ramp, name), want)
    img = rand_u8(37, 41, 1)
    np.testing.assert_array_equal(ip.apply_colormap(img, name.upper()),
                                  cv2.applyColorMap(img, getattr(cv2, "COLORMAP_" + name.upper()))[..., ::-1])


def test_colormap_names_and_errors():
    px = np.array([[[0], [255]]], np.uint8)
    assert ip.apply_colormap(px, "jet").tolist() == [[[0, 0, 128], [128, 0, 0]]]
    assert ip.apply_colormap(px, "twilight").tolist() == [[[226, 217, 226], [226, 217, 226]]]
    valid = ", ".join(COLORMAPS)
    for text in (" jet", "jet2", "twilight_shifted", "İnferno"):
        with pytest.raises(ValueError) as e:
            ip.apply_colormap(px, text)
        assert str(e.value) == f"unknown colormap '{text}'; valid names: {valid}"
    with pytest.raises(ValueError, match="unknown colormap"):
        ip.apply_colormap("not an image", "nope")  # the name is matched first
    with pytest.raises(TypeError, match="argument 'colormap'"):
        ip.apply_colormap(px, 2)
    with pytest.raises(ValueError, match="expected 1 channels, got 3"):
        ip.apply_colormap(rand_u8(2, 2, 3), "jet")
    with pytest.raises(ValueError) as e:
        ip.apply_colormap(rand_u8(4, 4, 1)[::2], "jet")
    assert str(e.value) == CONTIG_MSG.format("numpy array")
    big = rand_u8(1080, 1920, 1)
    np.testing.assert_array_equal(ip.apply_colormap(big, "Turbo"),
                                  cv2.applyColorMap(big, cv2.COLORMAP_TURBO)[..., ::-1])


def test_docstrings_and_signatures():
    import inspect
    assert str(inspect.signature(ip.rgb_from_yv12)) == "(data, width, height)"
    assert str(inspect.signature(ip.rgb_from_bayer)) == "(image, pattern)"
    assert ip.apply_colormap.__doc__ is None
    assert ip.rgb_from_uyvy.__doc__ == "Decode packed 4:2:2 UYVY to RGB."
    assert ip.sepia_from_rgb.__doc__ == "RGB f32 → sepia-toned RGB f32."
    assert ip.rgb_from_bayer.__doc__.startswith("Demosaic a single-channel u8 Bayer mosaic to RGB (bilinear).")
    assert "COLOR_BayerBG2RGB" in ip.rgb_from_bayer.__doc__
