"""zorvane.imgproc.warp_affine / warp_perspective: results against OpenCV, the
inverse-mapping rules, argument checks and their order."""
import inspect
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import zorvane.image
import zorvane.imgproc as ip

rng = np.random.default_rng(20240)


def smooth_image(h, w, c, seed=0):
    """Natural-looking content: random values interpolated smoothly."""
    r = np.random.default_rng(seed)
    coarse = r.integers(0, 256, (h // 8 + 2, w // 8 + 2, c), dtype=np.uint8)
    return cv2.resize(coarse, (w, h), interpolation=cv2.INTER_CUBIC).reshape(h, w, c)


def rotation(deg, scale, cx, cy, tx=0.0, ty=0.0):
    m = cv2.getRotationMatrix2D((cx, cy), deg, scale)
    m[:, 2] += (tx, ty)
    return m.astype(np.float32)


def interior(inverse_map, shape, src_w, src_h, margin=1.0):
    """Destination pixels whose source position lies at least `margin` inside
    the source, so that neither warp blends with its border."""
    h, w = shape
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    sx, sy = inverse_map(xs, ys)
    return (sx >= margin) & (sx <= src_w - 1 - margin) & (sy >= margin) & (sy <= src_h - 1 - margin)


AFFINE = [
    rotation(15, 0.9, 48, 32),
    rotation(-33, 1.4, 20, 50, 5, -3),
    rotation(90, 1.0, 40, 40),
    rotation(7, 0.35, 0, 0, 11, 4),
    np.float32([[1.7, 0.2, -4.5], [-0.1, 0.8, 2.25]]),
]
PERSPECTIVE = [
    np.float32([[1.1, 0.05, -3], [0.02, 0.95, 2], [1e-3, 5e-4, 1]]),
    np.float32([[0.8, -0.2, 10], [0.1, 1.2, -4], [-4e-3, 2e-3, 1]]),
    np.float32([[0.6, 0.0, 5], [0.0, 0.6, 5], [0.002, 0.003, 0.9]]),
]


@pytest.mark.parametrize("c", [1, 3, 4])
@pytest.mark.parametrize("k", range(len(AFFINE)))
def test_affine_matches_opencv_away_from_edges(c, k):
    src = smooth_image(64, 96, c, seed=k)
    m = AFFINE[k]
    out = ip.warp_affine(src, m.ravel().tolist(), (70, 90), "bilinear")
    ref = cv2.warpAffine(src, m, (90, 70), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    assert out.shape == (70, 90, c) and out.dtype == np.uint8
    inv = cv2.invertAffineTransform(m.astype(np.float64))
    mask = interior(lambda x, y: (inv[0, 0] * x + inv[0, 1] * y + inv[0, 2], inv[1, 0] * x + inv[1, 1] * y + inv[1, 2]),
                    (70, 90), 96, 64)
    assert mask.sum() > 500
    diff = np.abs(out.astype(int) - ref.reshape(out.shape).astype(int))
    assert diff[mask].max() <= 2
    # Outside the mapped source region both are 0.
    far = interior(lambda x, y: (inv[0, 0] * x + inv[0, 1] * y + inv[0, 2], inv[1, 0] * x + inv[1, 1] * y + inv[1, 2]),
                   (70, 90), 96 + 4, 64 + 4, margin=-2.0)
    assert not out[~far].any()


@pytest.mark.parametrize("c", [1, 3, 4])
@pytest.mark.parametrize("k", range(len(PERSPECTIVE)))
def test_perspective_matches_opencv_away_from_edges(c, k):
    src = smooth_image(64, 96, c, seed=10 + k)
    h = PERSPECTIVE[k]
    out = ip.warp_perspective(src, h.ravel().tolist(), (70, 90), "bilinear")
    ref = cv2.warpPerspective(src, h, (90, 70), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                              borderValue=0)
    hi = np.linalg.inv(h.astype(np.float64))

    def inverse_map(x, y):
        d = hi[2, 0] * x + hi[2, 1] * y + hi[2, 2]
        return (hi[0, 0] * x + hi[0, 1] * y + hi[0, 2]) / d, (hi[1, 0] * x + hi[1, 1] * y + hi[1, 2]) / d

    mask = interior(inverse_map, (70, 90), 96, 64)
    assert mask.sum() > 500
    diff = np.abs(out.astype(int) - ref.reshape(out.shape).astype(int))
    assert diff[mask].max() <= 2


def test_large_rotation_matches_opencv():
    src = smooth_image(540, 960, 3, seed=3)
    m = rotation(15, 0.9, 480, 270)
    out = ip.warp_affine(src, m.ravel().tolist(), (540, 960), "bilinear")
    ref = cv2.warpAffine(src, m, (960, 540))
    inv = cv2.invertAffineTransform(m.astype(np.float64))
    mask = interior(lambda x, y: (inv[0, 0] * x + inv[0, 1] * y + inv[0, 2], inv[1, 0] * x + inv[1, 1] * y + inv[1, 2]),
                    (540, 960), 960, 540)
    diff = np.abs(out.astype(int) - ref.astype(int))
    assert diff[mask].max() <= 2
    assert (diff[mask] > 1).mean() < 0.01


def test_identity_half_pixel_shift_and_singular_affine():
    src = rng.integers(0, 256, (9, 13, 3), dtype=np.uint8)
    np.testing.assert_array_equal(ip.warp_affine(src, [1, 0, 0, 0, 1, 0], (9, 13), "bilinear"), src)
    wide = ip.warp_affine(src, [1, 0, 0, 0, 1, 0], (12, 20), "bilinear")
    np.testing.assert_array_equal(wide[:9, :13], src)
    assert not wide[9:].any() and not wide[:, 13:].any()

    row = np.array([10, 21, 30, 40, 50], np.uint8).reshape(1, 5, 1)
    shifted = ip.warp_affine(row, [1, 0, 0.5, 0, 1, 0], (1, 7), "bilinear")
    assert shifted.ravel().tolist() == [0, 16, 26, 35, 45, 50, 0]

    # A singular matrix is no error: its inverse is all zeros.
    out = ip.warp_affine(src, [0, 0, 0, 0, 0, 0], (4, 6), "bilinear")
    assert (out == src[0, 0]).all()


def test_perspective_identity_and_singular():
    src = rng.integers(0, 256, (11, 17, 1), dtype=np.uint8)
    np.testing.assert_array_equal(ip.warp_perspective(src, [1, 0, 0, 0, 1, 0, 0, 0, 1], (11, 17), "bilinear"), src)
    for m in ([1, 0, 0, 0, 1, 0, 0, 0, 0], [1e-4, 0, 0, 0, 1e-4, 0, 0, 0, 1e-4]):
        with pytest.raises(Exception) as e:
            ip.warp_perspective(src, m, (11, 17), "bilinear")
        assert type(e.value) is Exception
        assert str(e.value) == "Cannot compute the determinant: matrix is singular"
    # Scaled by 0.001 the determinant is judged against m8^3 and passes.
    out = ip.warp_perspective(src, [1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3], (11, 17), "bilinear")
    np.testing.assert_array_equal(out, src)
    # A singular matrix leaves a caller's out= untouched.
    out = np.full((11, 17, 1), 7, np.uint8)
    with pytest.raises(Exception):
        ip.warp_perspective(src, [1, 0, 0, 0, 1, 0, 0, 0, 0], (11, 17), "bilinear", out=out)
    assert (out == 7).all()


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("fn,m", [
    (ip.warp_affine, [NAN, 0, 0, 0, 1, 0]),
    (ip.warp_affine, [1, 0, NAN, 0, 1, 0]),
    (ip.warp_affine, [1, 0, INF, 0, 1, 0]),
    (ip.warp_affine, [INF, 0, 0, 0, 1, 0]),
    (ip.warp_affine, [1e30, 0, 0, 0, 1e30, 0]),
    (ip.warp_affine, [1e-30, 0, 3, 0, 1e-30, 2]),
    (ip.warp_affine, [1, 0, -1e12, 0, 1, 1e12]),
    (ip.warp_perspective, [1, 0, NAN, 0, 1, 0, 0, 0, 1]),
    (ip.warp_perspective, [NAN] * 9),
    (ip.warp_perspective, [1, 0, 0, 0, 1, 0, INF, 0, 1]),
    (ip.warp_perspective, [1e20, 0, 0, 0, 1e20, 0, 0, 0, 1]),
    (ip.warp_perspective, [1, 0, 0, 0, 1, 0, 0.0625, 0, -1]),
])
def test_non_finite_and_extreme_matrices(fn, m):
    """Positions that overflow or are not finite never reach memory; a NaN
    anywhere in the matrix gives an all-zero image."""
    src = rng.integers(0, 256, (20, 30, 4), dtype=np.uint8)
    out = fn(src, m, (25, 35), "bilinear")
    assert out.shape == (25, 35, 4)
    if any(np.isnan(v) for v in m):
        assert not out.any()


def test_denominator_changing_sign_within_a_row():
    # The inverse is exactly [[1,0,0],[0,1,0],[1/16,0,-1]]: w = x/16 - 1.
    src = rng.integers(0, 256, (40, 64, 1), dtype=np.uint8)
    out = ip.warp_perspective(src, [1, 0, 0, 0, 1, 0, 0.0625, 0, -1], (40, 64), "bilinear")
    assert not out[:, 1:17].any()  # negative positions, then w = 0 at column 16
    np.testing.assert_array_equal(out[:, 32], src[:, 32])  # w = 1
    np.testing.assert_array_equal(out[::2, 48], src[:20, 24])  # w = 2


def test_channels_warp_independently():
    src = smooth_image(30, 41, 4, seed=5)
    m = AFFINE[1].ravel().tolist()
    h = PERSPECTIVE[0].ravel().tolist()
    four = ip.warp_affine(src, m, (33, 37), "bilinear")
    fourp = ip.warp_perspective(src, h, (33, 37), "bilinear")
    three = ip.warp_affine(np.ascontiguousarray(src[..., :3]), m, (33, 37), "bilinear")
    np.testing.assert_array_equal(three, four[..., :3])
    for c in range(4):
        plane = np.ascontiguousarray(src[..., c:c + 1])
        np.testing.assert_array_equal(ip.warp_affine(plane, m, (33, 37), "bilinear"), four[..., c:c + 1])
        np.testing.assert_array_equal(ip.warp_perspective(plane, h, (33, 37), "bilinear"), fourp[..., c:c + 1])


@pytest.mark.parametrize("fn", [ip.warp_affine, ip.warp_perspective])
def test_interpolation_is_validated_then_ignored(fn):
    n = 6 if fn is ip.warp_affine else 9
    m = (AFFINE[0].ravel() if n == 6 else PERSPECTIVE[0].ravel()).tolist()
    src = smooth_image(32, 48, 3)
    base = fn(src, m, (30, 40), "bilinear")
    for name in ("nearest", "bicubic", "LANCZOS", "Bilinear"):
        np.testing.assert_array_equal(fn(src, m, (30, 40), name), base)
    with pytest.raises(ValueError, match="^Invalid interpolation mode$"):
        fn(src, m, (30, 40), "linear")


@pytest.mark.parametrize("fn,n,name", [(ip.warp_affine, 6, "warp_affine"), (ip.warp_perspective, 9, "warp_perspective")])
def test_argument_errors_and_their_order(fn, n, name):
    m = [1, 0, 0, 0, 1, 0] if n == 6 else [1, 0, 0, 0, 1, 0, 0, 0, 1]
    good = np.zeros((4, 5, 3), np.uint8)
    # Conversions first: m, new_size, interpolation; the image is not looked at.
    with pytest.raises(ValueError, match=rf"^expected a sequence of length {n} \(got {n - 1}\)$"):
        fn("not an image", m[:-1], (4, 5), "bilinear")
    with pytest.raises(TypeError, match="^argument 'new_size'"):
        fn("not an image", m, [4, 5], "bilinear")
    with pytest.raises(OverflowError):
        fn("not an image", m, (-1, 5), "bilinear")
    with pytest.raises(TypeError, match="^argument 'interpolation'"):
        fn("not an image", m, (4, 5), 3)
    # Then out=, before the image.
    with pytest.raises(ValueError, match=rf"^{name}: out= must be a numpy u8 array on the CPU path$"):
        fn("not an image", m, (4, 5), "bilinear", out=np.zeros((4, 5, 3), np.float32))
    with pytest.raises(ValueError, match=rf"^{name}: out= must be a numpy u8 array on the CPU path$"):
        fn(good, m, (4, 5), "bilinear", out=[1, 2, 3])
    # The image: dtype and rank (TypeError), then channels, interpolation name,
    # contiguity (ValueError).
    for bad in (np.zeros((4, 5), np.uint8), np.zeros((4, 5, 3), np.float32), [[[0]]], "x"):
        with pytest.raises(TypeError):
            fn(bad, m, (4, 5), "bilinear")
    two = np.zeros((4, 10, 2), np.uint8)[:, ::2]
    with pytest.raises(ValueError, match=r"^warp supports 1, 3, or 4 channels; got 2$"):
        fn(two, m, (4, 5), "linear")
    strided = np.zeros((4, 10, 3), np.uint8)[:, ::2]
    with pytest.raises(ValueError, match="^Invalid interpolation mode$"):
        fn(strided, m, (4, 5), "linear")
    with pytest.raises(ValueError, match=r"^numpy array must be a C-contiguous array \(got a strided/broadcast view; "
                                         r"pass np.ascontiguousarray\(...\)\)$"):
        fn(strided, m, (4, 5), "bilinear")
    # out= of the wrong shape, or overlapping the input.
    with pytest.raises(ValueError, match="^warp"):
        fn(good, m, (4, 5), "bilinear", out=np.zeros((4, 6, 3), np.uint8))
    with pytest.raises(ValueError, match="^warp"):
        fn(good, m, (4, 5), "bilinear", out=good)


@pytest.mark.parametrize("fn,m", [(ip.warp_affine, [1, 0, 0, 0, 1, 0]), (ip.warp_perspective, [1, 0, 0, 0, 1, 0, 0, 0, 1])])
def test_out_empty_size_and_image_objects(fn, m):
    src = rng.integers(0, 256, (6, 8, 3), dtype=np.uint8)
    out = np.zeros((6, 8, 3), np.uint8)
    got = fn(src, m, (6, 8), "bilinear", out=out)
    assert got is out
    np.testing.assert_array_equal(out, src)

    empty = fn(src, m, (0, 5), "bilinear")
    assert empty.shape == (0, 5, 3) and empty.dtype == np.uint8

    img = zorvane.image.Image(src)
    res = fn(img, m, (6, 8), "bilinear")
    assert isinstance(res, zorvane.image.Image)
    np.testing.assert_array_equal(np.asarray(res.numpy()), src)
    assert isinstance(fn(src, m, (6, 8), "bilinear"), np.ndarray)
    # Keywords work as well as positions.
    np.testing.assert_array_equal(fn(image=src, m=m, new_size=(6, 8), interpolation="nearest"), src)


def test_docstrings_and_signatures():
    assert ip.warp_affine.__doc__ == (
        "Warp an image with a 2×3 affine transform.\n"
        "\n"
        "Residency-dispatched: a device `Image` (f32, 3-channel) runs the CUDA\n"
        "kernels, bit-identical to the CPU f32 path (`out=` is not supported on the\n"
        "device path); a host `Image` or numpy u8 array runs the CPU fast path.")
    assert ip.warp_perspective.__doc__ == "Warp an image with a 3×3 homography.\n\nResidency-dispatched — see [`warp_affine`]."
    for fn in (ip.warp_affine, ip.warp_perspective):
        assert str(inspect.signature(fn)) == "(image, m, new_size, interpolation, out=None)"


def test_same_bytes_on_one_thread():
    """A child process pinned to one CPU computes the same warps."""
    code = (
        "import os, sys, hashlib, numpy as np\n"
        "os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})\n"
        "import zorvane.imgproc as ip\n"
        "sys.path.insert(0, %r)\n"
        "from test_warp import smooth_image, AFFINE, PERSPECTIVE\n"
        "src = smooth_image(300, 400, 3, seed=9)\n"
        "h = hashlib.sha256()\n"
        "h.update(ip.warp_affine(src, AFFINE[0].ravel().tolist(), (310, 420), 'bilinear').tobytes())\n"
        "h.update(ip.warp_perspective(src, PERSPECTIVE[1].ravel().tolist(), (310, 420), 'bilinear').tobytes())\n"
        "print(h.hexdigest())\n" % os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    import hashlib
    src = smooth_image(300, 400, 3, seed=9)
    h = hashlib.sha256()
    h.update(ip.warp_affine(src, AFFINE[0].ravel().tolist(), (310, 420), "bilinear").tobytes())
    h.update(ip.warp_perspective(src, PERSPECTIVE[1].ravel().tolist(), (310, 420), "bilinear").tobytes())
    assert child.stdout.strip() == h.hexdigest()
