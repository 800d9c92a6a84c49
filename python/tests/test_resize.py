"""zorvane.imgproc.resize: results against NumPy models of the sampling and
fixed-point rules and against OpenCV / PIL, thread-count independence, the
argument checks and their order, Image in / Image out."""
import inspect
import math
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest
from PIL import Image as PILImage

import zorvane.imgproc as ip
from zorvane.image import Image

Q14 = 16384


def noise(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)


def smooth(h, w, seed=0):
    """Natural-looking content: coarse random values interpolated smoothly."""
    coarse = noise(h // 8 + 2, w // 8 + 2, seed)
    return cv2.resize(coarse, (w, h), interpolation=cv2.INTER_CUBIC)


def round_half_away(v):
    r = np.trunc(v)
    return r + np.sign(v) * (np.abs(v - r) >= 0.5)


def centres(src_len, dst_len):
    ratio = src_len / dst_len
    return ratio * (np.arange(dst_len, dtype=np.float64) + 0.5) - 0.5


# ---- NumPy models ----------------------------------------------------------

def nearest_model(src, h, w):
    def axis(src_len, dst_len):
        x = np.floor((np.arange(dst_len) + 0.5) * (src_len / dst_len)).astype(np.int64)
        return np.clip(x, 0, src_len - 1)

    return src[axis(src.shape[0], h)][:, axis(src.shape[1], w)]


def bilinear_axis(src_len, dst_len):
    """Left index and Q14 weight of the right neighbour per destination sample."""
    x = centres(src_len, dst_len)
    b = np.floor(x)
    f = np.minimum(round_half_away((x - b) * Q14), Q14).astype(np.int64)
    index = np.where(b < src_len - 1, b, src_len - 2).astype(np.int64)
    nxt = np.where(b < src_len - 1, f, Q14)
    index[b < 0], nxt[b < 0] = 0, 0
    return index, nxt


def bilinear_model(src, h, w):
    """One Q14 x Q14 blend per value, rounded once: (sum + 2^27) >> 28."""
    iy, wy1 = bilinear_axis(src.shape[0], h)
    ix, wx1 = bilinear_axis(src.shape[1], w)
    s = src.astype(np.int64)
    wx1, wy1 = wx1[None, :, None], wy1[:, None, None]
    top = (Q14 - wx1) * s[iy][:, ix] + wx1 * s[iy][:, ix + 1]
    bottom = (Q14 - wx1) * s[iy + 1][:, ix] + wx1 * s[iy + 1][:, ix + 1]
    return (((Q14 - wy1) * top + wy1 * bottom + (1 << 27)) >> 28).astype(np.uint8)


def keys_cubic(x):
    w = np.abs(x)
    inner = 1.5 * w * w * w - 2.5 * w * w + 1.0
    outer = 2.5 * w * w - 0.5 * w * w * w - 4.0 * w + 2.0
    return np.where(w < 1.0, inner, np.where(w < 2.0, outer, 0.0))


def lanczos3(x):
    # The C library's sine (NumPy's vectorised one may differ in the last bit).
    t = math.pi * x
    sin = np.vectorize(math.sin, otypes=[np.float64])
    safe_t = np.where(t == 0, 1.0, t)
    value = 3.0 * sin(t) * sin(t / 3.0) / (safe_t * safe_t)
    return np.where(np.abs(x) < 1e-12, 1.0, np.where(np.abs(x) >= 3.0, 0.0, value))


def contribs(src_len, dst_len, lanczos, antialias):
    """First source index and Q14 weights (summing to 16384) per sample."""
    ratio = src_len / dst_len
    scale = max(ratio, 1.0) if antialias else 1.0
    support = (3.0 if lanczos else 2.0) * scale
    taps = max(2, 2 * math.ceil(support))
    u = centres(src_len, dst_len)
    starts = np.ceil(u - support)
    v = starts[:, None] + np.arange(taps)
    x = (v - u[:, None]) * (1.0 / scale)
    raw = (lanczos3(x) if lanczos else keys_cubic(x)) / scale
    total = np.zeros(dst_len)
    for k in range(taps):  # the same summation order as the tables
        total += raw[:, k]
    with np.errstate(divide="ignore"):
        factor = np.where(np.abs(total) > 1e-12, Q14 / total, 0.0)
    weights = round_half_away(raw * factor[:, None]).astype(np.int64)
    largest = np.argmax(np.abs(weights), axis=1)
    weights[np.arange(dst_len), largest] += Q14 - weights.sum(axis=1)
    return starts.astype(np.int64), weights


def separable_model(src, h, w, lanczos, antialias):
    """Horizontal Q14 pass into saturated 16-bit rows, then the vertical pass."""
    sx, wx = contribs(src.shape[1], w, lanczos, antialias)
    sy, wy = contribs(src.shape[0], h, lanczos, antialias)
    cols = np.clip(sx[:, None] + np.arange(wx.shape[1]), 0, src.shape[1] - 1)
    rows = np.clip(sy[:, None] + np.arange(wy.shape[1]), 0, src.shape[0] - 1)
    s = src.astype(np.int64)
    acc = 8192 + np.einsum("ik,hikc->hic", wx, s[:, cols])
    inter = np.clip(acc >> 14, -32768, 32767)
    acc = 8192 + np.einsum("yk,ykxc->yxc", wy, inter[rows])
    return np.clip(acc >> 14, 0, 255).astype(np.uint8)


# ---- results ---------------------------------------------------------------

SHAPES = [  # (src h, src w) -> (dst h, dst w): shrink, enlarge, mixed, odd
    ((37, 53), (19, 30)),
    ((24, 31), (61, 77)),
    ((40, 17), (13, 45)),
    ((5, 9), (1, 2)),
    ((2, 3), (3, 2)),
]


@pytest.mark.parametrize("src_shape, dst_shape", SHAPES + [((80, 80), (170, 170)), ((1, 7), (3, 3))])
def test_nearest_follows_the_centre_rule_and_pil_off_ties(src_shape, dst_shape):
    src = noise(*src_shape, seed=1)
    out = ip.resize(src, dst_shape, "nearest")
    np.testing.assert_array_equal(out, nearest_model(src, *dst_shape))
    pil = np.asarray(PILImage.fromarray(src).resize(dst_shape[::-1], PILImage.NEAREST))

    def off_tie(src_len, dst_len):  # centres that fall exactly on a source boundary
        pos = (np.arange(dst_len) + 0.5) * (src_len / dst_len)
        return pos != np.floor(pos)

    keep = off_tie(src_shape[0], dst_shape[0])[:, None] & off_tie(src_shape[1], dst_shape[1])[None, :]
    np.testing.assert_array_equal(out[keep], pil[keep])


@pytest.mark.parametrize("src_shape, dst_shape", SHAPES + [((360, 640), (203, 301)), ((8, 4), (4, 2))])
def test_bilinear_is_the_q28_blend_and_close_to_opencv(src_shape, dst_shape):
    src = noise(*src_shape, seed=2)
    out = ip.resize(src, dst_shape, "bilinear")
    np.testing.assert_array_equal(out, bilinear_model(src, *dst_shape))
    ref = cv2.resize(src, dst_shape[::-1], interpolation=cv2.INTER_LINEAR)
    assert np.abs(out.astype(int) - ref).max() <= 1


@pytest.mark.parametrize("shape", [(2, 2), (36, 50), (35, 49)])
def test_exact_halving_is_the_box_average(shape):
    src = noise(shape[0] * 2, shape[1] * 2, seed=3)
    out = ip.resize(src, shape, "bilinear")
    np.testing.assert_array_equal(out, bilinear_model(src, *shape))
    np.testing.assert_array_equal(out, cv2.resize(src, shape[::-1], interpolation=cv2.INTER_AREA))


@pytest.mark.parametrize("shape", [(2, 2), (17, 40), (65, 9)])
def test_exact_doubling_is_at_most_one_above_the_blend(shape):
    src = noise(*shape, seed=4)
    out = ip.resize(src, (shape[0] * 2, shape[1] * 2), "bilinear").astype(int)
    diff = out - bilinear_model(src, shape[0] * 2, shape[1] * 2)
    assert diff.min() >= 0 and diff.max() <= 1
    corners = out[::out.shape[0] - 1, ::out.shape[1] - 1]
    np.testing.assert_array_equal(corners, src[::shape[0] - 1, ::shape[1] - 1])


SEPARABLE = [(mode, aa) for mode in ("bicubic", "lanczos") for aa in (True, False)]


@pytest.mark.parametrize("mode, antialias", SEPARABLE)
@pytest.mark.parametrize("src_shape, dst_shape", SHAPES + [((1, 1), (3, 4)), ((90, 3), (7, 1))])
def test_separable_equals_the_two_pass_model(mode, antialias, src_shape, dst_shape):
    src = noise(*src_shape, seed=5)
    out = ip.resize(src, dst_shape, mode, antialias=antialias)
    np.testing.assert_array_equal(out, separable_model(src, *dst_shape, mode == "lanczos", antialias))


def test_sources_wider_than_16_bit_columns():
    src = noise(2, 70001, seed=6)
    out = ip.resize(src, (3, 40000), "bicubic")
    np.testing.assert_array_equal(out, separable_model(src, 3, 40000, False, True))


@pytest.mark.parametrize("mode, pil_filter", [("bicubic", PILImage.BICUBIC), ("lanczos", PILImage.LANCZOS)])
@pytest.mark.parametrize("src_shape, dst_shape", [((240, 320), (90, 150)), ((120, 160), (300, 410))])
def test_antialiased_separable_is_close_to_pil(mode, pil_filter, src_shape, dst_shape):
    src = smooth(*src_shape, seed=7)
    src[40:80, 50:130] = 255  # hard edges, where PIL's clipped intermediate rows differ most
    src[60:70, 60:200] = 0
    out = ip.resize(src, dst_shape, mode).astype(int)
    ref = np.asarray(PILImage.fromarray(src).resize(dst_shape[::-1], pil_filter)).astype(int)
    m = 4  # borders differ: edge replication here, renormalised weights in PIL
    close = np.abs(out - ref)[m:-m, m:-m] <= 2
    assert close.mean() >= 0.99


@pytest.mark.parametrize("mode", ["nearest", "bilinear", "bicubic", "lanczos"])
def test_equal_size_copies_and_constants_stay_constant(mode):
    src = noise(23, 31, seed=8)
    np.testing.assert_array_equal(ip.resize(src, (23, 31), mode), src)
    flat = np.full((23, 31, 3), (7, 128, 250), np.uint8)
    for size in [(9, 14), (50, 70)]:
        np.testing.assert_array_equal(ip.resize(flat, size, mode), np.full(size + (3,), (7, 128, 250), np.uint8))


@pytest.mark.parametrize("mode, size, changes", [
    ("bicubic", (12, 16), True), ("lanczos", (12, 16), True),
    ("bicubic", (50, 70), False), ("lanczos", (50, 70), False),
    ("bilinear", (12, 16), False), ("nearest", (12, 16), False),
])
def test_antialias_only_widens_separable_shrinks(mode, size, changes):
    src = noise(30, 40, seed=9)
    a = ip.resize(src, size, mode, antialias=True)
    b = ip.resize(src, size, mode, antialias=False)
    assert (not np.array_equal(a, b)) == changes


def test_read_only_input_is_accepted():
    src = noise(10, 12, seed=10)
    src.flags.writeable = False
    np.testing.assert_array_equal(ip.resize(src, (5, 6), "bilinear"), bilinear_model(src, 5, 6))


_THREADS_SCRIPT = """
import hashlib, os, sys
cpu = sorted(os.sched_getaffinity(0))[0]
os.sched_setaffinity(0, {cpu})
import numpy as np
import zorvane.imgproc as ip
src = np.random.default_rng(11).integers(0, 256, (512, 1200, 3), dtype=np.uint8)
for size, mode, aa in CASES:
    print(hashlib.sha256(ip.resize(src, size, mode, antialias=aa).tobytes()).hexdigest())
"""

THREAD_CASES = [  # the cubic case is banded at one thread and global at many
    ((128, 1000), "bicubic", False), ((200, 500), "lanczos", True), ((171, 333), "bilinear", True),
    ((256, 600), "bilinear", True), ((1024, 2400), "bilinear", True), ((700, 901), "nearest", True),
]


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_bytes():
    import hashlib

    src = np.random.default_rng(11).integers(0, 256, (512, 1200, 3), dtype=np.uint8)
    many = [hashlib.sha256(ip.resize(src, s, m, antialias=a).tobytes()).hexdigest() for s, m, a in THREAD_CASES]
    script = _THREADS_SCRIPT.replace("CASES", repr(THREAD_CASES))
    one = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True, env=os.environ)
    assert one.stdout.split() == many


# ---- sizes, errors and their order ------------------------------------------

def test_empty_target_returns_an_empty_array_whatever_the_source():
    for src in [noise(4, 4), np.zeros((0, 4, 3), np.uint8), np.zeros((1, 1, 3), np.uint8)]:
        for size in [(0, 5), (5, 0), (0, 0)]:
            out = ip.resize(src, size, "bilinear")
            assert out.shape == size + (3,) and out.dtype == np.uint8


@pytest.mark.parametrize("src_shape, size, mode, text", [
    ((0, 4), (2, 2), "nearest", "Invalid image size (4, 0) mismatch (1, 1)"),
    ((3, 0), (2, 2), "lanczos", "Invalid image size (0, 3) mismatch (1, 1)"),
    ((1, 5), (3, 7), "bilinear", "Invalid image size (5, 1) mismatch (2, 2)"),
    ((6, 1), (3, 3), "bilinear", "Invalid image size (1, 6) mismatch (2, 2)"),
])
def test_kernel_errors_are_plain_exceptions(src_shape, size, mode, text):
    with pytest.raises(Exception) as info:
        ip.resize(np.zeros(src_shape + (3,), np.uint8), size, mode)
    assert type(info.value) is Exception and str(info.value) == text


def test_single_row_source_works_except_for_general_bilinear():
    src = noise(1, 5, seed=12)
    np.testing.assert_array_equal(ip.resize(src, (3, 7), "nearest"), nearest_model(src, 3, 7))
    np.testing.assert_array_equal(ip.resize(src, (3, 7), "bicubic"), separable_model(src, 3, 7, False, True))


def test_mixed_case_names_and_keywords():
    src = noise(6, 8, seed=13)
    ref = ip.resize(src, (3, 4), "bilinear")
    np.testing.assert_array_equal(ip.resize(src, (3, 4), "BiLinear"), ref)
    np.testing.assert_array_equal(
        ip.resize(interpolation="LANCZOS", new_size=(3, 4), image=src, antialias=False, out=None),
        ip.resize(src, (3, 4), "lanczos", False))
    assert str(inspect.signature(ip.resize)) == "(image, new_size, interpolation, antialias=True, out=None)"
    assert ip.resize.__doc__.startswith("Resize an image.")


GOOD = np.zeros((4, 4, 3), np.uint8)
NON_CONTIG_4CH = np.zeros((4, 8, 4), np.uint8)[:, ::2]
OUT_TEXT = "resize: out= is supported for device images only"
CONTIG_TEXT = ("numpy array must be a C-contiguous array (got a strided/broadcast view; "
               "pass np.ascontiguousarray(...))")

ERRORS = [  # each row also fails every later check, so it shows which comes first
    # argument conversion comes before everything
    (([0, 1], [2, 2], "x"), {"out": GOOD}, TypeError, "argument 'new_size': 'list' object is not an instance of 'tuple'"),
    (([0, 1], (2, 2, 2), "x"), {"out": GOOD}, ValueError, "expected a sequence of length 2 (got 3)"),
    (([0, 1], (-1, 2), "x"), {"out": GOOD}, OverflowError, None),
    (([0, 1], (2, 2), 5), {"out": GOOD}, TypeError, "argument 'interpolation': 'int' object"),
    (([0, 1], (2, 2), "x", 1), {"out": GOOD}, TypeError, "argument 'antialias': 'int' object"),
    # then out=, then the interpolation name
    (([0, 1], (2, 2), "linear"), {"out": GOOD}, ValueError, OUT_TEXT),
    (([0, 1], (2, 2), "linear"), {"out": 0}, ValueError, OUT_TEXT),
    (([0, 1], (2, 2), "linear"), {}, ValueError, "Invalid interpolation mode"),
    ((GOOD, (2, 2), ""), {}, ValueError, "Invalid interpolation mode"),
    # then the image type
    (([0, 1], (2, 2), "nearest"), {}, TypeError, "argument 'image': 'list' object is not an instance of 'ndarray'"),
    ((GOOD.astype(np.uint16), (2, 2), "nearest"), {}, TypeError, "'ndarray' object is not an instance of"),
    ((GOOD.astype(np.float32), (2, 2), "nearest"), {}, TypeError, "'ndarray' object is not an instance of"),
    ((GOOD[:, :, 0], (2, 2), "nearest"), {}, TypeError, "'ndarray' object is not an instance of"),
    # then contiguity, then channels
    ((NON_CONTIG_4CH, (2, 2), "nearest"), {}, ValueError, CONTIG_TEXT),
    ((GOOD.transpose(1, 0, 2), (2, 2), "nearest"), {}, ValueError, CONTIG_TEXT),
    ((np.zeros((4, 4, 4), np.uint8), (2, 2), "nearest"), {}, ValueError, "expected 3 channels, got 4"),
    ((Image(np.zeros((4, 4), np.uint8)), (2, 2), "nearest"), {}, ValueError, "expected 3 channels, got 1"),
    ((Image(np.zeros((4, 4, 4), np.uint8)), (2, 2), "nearest"), {}, ValueError, "expected 3 channels, got 4"),
    ((Image(np.zeros((4, 4, 3), np.float32)), (2, 2), "nearest"), {}, TypeError, "'ndarray' object is not an instance of"),
]


@pytest.mark.parametrize("args, kwargs, exc, text", ERRORS)
def test_check_order_and_texts(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        ip.resize(*args, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text)


def test_missing_and_unknown_arguments():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'interpolation'"):
        ip.resize(GOOD, (2, 2))
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        ip.resize(GOOD, (2, 2), "nearest", size=3)


@pytest.mark.parametrize("new_size, shown", [
    ((2**32, 2**32), "[4294967296, 4294967296, 3]"),
    ((2**64 - 1, 0), "[18446744073709551615, 0, 3]"),
])
def test_oversized_target_overflows_before_allocating(new_size, shown):
    with pytest.raises(OverflowError) as info:
        ip.resize(GOOD, new_size, "nearest")
    assert str(info.value) == f"array dimensions {shown} are too large"


# ---- Image in, Image out -----------------------------------------------------

def test_image_in_gives_image_out_array_in_gives_array_out():
    src = noise(20, 30, seed=14)
    arr_out = ip.resize(src, (7, 11), "bicubic")
    assert type(arr_out) is np.ndarray
    img_out = ip.resize(Image(src), (7, 11), "bicubic")
    assert isinstance(img_out, Image)
    assert (img_out.height, img_out.width, img_out.channels, img_out.mode) == (7, 11, 3, "RGB")
    np.testing.assert_array_equal(img_out.numpy(), arr_out)


def test_image_subclass_is_resized_through_its_numpy_view():
    class Cropped(Image):
        def numpy(self):
            return super().numpy()[:4].copy()

    src = noise(8, 6, seed=15)
    out = ip.resize(Cropped(src), (2, 3), "bilinear")
    assert isinstance(out, Image)
    np.testing.assert_array_equal(out.numpy(), bilinear_model(src[:4], 2, 3))

    class Broken(Image):
        def numpy(self):
            raise KeyError("no pixels")

    with pytest.raises(KeyError, match="no pixels"):
        ip.resize(Broken(src), (2, 3), "bilinear")
