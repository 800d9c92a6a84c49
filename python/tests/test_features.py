"""zorvane.features: FAST against cv2's FAST-9/16, ORB against a NumPy model of
its orientation sums and pattern tests (and loosely against cv2's ORB), the
Hamming matcher against cv2.BFMatcher, the texts and their order, and the
thread-count independence of the results."""

import glob
import hashlib
import inspect
import os
import re
import struct
import subprocess
import sys

import ctypes
import ctypes.util

import cv2
import numpy as np
import pytest

import zorvane
from zorvane import features as ft


def texture(h, w, seed=0, sigma=2.0):
    noise = np.random.default_rng(seed).integers(0, 256, (h, w), dtype=np.uint8)
    smooth = cv2.GaussianBlur(noise, (0, 0), sigma)
    return cv2.normalize(smooth, None, 0, 255, cv2.NORM_MINMAX)


def cv2_fast(gray, threshold):
    det = cv2.FastFeatureDetector_create(threshold, nonmaxSuppression=False, type=cv2.FAST_FEATURE_DETECTOR_TYPE_9_16)
    return sorted((int(k.pt[1]), int(k.pt[0])) for k in det.detect(gray))


def ours_rc(xy):
    return [(int(y), int(x)) for x, y in xy]


@pytest.fixture
def env():
    saved = dict(os.environ)
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


# ---- FAST ------------------------------------------------------------------------------

@pytest.mark.parametrize("shape, threshold, seed", [
    ((60, 50), 20, 0), ((97, 333), 10, 1), ((480, 640), 20, 2), ((200, 799), 35, 3), ((31, 17), 5, 4),
])
def test_fast_positions_equal_cv2_below_800_columns(shape, threshold, seed):
    for img in (texture(*shape, seed=seed, sigma=1.0),
                np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)):
        xy, resp = ft.fast_detect(img, threshold)
        assert xy.dtype == np.float32 and resp.dtype == np.float32 and xy.shape == (len(resp), 2)
        assert ours_rc(xy) == cv2_fast(img, threshold)  # row-major order, x = column, y = row
        assert np.all(resp > threshold / 255)


def test_fast_wide_images(env):
    img = texture(120, 1000, seed=5, sigma=1.0)
    want = cv2_fast(img, 20)
    default = ours_rc(ft.fast_detect(img)[0])
    assert set(default) < set(want)  # the block rule thins equal neighbours inside a group
    env["MIVRA_FAST_NEON"] = "0"
    xy, resp = ft.fast_detect(img)
    assert ours_rc(xy) == want
    # The pixel rule divides by 255; the block rule multiplies by the float nearest 1/255.
    scores9 = np.rint(resp * 255).astype(np.float32)
    np.testing.assert_array_equal(resp, scores9 / np.float32(255))


def test_fast_scores_and_rules_below_800_columns(env):
    img = texture(100, 300, seed=6, sigma=1.0)
    xy_block, r_block = ft.fast_detect(img)
    env["MIVRA_FAST_NEON"] = "0"
    xy_pixel, r_pixel = ft.fast_detect(img)
    np.testing.assert_array_equal(xy_block, xy_pixel)
    s9 = np.rint(r_pixel * 255).astype(np.float32)
    in_groups = xy_block[:, 0] < 3 + 16 * ((300 - 6) // 16)
    np.testing.assert_array_equal(r_block[in_groups], s9[in_groups] * np.float32(0.003921569))
    np.testing.assert_array_equal(r_block[~in_groups], r_pixel[~in_groups])


def test_fast_threshold_and_border_edges():
    img = np.random.default_rng(7).integers(0, 256, (40, 50), dtype=np.uint8)
    base = ft.fast_detect(img, 20.0, 9, 3)
    for border in (0, 1, 2):
        for a, b in zip(ft.fast_detect(img, 20.0, 9, border), base):
            np.testing.assert_array_equal(a, b)
    assert ft.fast_detect(img, 255.0)[0].shape == (0, 2)
    assert ft.fast_detect(img, 1e9)[1].shape == (0,)
    zero = ft.fast_detect(img, 0.0)
    for other in (-5.0, float("nan")):  # below 0 and NaN act as threshold byte 1
        for a, b in zip(ft.fast_detect(img, other), zero):
            np.testing.assert_array_equal(a, b)
    assert ours_rc(zero[0]) == cv2_fast(img, 1)
    # A border that empties the image.
    assert ft.fast_detect(img, 20.0, 9, 20)[0].shape == (0, 2)
    assert ft.fast_detect(np.zeros((0, 0), np.uint8))[0].shape == (0, 2)


def test_fast_other_arc_lengths():
    img = texture(64, 64, seed=8, sigma=1.0)
    xy, resp = ft.fast_detect(img, 20.0, 12)
    assert len(resp) > 0
    cv12 = cv2.FastFeatureDetector_create(20, nonmaxSuppression=False, type=cv2.FAST_FEATURE_DETECTOR_TYPE_7_12)
    # A 12-arc on the 16-ring is a stricter test than cv2's 7-of-12 ring: a subset.
    for x, y in xy.astype(int):
        ring = [img[y + dy, x + dx] for dx, dy in [(3, 0), (3, 1), (2, 2), (1, 3), (0, 3), (-1, 3), (-2, 2), (-3, 1),
                                                   (-3, 0), (-3, -1), (-2, -2), (-1, -3), (0, -3), (1, -3), (2, -2),
                                                   (3, -1)]]
        c = int(img[y, x])
        total = sum(abs(int(p) - c) for p in ring)
        assert resp[list(map(tuple, xy.astype(int))).index((x, y))] == np.float32(total) / np.float32(255)
    del cv12
    assert ft.fast_detect(img, 20.0, 20)[0].shape == (0, 2)


def gray_model(rgb):
    r, g, b = (rgb[..., i].astype(np.int64) for i in range(3))
    return ((4899 * r + 9617 * g + 1868 * b + 8192) >> 14).astype(np.uint8)


def test_fast_accepts_rgb_as_gray():
    rgb = np.random.default_rng(9).integers(0, 256, (50, 60, 3), dtype=np.uint8)
    gray = gray_model(rgb)
    for a, b in zip(ft.fast_detect(rgb), ft.fast_detect(gray)):
        np.testing.assert_array_equal(a, b)


# ---- ORB -------------------------------------------------------------------------------

def _pattern():
    libs = sorted(glob.glob("/usr/lib/*/libopencv_features2d.so.4*"))
    data = open(libs[0], "rb").read()
    start = data.find(struct.pack("<8i", 8, -3, 9, 5, 4, 2, 7, -12))
    assert start >= 0
    return np.array(struct.unpack("<1024i", data[start:start + 4096]), np.int32).reshape(256, 4)


LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("atan2f", "sinf", "cosf"):
    getattr(LIBM, _name).restype = ctypes.c_float
LIBM.atan2f.argtypes = [ctypes.c_float, ctypes.c_float]
LIBM.sinf.argtypes = LIBM.cosf.argtypes = [ctypes.c_float]

UMAX = [15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3]


def blur_model(img):
    taps = np.array([18, 34, 49, 54, 49, 34, 18], np.int64)
    pad = np.pad(img.astype(np.int64), 3, mode="edge")
    h = sum(taps[k] * pad[:, k:k + img.shape[1]] for k in range(7))
    h = ((h + 128) >> 8)[3:-3]
    h = np.pad(h, ((3, 3), (0, 0)), mode="edge")
    v = sum(taps[k] * h[k:k + img.shape[0]] for k in range(7))
    return ((v + 128) >> 8).astype(np.uint8)


def orientation_model(img, row, col):
    m10 = m01 = 0
    for dy in range(-15, 16):
        u = UMAX[abs(dy)]
        seg = img[row + dy, col - u:col + u + 1].astype(np.int64)
        m10 += int(np.dot(np.arange(-u, u + 1), seg))
        m01 += dy * int(seg.sum())
    return np.float32(LIBM.atan2f(float(np.float32(m01)), float(np.float32(m10))))


def descriptor_model(blurred, row, col, angle, pattern):
    s = np.float32(LIBM.sinf(float(angle)))
    c = np.float32(LIBM.cosf(float(angle)))
    x = pattern[:, [0, 2]].astype(np.float32)
    y = pattern[:, [1, 3]].astype(np.float32)
    xr = np.rint((x * c).astype(np.float32) - (y * s).astype(np.float32)).astype(int)
    yr = np.rint((x * s).astype(np.float32) + (y * c).astype(np.float32)).astype(int)
    a = blurred[row + yr[:, 0], col + xr[:, 0]]
    b = blurred[row + yr[:, 1], col + xr[:, 1]]
    return np.packbits(a < b, bitorder="little")


def test_orb_level0_orientations_and_descriptors_equal_the_model():
    img = texture(360, 480, seed=10)
    r = ft.orb_detect_and_compute(img)
    level0 = np.flatnonzero(r.octaves == 0)
    assert len(level0) > 50
    blurred = blur_model(img)
    pattern = _pattern()
    for i in level0:
        x, y = r.keypoints_xy[i]
        assert x == int(x) and y == int(y)
        row, col = int(y), int(x)
        assert r.orientations[i] == orientation_model(img, row, col)
        np.testing.assert_array_equal(r.descriptors[i], descriptor_model(blurred, row, col, r.orientations[i],
                                                                         pattern))


def test_orb_scalar_orientation_switch_changes_nothing(env):
    img = texture(300, 400, seed=18)
    vector = ft.orb_detect_and_compute(img)
    env["MIVRA_ORB_ORI_NEON"] = "0"
    scalar = ft.orb_detect_and_compute(img)
    for name in ("keypoints_xy", "orientations", "descriptors", "octaves"):
        np.testing.assert_array_equal(getattr(vector, name), getattr(scalar, name))


def test_orb_descriptors_near_cv2_at_the_same_keypoints():
    img = texture(480, 640, seed=11)
    r = ft.orb_detect_and_compute(img)
    level0 = np.flatnonzero(r.octaves == 0)
    kps = [cv2.KeyPoint(float(r.keypoints_xy[i, 0]), float(r.keypoints_xy[i, 1]), 31,
                        float(np.degrees(r.orientations[i])) % 360, 0, 0, int(i)) for i in level0]
    kept, desc = cv2.ORB_create().compute(img, kps)
    ids = [k.class_id for k in kept]
    bits = np.unpackbits(desc ^ r.descriptors[ids], axis=1).sum(axis=1)
    assert len(ids) > 50 and bits.mean() < 3


def test_orb_result_layout():
    img = texture(480, 640, seed=12)
    r = ft.orb_detect_and_compute(img, 500, 8, 1.2)
    n = r.n
    assert len(r) == n and repr(r) == f"OrbFeatures(n={n})" and n > 400
    assert r.keypoints_xy.shape == (n, 2) and r.keypoints_xy.dtype == np.float32
    assert r.orientations.shape == (n,) and r.orientations.dtype == np.float32
    assert r.descriptors.shape == (n, 32) and r.descriptors.dtype == np.uint8
    assert r.octaves.shape == (n,) and r.octaves.dtype == np.uint8
    assert r.keypoints_xy is r.keypoints_xy and r.descriptors is r.descriptors
    assert np.all(np.diff(r.octaves.astype(int)) >= 0) and r.octaves.max() > 0
    assert np.all(np.abs(r.orientations) <= np.float32(np.pi))
    for level in np.unique(r.octaves):
        s = np.float32(1)
        for _ in range(level):
            s = np.float32(s * np.float32(1.2))
        pts = r.keypoints_xy[r.octaves == level]
        # (column, row) of the level times 1.2^level: dividing gives back integers.
        np.testing.assert_allclose(pts / s, np.rint(pts / s), atol=1e-3)
    with pytest.raises(TypeError):
        ft.OrbFeatures()
    with pytest.raises(AttributeError):
        r.n = 3


def test_orb_rgb_input_is_converted():
    rgb = np.dstack([texture(200, 240, seed=s) for s in (13, 14, 15)])
    a = ft.orb_detect_and_compute(rgb)
    b = ft.orb_detect_and_compute(gray_model(rgb))
    for name in ("keypoints_xy", "orientations", "descriptors", "octaves"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))


def test_orb_without_corners():
    r = ft.orb_detect_and_compute(np.full((200, 300), 77, np.uint8))
    assert r.n == 0 and len(r) == 0 and repr(r) == "OrbFeatures(n=0)"
    assert r.keypoints_xy.shape == (0, 2) and r.orientations.shape == (0,)
    assert r.descriptors.shape == (0, 32) and r.octaves.shape == (0,)


def test_orb_level_settings():
    img = texture(200, 260, seed=16)
    one = ft.orb_detect_and_compute(img, 100, 1)
    assert one.n > 0 and np.all(one.octaves == 0)
    assert ft.orb_detect_and_compute(img, 500, 8, 1.0).n == 0  # level 0 has budget 0
    # Only the levels that can be built are set up, however many are asked for.
    many = ft.orb_detect_and_compute(img, 100, 2 ** 64 - 1, 1.5)
    assert many.n > 0 and many.octaves.max() < 20
    with pytest.raises(Exception, match=r"^Invalid image size \(1, 100\) mismatch \(2, 2\)$") as info:
        ft.orb_detect_and_compute(np.zeros((100, 1), np.uint8))
    assert type(info.value) is Exception


def test_orb_unusable_settings():
    # Raised before the image is looked at.
    with pytest.raises(ValueError, match="^n_scales must be at least 1$"):
        ft.orb_detect_and_compute([1, 2], n_scales=0)


_GROWING_SCRIPT = """
import zorvane.features as ft
from test_features import texture
print(ft.orb_detect_and_compute(texture(120, 160, seed=21, sigma=0.7), 500, 3, 0.5).n)
"""


def test_orb_downscale_below_one_grows_the_levels():
    # downscale 0.5, 3 levels: 160 x 120, then twice and four times that size.
    env = dict(os.environ, MIVRA_ORB_TRACE="1")
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    p = subprocess.run([sys.executable, "-c", _GROWING_SCRIPT], env=env, capture_output=True, text=True, check=True)
    sizes = re.findall(r"^  oct\[ *(\d+)x *(\d+)\]", p.stderr, re.M)
    assert sorted(sizes, key=lambda wh: int(wh[0])) == [("160", "120"), ("320", "240"), ("640", "480")]
    assert sorted(re.findall(r"^  pyramid\[(\d)\]", p.stderr, re.M)) == ["0", "1", "2"]

    img = texture(120, 160, seed=21, sigma=0.7)
    r = ft.orb_detect_and_compute(img, 500, 3, 0.5)
    assert r.n == int(p.stdout)
    # Level 0 is the input with a budget of 71 of the 500.
    level0 = ft.orb_detect_and_compute(img, 71, 1)
    k = level0.n
    assert k > 0 and np.all(r.octaves[:k] == 0) and set(r.octaves[k:]) == {1, 2}
    for name in ("keypoints_xy", "orientations", "descriptors"):
        np.testing.assert_array_equal(getattr(r, name)[:k], getattr(level0, name))
    for level, s in ((1, 0.5), (2, 0.25)):
        xy = r.keypoints_xy[r.octaves == level]
        np.testing.assert_array_equal(xy / s, np.rint(xy / s))  # (column, row) * 0.5^level
        assert np.all(xy <= np.array([160, 120]) - 20 * s)


def _budget0(n, levels, downscale):
    """The first level's budget of the split, in single precision."""
    f32 = np.float32
    with np.errstate(all="ignore"):
        f = f32(1) / f32(downscale)
    p, base, e = f32(1), f, levels
    while True:
        if e & 1:
            p = f32(p * base)
        e >>= 1
        if e == 0:
            break
        base = f32(base * base)
    with np.errstate(all="ignore"):
        a = f32(f32(f32(1) - f) * f32(n)) / f32(f32(1) - p)
    return 0 if np.isnan(a) else max(int(np.sign(a) * np.floor(abs(a) + f32(0.5))), 0)


@pytest.mark.parametrize("n_scales, downscale", [
    (3, float("inf")), (8, float("inf")), (1, float("nan")), (3, float("nan")), (3, -0.0), (8, -1.2), (2, -2.0),
])
def test_orb_downscale_without_further_levels(n_scales, downscale):
    # Level 1 would have a size of 0, not a number or a negative size, so only
    # level 0 is built; its budget comes from the split (500 for infinity, 0
    # when the split is not a number, more than 500 for some negative values).
    img = texture(150, 200, seed=22)
    budget = 500 if n_scales == 1 else _budget0(500, n_scales, downscale)
    r = ft.orb_detect_and_compute(img, 500, n_scales, downscale)
    assert np.all(r.octaves == 0)
    if budget == 0:
        assert r.n == 0
        return
    want = ft.orb_detect_and_compute(img, budget, 1)
    assert want.n > 0
    for name in ("keypoints_xy", "orientations", "descriptors"):
        np.testing.assert_array_equal(getattr(r, name), getattr(want, name))


@pytest.mark.parametrize("shape, n_scales, downscale, dims", [
    ((30, 40), 3, 0.0, [2 ** 64 - 1, 2 ** 64 - 1, 1]),
    ((30, 40), 100, 0.5, [30 << 27, 40 << 27, 1]),  # the first level above 2^63 - 1 bytes
])
def test_orb_levels_no_array_can_hold(shape, n_scales, downscale, dims):
    with pytest.raises(OverflowError, match="^" + re.escape(f"array dimensions {dims} are too large") + "$"):
        ft.orb_detect_and_compute(texture(*shape, seed=23), 10, n_scales, downscale)


_TRACE_SCRIPT = """
import numpy as np, zorvane.features as ft
img = np.random.default_rng(0).integers(0, 256, (120, 160), dtype=np.uint8)
print(ft.orb_detect_and_compute(img, 200, 3).n)
"""


@pytest.mark.parametrize("value, on", [(None, False), ("", True), ("1", True)])
def test_orb_trace_lines(value, on):
    env = dict(os.environ)
    env.pop("MIVRA_ORB_TRACE", None)
    if value is not None:
        env["MIVRA_ORB_TRACE"] = value
    p = subprocess.run([sys.executable, "-c", _TRACE_SCRIPT], env=env, capture_output=True, text=True, check=True)
    n = int(p.stdout)
    lines = p.stderr.splitlines()
    if not on:
        assert lines == []
        return
    assert re.fullmatch(rf"orb_trace: build_detect_extract=\d+\.\d\dms kps={n}", lines[-1])
    assert sum(line.startswith("orb_trace") for line in lines) == 1
    assert any(re.fullmatch(r"  oct\[ 160x 120\] fast=\d+\.\d\d nms=\d+\.\d\d kp_raw=\d+ kp_filt=\d+", x)
               for x in lines)
    assert any(re.fullmatch(r"  pyramid\[0\] octree=\d+\.\d\d ori_post=\d+\.\d\d survivors=\d+", x) for x in lines)


_THREADS_SCRIPT = """
import hashlib, os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np, zorvane.features as ft
from test_features import texture, digest
print(digest())
"""


def digest():
    img = texture(1080, 1200, seed=17)
    r = ft.orb_detect_and_compute(img, 1000, 6)
    xy, resp = ft.fast_detect(img, 12)
    d = np.random.default_rng(1).integers(0, 256, (3000, 32), dtype=np.uint8)
    m = ft.match_descriptors(d[:1500], d[1500:], cross_check=True)
    h = hashlib.sha256()
    for a in (r.keypoints_xy, r.orientations, r.descriptors, r.octaves, xy, resp, m):
        h.update(a.tobytes())
    return h.hexdigest()


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_results():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    one = subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], env=env, capture_output=True, text=True,
                         check=True)
    assert one.stdout.strip() == digest()


# ---- Matcher -----------------------------------------------------------------------------

def clustered_descriptors(n, seed):
    """Descriptors near a few prototypes, so equal distances are common."""
    rng = np.random.default_rng(seed)
    protos = rng.integers(0, 256, (6, 32), dtype=np.uint8)
    d = protos[rng.integers(0, 6, n)]
    flips = rng.integers(0, 256, (n, 32), dtype=np.uint8) & rng.integers(0, 256, (n, 32), dtype=np.uint8)
    flips &= rng.integers(0, 256, (n, 32), dtype=np.uint8)
    return np.ascontiguousarray(d ^ flips)


@pytest.mark.parametrize("cross_check", [False, True])
def test_match_equals_bfmatcher(cross_check):
    for q, t in [(clustered_descriptors(400, 1), clustered_descriptors(300, 2)),
                 (np.random.default_rng(3).integers(0, 256, (500, 32), dtype=np.uint8),
                  np.random.default_rng(4).integers(0, 256, (700, 32), dtype=np.uint8))]:
        ours = ft.match_descriptors(q, t, cross_check=cross_check)
        assert ours.dtype == np.int64 and ours.shape[1] == 2
        bf = cv2.BFMatcher(cv2.NORM_HAMMING, crossCheck=cross_check).match(q, t)
        want = sorted((m.queryIdx, m.trainIdx) for m in bf)
        assert [tuple(p) for p in ours] == want


@pytest.mark.parametrize("ratio", [0.0, 0.6, 0.8, 0.95, 1.0, 1.5])
def test_match_ratio_equals_knn(ratio):
    q, t = clustered_descriptors(400, 5), clustered_descriptors(350, 6)
    ours = ft.match_descriptors(q, t, max_ratio=ratio)
    want = []
    for pair in cv2.BFMatcher(cv2.NORM_HAMMING).knnMatch(q, t, k=2):
        best, second = pair
        s = np.float32(second.distance) if second.distance > 0 else np.float32(1.1920929e-7)
        if ratio >= 1.0 or np.float32(best.distance) / s < np.float32(ratio):
            want.append((best.queryIdx, best.trainIdx))
    assert [tuple(p) for p in ours] == want
    if ratio >= 1.0:
        np.testing.assert_array_equal(ours, ft.match_descriptors(q, t))


def test_match_filters_compose():
    q, t = clustered_descriptors(300, 7), clustered_descriptors(300, 8)
    full = ft.match_descriptors(q, t)
    dist = np.unpackbits(q[full[:, 0]] ^ t[full[:, 1]], axis=1).sum(axis=1)
    capped = ft.match_descriptors(q, t, max_distance=40)
    np.testing.assert_array_equal(capped, full[dist <= 40])
    both = ft.match_descriptors(q, t, 40, True, 0.9)
    cross = {tuple(p) for p in ft.match_descriptors(q, t, cross_check=True)}
    ratio = {tuple(p) for p in ft.match_descriptors(q, t, max_ratio=0.9)}
    assert {tuple(p) for p in both} == {tuple(p) for p in capped} & cross & ratio
    exact = ft.match_descriptors(q, q[::-1].copy(), max_distance=0)
    assert len(exact) == len(q)


def test_match_empty_inputs():
    d = np.zeros((5, 32), np.uint8)
    for a, b in [(d, np.zeros((0, 32), np.uint8)), (np.zeros((0, 32), np.uint8), d)]:
        out = ft.match_descriptors(a, b, 10, True, 0.5)
        assert out.shape == (0, 2) and out.dtype == np.int64


# ---- Texts, signatures and check order -----------------------------------------------------

def test_signatures():
    assert str(inspect.signature(ft.fast_detect)) == "(image, threshold=20.0, arc_length=9, border=3)"
    assert str(inspect.signature(ft.orb_detect_and_compute)) == "(image, n_keypoints=500, n_scales=8, downscale=1.2)"
    assert str(inspect.signature(ft.match_descriptors)) == \
        "(descriptors1, descriptors2, max_distance=None, cross_check=False, max_ratio=None)"
    assert ft.__all__ == ["OrbFeatures", "orb_detect_and_compute", "fast_detect", "match_descriptors"]


GRAY_TYPE = "expected HxW uint8 (gray) or HxWx3 uint8 (RGB) numpy array"


@pytest.mark.parametrize("image, exc, text", [
    (np.zeros((4, 5, 4), np.uint8), ValueError, "expected HxWx3 RGB u8 or HxW gray u8, got 4x5x4"),
    (np.zeros((4, 5, 1), np.uint8), ValueError, "expected HxWx3 RGB u8 or HxW gray u8, got 4x5x1"),
    (np.zeros((5, 4), np.uint8).T, ValueError, "gray array is not C-contiguous"),
    (np.zeros((4, 10, 3), np.uint8)[:, ::2], ValueError, "rgb array is not C-contiguous"),
    (np.zeros((4, 10, 4), np.uint8)[:, ::2], ValueError, "rgb array is not C-contiguous"),
    (np.zeros((4, 5), np.float32), TypeError, GRAY_TYPE),
    (np.zeros((4, 5, 3, 1), np.uint8), TypeError, GRAY_TYPE),
    (np.zeros(5, np.uint8), TypeError, GRAY_TYPE),
    ([[1, 2], [3, 4]], TypeError, GRAY_TYPE),
])
@pytest.mark.parametrize("fn", [ft.fast_detect, ft.orb_detect_and_compute])
def test_image_errors(fn, image, exc, text):
    with pytest.raises(exc, match="^" + re.escape(text) + "$"):
        fn(image)


def test_image_object_is_refused():
    img = zorvane.image.Image(np.zeros((8, 8, 3), np.uint8))
    for fn in (ft.fast_detect, ft.orb_detect_and_compute):
        with pytest.raises(TypeError, match="^" + re.escape(GRAY_TYPE) + "$"):
            fn(img)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: ft.fast_detect([1], threshold="x"), TypeError, "argument 'threshold'"),
    (lambda: ft.fast_detect([1], arc_length=-1), OverflowError, ""),
    (lambda: ft.fast_detect([1], border=1.5), TypeError, "argument 'border'"),
    (lambda: ft.orb_detect_and_compute([1], n_keypoints=-1), OverflowError, ""),
    (lambda: ft.orb_detect_and_compute([1], downscale="x"), TypeError, "argument 'downscale'"),
    (lambda: ft.match_descriptors([1], np.zeros((1, 32), np.uint8)), TypeError, "argument 'descriptors1'"),
    (lambda: ft.match_descriptors(np.zeros((1, 32), np.uint8), np.zeros((1, 32), np.int8)), TypeError,
     "argument 'descriptors2'"),
    (lambda: ft.match_descriptors(np.zeros((2, 64), np.uint8)[:, ::2], np.zeros((1, 16), np.uint8), max_ratio="x"),
     TypeError, "argument 'max_ratio'"),
    (lambda: ft.match_descriptors(np.zeros((2, 64), np.uint8)[:, ::2], np.zeros((1, 16), np.uint8), cross_check=1),
     TypeError, "argument 'cross_check'"),
    (lambda: ft.match_descriptors(np.zeros((1, 32), np.uint8), np.zeros((1, 32), np.uint8), max_distance=-1),
     OverflowError, ""),
    (lambda: ft.match_descriptors(np.zeros((1, 32), np.uint8), np.zeros((1, 32), np.uint8), max_distance=2 ** 32),
     OverflowError, ""),
    (lambda: ft.match_descriptors(np.zeros((2, 64), np.uint8)[:, ::2], np.zeros((1, 16), np.uint8)), ValueError,
     "descriptor arrays must be C-contiguous"),
    (lambda: ft.match_descriptors(np.zeros((3, 32), np.uint8), np.zeros((0, 16), np.uint8)), ValueError,
     "expected (N, 32) uint8 descriptors, got (3, 32) and (0, 16)"),
    (lambda: ft.match_descriptors(np.zeros((3, 16), np.uint8), np.zeros((2, 32), np.uint8)), ValueError,
     "expected (N, 32) uint8 descriptors, got (3, 16) and (2, 32)"),
])
def test_argument_errors_and_their_order(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if exc is ValueError:
        assert str(info.value) == text
    else:
        assert str(info.value).startswith(text)
