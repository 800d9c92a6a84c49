"""zorvane.imgproc smoothing filters: gaussian_blur and box_blur against an
integer model of the 8-bit two-pass rule (and cv2 as a sanity bound), sobel
against a float32 model in tap order, median_blur against cv2.medianBlur,
bilateral_filter against a scalar model of its definition and cv2 within 1,
thread-count independence, argument and array errors in their order."""

import inspect
import math
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image


def noise(h, w, c, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, c), dtype=np.uint8)


def smooth_noise(h, w, c, seed=0):
    """Noise with some structure, so that the filters see edges and flats."""
    a = noise(h, w, c, seed)
    b = cv2.GaussianBlur(a, (7, 7), 2.5).reshape(h, w, c)
    return np.where(noise(h, w, 1, seed + 1) < 40, a, b).astype(np.uint8)


# ---- kernel models ------------------------------------------------------------

def gaussian_kernel(n, sigma):
    f = np.float32
    centre = f(n - 1) / f(2)
    sq = f(sigma) * f(sigma)
    q = sq + sq
    w = []
    for i in range(n):
        d = f(i) - centre
        w.append(f(math.exp(float(-(d * d) / q))))
    s = f(-0.0)
    for v in w:
        s = f(s + v)
    return [f(v / s) for v in w]


def quantize(taps):
    q = []
    for t in taps:
        v = np.float32(np.float32(t) * np.float32(256)) + np.float32(0.5)
        q.append(0 if not v > 0 else min(255, int(v)))
    s = sum(q) & 0xFFFF
    if s != 256:
        m = len(q) // 2
        c = (q[m] - s + 256) & 0xFFFF
        c = c - 0x10000 if c >= 0x8000 else c
        q[m] = min(255, max(0, c))
    return q


def box_kernel(n):
    return [np.float32(1) / np.float32(n)] * n


def q8_two_pass(a, kx, ky):
    """The separable Q8 route: replicated borders, horizontal pass rounded to
    bytes, then the vertical pass; sums mod 2^16."""
    h, w, _ = a.shape
    rx, ry = len(kx) // 2, len(ky) // 2
    pad = np.pad(a.astype(np.int64), ((0, 0), (rx, rx), (0, 0)), mode="edge")
    acc = sum(k * pad[:, t:t + w] for t, k in enumerate(kx))
    t1 = (((acc & 0xFFFF) + 128) & 0xFFFF) >> 8
    pad = np.pad(t1, ((ry, ry), (0, 0), (0, 0)), mode="edge")
    acc = sum(k * pad[j:j + h] for j, k in enumerate(ky))
    return ((((acc & 0xFFFF) + 128) & 0xFFFF) >> 8).astype(np.uint8)


def binomial_model(a):
    def rh(x, y):
        return (x + y + 1) >> 1

    x = a.astype(np.int32)
    p = np.pad(x, ((0, 0), (1, 1), (0, 0)), mode="edge")
    l, c, r = p[:, :-2], p[:, 1:-1], p[:, 2:]
    t = rh(rh(l, c), rh(c, r))
    p = np.pad(t, ((1, 1), (0, 0), (0, 0)), mode="edge")
    u, c, d = p[:-2], p[1:-1], p[2:]
    return rh(rh(u, c), rh(c, d)).astype(np.uint8)


def size_from_sigma(s):
    r = np.float32(math.floor(abs(4 * np.float32(s)) + 0.5)) * (1 if s >= 0 else -1)
    return int(np.float32(r + r) + np.float32(1)) | 1


def gaussian_model(a, k, sigma):
    kx, ky = k
    sx, sy = np.float32(sigma[0]), np.float32(sigma[1])
    if sy <= 0:
        sy = sx
    if kx == 0 and sx > 0:
        kx = size_from_sigma(sx)
    if ky == 0 and sy > 0:
        ky = size_from_sigma(sy)
    gx = sx if sx > 0 else np.float32(0)
    gy = sy if sy > 0 else np.float32(0)
    if gx == 0:
        gx = (np.float32(kx) - np.float32(1)) * np.float32(0.125)
    if gy == 0:
        gy = (np.float32(ky) - np.float32(1)) * np.float32(0.125)
    lo, hi = np.float32(0.6), np.float32(1.2)
    if kx == ky == 3 and lo <= gx <= hi and lo <= gy <= hi:
        return binomial_model(a)
    return q8_two_pass(a, quantize(gaussian_kernel(kx, gx)), quantize(gaussian_kernel(ky, gy)))


def test_quantised_kernels_of_the_model():
    assert quantize(gaussian_kernel(7, 1.0)) == [1, 14, 62, 102, 62, 14, 1]
    assert quantize(gaussian_kernel(7, 2.0)) == [18, 34, 49, 54, 49, 34, 18]
    assert quantize(box_kernel(3)) == [85, 86, 85]


# ---- gaussian_blur and box_blur ---------------------------------------------------

GAUSS_CASES = [
    ((3, 3), (1.0, 1.0)), ((3, 3), (0.6, 1.2)), ((3, 3), (1.3, 1.3)), ((7, 7), (2.0, 2.0)), ((7, 7), (1.0, 0.0)),
    ((5, 5), (0.0, 0.0)), ((0, 0), (1.0, 0.0)), ((15, 15), (3.0, 3.0)), ((9, 3), (2.5, 0.7)), ((1, 1), (4.0, 4.0)),
    ((0, 0), (0.125, 0.3)), ((31, 5), (0.0, 1.1)),
]


@pytest.mark.parametrize("k, sigma", GAUSS_CASES)
@pytest.mark.parametrize("c", [1, 3, 4])
def test_gaussian_blur_equals_the_integer_model(k, sigma, c):
    a = smooth_noise(37, 53, c, seed=c)
    np.testing.assert_array_equal(ip.gaussian_blur(a, k, sigma), gaussian_model(a, k, sigma))


@pytest.mark.parametrize("k, sigma", [((5, 5), (1.2, 1.2)), ((7, 7), (2.0, 2.0)), ((15, 15), (3.0, 3.0)),
                                      ((9, 5), (2.0, 1.0))])
def test_gaussian_blur_stays_near_opencv(k, sigma):
    a = smooth_noise(60, 80, 3, seed=5)
    ours = ip.gaussian_blur(a, k, sigma).astype(int)
    ref = cv2.GaussianBlur(a, k, sigmaX=sigma[0], sigmaY=sigma[1], borderType=cv2.BORDER_REPLICATE).astype(int)
    assert np.abs(ours - ref).max() <= 2


def test_gaussian_blur_routes_and_edge_cases():
    impulse = np.zeros((5, 5, 1), np.uint8)
    impulse[2, 2] = 255
    out = ip.gaussian_blur(impulse, (3, 3), (1.0, 1.0))[1:4, 1:4, 0]
    np.testing.assert_array_equal(out, [[16, 32, 16], [32, 64, 32], [16, 32, 16]])
    assert ip.gaussian_blur(impulse, (3, 3), (0.0, 0.0))[2, 2, 0] == 253
    assert ip.gaussian_blur(impulse, (1, 1), (9.0, 9.0))[2, 2, 0] == 253
    # the same bytes per channel whatever the channel count
    a = noise(20, 30, 4, seed=2)
    four = ip.gaussian_blur(a, (0, 0), (1.0, 0.0))
    for c in range(4):
        one = ip.gaussian_blur(np.ascontiguousarray(a[:, :, c:c + 1]), (0, 0), (1.0, 0.0))
        np.testing.assert_array_equal(one[:, :, 0], four[:, :, c])
    # one row, one column, empty
    for shape in [(1, 40, 3), (40, 1, 3), (1, 1, 1)]:
        a = noise(*shape, seed=3)
        for k, s in [((3, 3), (1.0, 1.0)), ((7, 7), (2.0, 2.0)), ((11, 5), (2.0, 1.0))]:
            np.testing.assert_array_equal(ip.gaussian_blur(a, k, s), gaussian_model(a, k, s))
    for shape in [(0, 5, 3), (5, 0, 1)]:
        assert ip.gaussian_blur(np.zeros(shape, np.uint8), (3, 3), (1.0, 1.0)).shape == shape
        assert ip.box_blur(np.zeros(shape, np.uint8), (5, 5)).shape == shape


def test_large_images_take_the_parallel_routes():
    for h, w in [(512, 512), (511, 512)]:
        a = noise(h, w, 1, seed=h)
        np.testing.assert_array_equal(ip.gaussian_blur(a, (3, 3), (1.0, 1.0)), binomial_model(a))
    a = noise(300, 700, 3, seed=4)
    for k, s in [((7, 7), (2.0, 2.0)), ((15, 15), (3.0, 3.0))]:
        np.testing.assert_array_equal(ip.gaussian_blur(a, k, s), gaussian_model(a, k, s))


@pytest.mark.parametrize("k", [(3, 3), (5, 5), (3, 5), (7, 1), (257, 3), (1001, 1)])
def test_box_blur_equals_the_integer_model(k):
    a = smooth_noise(31, 45, 3, seed=7)
    expected = q8_two_pass(a, quantize(box_kernel(k[0])), quantize(box_kernel(k[1])))
    np.testing.assert_array_equal(ip.box_blur(a, k), expected)
    flat = np.full((9, 11, 1), 77, np.uint8)
    if k[0] < 200:
        np.testing.assert_array_equal(ip.box_blur(flat, k), flat)


@pytest.mark.parametrize("call, text", [
    (lambda a: ip.gaussian_blur(a, (4, 4), (1.0, 1.0)), "Invalid sigma values 1 and 1"),
    (lambda a: ip.gaussian_blur(a, (4, 3), (1.0, 1.0)), "Invalid sigma values 1 and 1"),
    (lambda a: ip.gaussian_blur(a, (0, 3), (0.0, 1.0)), "Invalid sigma values 0 and 1"),
    (lambda a: ip.gaussian_blur(a, (3, 0), (0.0, float("nan"))), "Invalid sigma values 0 and NaN"),
    (lambda a: ip.gaussian_blur(a, (65537, 3), (1.0, 1.0)), "Invalid sigma values 1 and 1"),
    (lambda a: ip.gaussian_blur(a, (0, 0), (1e30, 0.0)),
     "Invalid sigma values 1000000000000000000000000000000 and 1000000000000000000000000000000"),
    (lambda a: ip.gaussian_blur(a, (2 ** 64 - 1, 3), (1.0, 1.0)), "Invalid sigma values 1 and 1"),
    (lambda a: ip.box_blur(a, (4, 4)), "Invalid sigma values 4 and 4"),
    (lambda a: ip.box_blur(a, (0, 3)), "Invalid sigma values 0 and 3"),
    (lambda a: ip.box_blur(a, (301, 3)), "Invalid sigma values 301 and 3"),
    (lambda a: ip.box_blur(a, (2 ** 64 - 1, 3)), "Invalid sigma values 18446744000000000000 and 3"),
])
def test_blur_kernel_errors(call, text):
    a = noise(6, 7, 3)
    with pytest.raises(Exception) as e:
        call(a)
    assert type(e.value) is Exception and str(e.value) == text


def test_blur_argument_and_array_errors_in_order():
    a = noise(6, 7, 3)
    with pytest.raises(TypeError, match="argument 'kernel_size'"):
        ip.gaussian_blur(a, [3, 3], (1.0, 1.0))
    with pytest.raises(OverflowError):
        ip.gaussian_blur("not an image", (-1, 3), (1.0, 1.0))
    with pytest.raises(TypeError, match="argument 'sigma'"):
        ip.gaussian_blur("not an image", (3, 3), (1, "x"))
    with pytest.raises(ValueError, match=r"expected a sequence of length 2 \(got 3\)"):
        ip.box_blur(a, (3, 3, 3))
    for bad in [a.astype(np.float32), a[:, :, 0], [[1]]]:
        with pytest.raises(TypeError):
            ip.gaussian_blur(bad, (3, 3), (1.0, 1.0))
    for name, call in [("gaussian_blur", lambda x: ip.gaussian_blur(x, (3, 3), (1.0, 1.0))),
                       ("box_blur", lambda x: ip.box_blur(x, (3, 3)))]:
        with pytest.raises(ValueError) as e:
            call(noise(4, 4, 2))
        assert str(e.value) == f"{name}: host path supports 1, 3, or 4 channels (u8); got 2"
        with pytest.raises(ValueError, match="numpy array must be a C-contiguous array"):
            call(a.transpose(1, 0, 2))
        np.testing.assert_array_equal(call(np.ascontiguousarray(a.transpose(1, 0, 2))),
                                      call(a.transpose(1, 0, 2).copy()))


def test_text_signatures():
    sigs = {ip.gaussian_blur: "(image, kernel_size, sigma)", ip.box_blur: "(image, kernel_size)",
            ip.sobel: "(image, kernel_size=3)", ip.median_blur: "(image, kernel_size=3, out=None)",
            ip.bilateral_filter: "(image, d=5, sigma_color=50.0, sigma_space=50.0, out=None)"}
    for f, sig in sigs.items():
        assert str(inspect.signature(f)) == sig
    assert ip.gaussian_blur.__doc__.startswith("Gaussian blur.")
    assert ip.box_blur.__doc__.startswith("Box blur.")
    assert ip.sobel.__doc__.startswith("Sobel gradient magnitude (f32).")


# ---- sobel ----------------------------------------------------------------------------

def correlate_f32(a, kx, ky):
    """Two-pass correlation with a zero border, products added in tap order."""
    h, w, _ = a.shape
    t = np.zeros_like(a)
    for i, k in enumerate(kx):
        off = i - len(kx) // 2
        lo, hi = max(0, -off), min(w, w - off)
        if lo < hi:
            t[:, lo:hi] = t[:, lo:hi] + np.float32(k) * a[:, lo + off:hi + off]
    out = np.zeros_like(a)
    for j, k in enumerate(ky):
        off = j - len(ky) // 2
        lo, hi = max(0, -off), min(h, h - off)
        if lo < hi:
            out[lo:hi] = out[lo:hi] + np.float32(k) * t[lo + off:hi + off]
    return out


SOBEL = {3: ([-1, 0, 1], [1, 2, 1]), 5: ([-1, -2, 0, 2, 1], [1, 4, 6, 4, 1])}


@pytest.mark.parametrize("k", [3, 5])
@pytest.mark.parametrize("c", [1, 3])
def test_sobel_equals_the_float_model(k, c):
    a = np.random.default_rng(k + c).uniform(-50, 300, (23, 31, c)).astype(np.float32)
    d, s = SOBEL[k]
    gx, gy = correlate_f32(a, d, s), correlate_f32(a, s, d)
    expected = np.sqrt(gx * gx + gy * gy)
    np.testing.assert_array_equal(ip.sobel(a, k), expected)
    assert ip.sobel(a, kernel_size=k).dtype == np.float32


def test_sobel_edges_and_errors():
    out = ip.sobel(np.ones((5, 6, 1), np.float32))[:, :, 0]
    assert (out[1:-1, 1:-1] == 0).all()
    np.testing.assert_allclose(out[[0, 0, -1, -1], [0, -1, 0, -1]], math.sqrt(18), rtol=1e-6)
    assert out[0, 2] == 4 and out[2, 0] == 4
    a = np.ones((5, 6, 1), np.float32)
    with pytest.raises(Exception) as e:
        ip.sobel(a, kernel_size=4)
    assert type(e.value) is Exception and str(e.value) == "Invalid kernel length 4 and 4"
    with pytest.raises(TypeError):
        ip.sobel(np.ones((5, 6, 1), np.uint8))
    with pytest.raises(ValueError, match=r"^sobel supports 1 or 3 channels; got 4$"):
        ip.sobel(np.ones((5, 6, 4), np.float32))
    with pytest.raises(ValueError, match="numpy array must be a C-contiguous array"):
        ip.sobel(np.ones((6, 5, 1), np.float32).transpose(1, 0, 2))
    buf = np.zeros(5 * 6 * 4 + 1, np.uint8)[1:].view(np.float32).reshape(5, 6, 1)
    with pytest.raises(ValueError, match="numpy array data pointer is not aligned to 4 bytes"):
        ip.sobel(buf)
    with pytest.raises(OverflowError):
        ip.sobel(a, -1)
    assert ip.sobel(np.zeros((0, 3, 1), np.float32)).shape == (0, 3, 1)


# ---- median_blur ------------------------------------------------------------------

@pytest.mark.parametrize("k", [3, 5])
@pytest.mark.parametrize("c", [1, 3])
@pytest.mark.parametrize("h, w", [(20, 33), (20, 34), (19, 47), (19, 48), (1, 50), (50, 1), (1, 1), (2, 3),
                                  (70, 130)])
def test_median_blur_equals_opencv(k, c, h, w):
    a = smooth_noise(h, w, c, seed=h * w + k)
    ref = cv2.medianBlur(a if c == 3 else a[:, :, 0], k).reshape(h, w, c)
    np.testing.assert_array_equal(ip.median_blur(a, k), ref)


def test_median_blur_out_and_image():
    a = smooth_noise(30, 40, 3, seed=1)
    out = np.zeros_like(a)
    assert ip.median_blur(a, 5, out=out) is out
    np.testing.assert_array_equal(out, cv2.medianBlur(a, 5))
    img = ip.median_blur(Image(a), 3)
    assert isinstance(img, Image)
    np.testing.assert_array_equal(img.numpy(), cv2.medianBlur(a, 3))
    assert ip.median_blur(np.zeros((0, 4, 1), np.uint8)).shape == (0, 4, 1)
    assert ip.median_blur(np.zeros((4, 0, 3), np.uint8), 5).shape == (4, 0, 3)


def test_median_blur_errors_in_order():
    a = noise(6, 7, 1)
    with pytest.raises(OverflowError):
        ip.median_blur("x", -1)
    with pytest.raises(TypeError, match="argument 'out'"):
        ip.median_blur(a, 3, out=[1])
    with pytest.raises(TypeError):
        ip.median_blur(a.astype(np.int16))
    with pytest.raises(ValueError, match=r"^median_blur supports 1 or 3 channels; got 4$"):
        ip.median_blur(noise(4, 4, 4))
    with pytest.raises(ValueError, match="numpy array must be a C-contiguous array"):
        ip.median_blur(noise(7, 6, 1).transpose(1, 0, 2))
    cases = [
        (np.zeros((6, 7, 3), np.uint8), "median_blur: out shape [6, 7, 3] must be [6, 7, 1]"),
        (a, "median_blur: out must not share memory with the input image"),
    ]
    ro = np.zeros_like(a)
    ro.flags.writeable = False
    cases.append((ro, "median_blur: out is read-only; pass a writeable array"))
    for out, text in cases:
        with pytest.raises(ValueError) as e:
            ip.median_blur(a, 3, out=out)
        assert str(e.value) == text
    out = np.full_like(a, 9)
    for k in [1, 4, 7]:
        with pytest.raises(Exception) as e:
            ip.median_blur(a, k, out=out)
        assert type(e.value) is Exception and str(e.value) == f"Invalid kernel length {k} and {k}"
    assert (out == 9).all()


# ---- bilateral_filter -------------------------------------------------------------

def _fma32(a, b, c):
    """float32 fused multiply-add, through float64 (exact product)."""
    return np.float32(np.float64(a) * np.float64(b) + np.float64(c))


def _colour_exp(x):
    f, b = np.float32, lambda bits: np.frombuffer(np.uint32(bits).tobytes(), np.float32)[0]
    x = max(f(x), b(0xC2B0C0A5))
    x = min(x, f(89.0))
    n = f(math.floor(_fma32(x, b(0x3FB8AA3B), 0.5)))
    t = _fma32(n, f(-0.693359375), x)
    t = _fma32(n, b(0x395E8083), t)
    y = _fma32(b(0x39506968), t, b(0x3AB743CE))
    for c in (0x3C088908, 0x3D2AA9C1, 0x3E2AAAAA):
        y = _fma32(t, y, b(c))
    y = _fma32(t, y, 0.5)
    y = _fma32(f(t * t), y, t)
    y = f(y + f(1.0))
    p = np.frombuffer(np.uint32((int(n) * (1 << 23) + 0x3F800000) & 0xFFFFFFFF).tobytes(), np.float32)[0]
    return f(y * p)


def bilateral_model(a, d, sc, ss):
    """The definition pixel by pixel, vectorised over the image."""
    h, w = a.shape
    r0 = round(1.5 * ss) if d < 1 else d // 2  # round(): half to even
    r = min(max(r0, 1), 1024)
    cc = np.float32(-0.5 / (sc * sc))
    cs = np.float32(-0.5 / (ss * ss))
    offsets, space = [], []
    for dy in range(-r, r + 1):
        for dx in range(-r, r + 1):
            s = math.sqrt(dy * dy + dx * dx)
            if s <= r:
                offsets.append((dy, dx))
                space.append(np.float32(math.exp(s * s * float(cs))))
    colour = np.array([_colour_exp(np.float32(np.float32(i * i) * cc)) if i < 252
                       else np.float32(math.exp(float(np.float32(np.float32(i * i) * cc)))) for i in range(256)],
                      np.float32)
    order = [0, 12, 1, 2, 3, 9, 10, 11, 4, 5, 6, 7, 8] if len(offsets) == 13 else list(range(len(offsets)))

    def reflect(i, n):
        if n == 1:
            return np.zeros_like(i)
        while ((i < 0) | (i >= n)).any():
            i = np.where(i < 0, -i, np.where(i >= n, 2 * n - 2 - i, i))
        return i

    ys, xs = np.mgrid[0:h, 0:w]
    c = a.astype(np.int32)
    out = np.zeros((h, w), np.uint8)
    limit = w // 16 * 16
    for cols, seq in [(xs < limit, order), (xs >= limit, list(range(len(offsets))))]:
        total = np.zeros((h, w), np.float32)
        num = np.zeros((h, w), np.float32)
        for k in seq:
            dy, dx = offsets[k]
            v = a[reflect(ys + dy, h), reflect(xs + dx, w)].astype(np.int32)
            wgt = (space[k] * colour[np.abs(v - c)]).astype(np.float32)
            total = (total + wgt).astype(np.float32)
            num = (v.astype(np.float64) * wgt.astype(np.float64) + num.astype(np.float64)).astype(np.float32)
        q = np.minimum(np.rint(num / total), 255).astype(np.uint8)
        out[cols] = q[cols]
    return out


@pytest.mark.parametrize("d, sc, ss", [(5, 50.0, 50.0), (9, 30.0, 10.0), (0, 20.0, 1.5), (3, 10.0, 5.0),
                                       (7, 75.0, 2.0)])
@pytest.mark.parametrize("h, w", [(20, 64), (17, 21), (1, 40), (30, 1), (9, 100)])
def test_bilateral_equals_the_scalar_model(d, sc, ss, h, w):
    a = smooth_noise(h, w, 1, seed=h + w + d)
    np.testing.assert_array_equal(ip.bilateral_filter(a, d, sc, ss)[:, :, 0], bilateral_model(a[:, :, 0], d, sc, ss))


@pytest.mark.parametrize("d, sc, ss", [(5, 50.0, 50.0), (9, 75.0, 75.0), (0, 30.0, 2.0), (7, 10.0, 100.0)])
def test_bilateral_within_one_of_opencv(d, sc, ss):
    a = smooth_noise(240, 320, 1, seed=d)
    diff = np.abs(ip.bilateral_filter(a, d, sc, ss)[:, :, 0].astype(int) - cv2.bilateralFilter(a[:, :, 0], d, sc, ss))
    assert diff.max() <= 1 and (diff > 0).mean() < 1e-3


def test_bilateral_copies_out_image_and_errors():
    a = smooth_noise(20, 30, 1, seed=3)
    for sc, ss in [(0.0, 50.0), (50.0, -1.0), (float("nan"), 5.0)]:
        np.testing.assert_array_equal(ip.bilateral_filter(a, 100000, sc, ss), a)
    flat = np.full((16, 40, 1), 200, np.uint8)
    np.testing.assert_array_equal(ip.bilateral_filter(flat, 9), flat)
    out = np.zeros_like(a)
    assert ip.bilateral_filter(a, 5, 50, 50, out=out) is out
    img = ip.bilateral_filter(Image(a))
    assert isinstance(img, Image)
    np.testing.assert_array_equal(img.numpy(), out)
    assert ip.bilateral_filter(np.zeros((0, 5, 1), np.uint8)).shape == (0, 5, 1)
    with pytest.raises(Exception) as e:
        ip.bilateral_filter(a, 2050, 10.0, 10.0)
    assert type(e.value) is Exception and str(e.value) == "Invalid kernel length 1025 and 1024"
    ip.bilateral_filter(np.zeros((3, 3, 1), np.uint8), 2049, 10.0, 10.0)
    with pytest.raises(TypeError, match="argument 'd'"):
        ip.bilateral_filter(a, 2.5)
    with pytest.raises(OverflowError):
        ip.bilateral_filter(a, 2 ** 31)
    with pytest.raises(TypeError, match="argument 'sigma_color'"):
        ip.bilateral_filter(a, 5, "x")
    with pytest.raises(TypeError, match="argument 'out'"):
        ip.bilateral_filter(a, out=np.zeros((20, 30, 1), np.float32))
    with pytest.raises(ValueError, match=r"^expected 1 channels, got 3$"):
        ip.bilateral_filter(noise(4, 4, 3))
    with pytest.raises(ValueError, match="numpy array must be a C-contiguous array"):
        ip.bilateral_filter(noise(4, 6, 1).transpose(1, 0, 2))
    with pytest.raises(ValueError, match=r"^bilateral_filter: out shape \[20, 31, 1\] must be \[20, 30, 1\]$"):
        ip.bilateral_filter(a, out=np.zeros((20, 31, 1), np.uint8))


# ---- threads ---------------------------------------------------------------------------

_THREADS_SCRIPT = """
import hashlib, os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import zorvane.imgproc as ip
a = np.random.default_rng(3).integers(0, 256, (700, 900, 3), dtype=np.uint8)
g = np.ascontiguousarray(a[:, :, :1])
outs = [ip.gaussian_blur(a, (3, 3), (1.0, 1.0)), ip.gaussian_blur(a, (7, 7), (2.0, 2.0)),
        ip.gaussian_blur(a, (15, 9), (3.0, 2.0)), ip.box_blur(a, (5, 5)), ip.median_blur(a, 5),
        ip.median_blur(g, 3), ip.bilateral_filter(g, 5)]
for o in outs:
    print(hashlib.sha256(o.tobytes()).hexdigest())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_bytes():
    script = _THREADS_SCRIPT
    many = subprocess.run([sys.executable, "-c", script.replace("os.sched_setaffinity", "(lambda *x: 0)")],
                          check=True, capture_output=True, text=True, env=os.environ).stdout.split()
    one = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env=os.environ).stdout.split()
    assert len(one) == 7 and one == many
