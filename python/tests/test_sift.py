"""zorvane.imgproc.Sift and SiftKeypoint: keypoints and descriptors against
cv2.SIFT_create, matching against BFMatcher(NORM_L2).knnMatch, thread-count
independence, the constructor's validation, the argument checks and their
texts, the reprs, the thread binding and the borrow rule."""
import inspect
import os
import subprocess
import sys
import threading

import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image


def scene(h, w, seed=0):
    """Natural-looking gray content: smooth layers of several scales plus discs."""
    rng = np.random.default_rng(seed)
    img = np.zeros((h, w), np.float32)
    for s in (32, 8, 3):
        small = rng.random((h // s + 2, w // s + 2)).astype(np.float32)
        img += cv2.resize(small, (w + 2 * s, h + 2 * s), interpolation=cv2.INTER_LINEAR)[s:s + h, s:s + w] * s
    for _ in range(h * w // 5000):
        c = (int(rng.integers(0, w)), int(rng.integers(0, h)))
        cv2.circle(img, c, int(rng.integers(3, 30)), float(rng.random() * 40), -1)
    img = (img - img.min()) / (img.max() - img.min()) * 255
    return np.clip(img, 0, 255).astype(np.uint8)


def f32(u8):
    return u8.astype(np.float32)[..., None]


# ---- results against OpenCV -------------------------------------------------

@pytest.mark.parametrize("shape, seed, n_features, sigma", [
    ((240, 320), 1, 0, 1.6), ((301, 257), 2, 0, 1.6), ((480, 640), 3, 150, 1.6),
    # Gaussian kernels far wider than a band of rows.
    ((240, 320), 4, 0, 8.0),
])
def test_keypoints_and_descriptors_match_opencv(shape, seed, n_features, sigma):
    u8 = scene(*shape, seed)
    kps, desc = ip.Sift(n_features, sigma=sigma).detect_and_compute(f32(u8))
    ckps, cdesc = cv2.SIFT_create(n_features, 3, 0.04, 10, sigma).detectAndCompute(u8, None)
    assert len(kps) > 20 and desc.shape == (len(kps), 128) and desc.dtype == np.float32
    cxy = np.array([k.pt for k in ckps])
    matched, dists = 0, []
    for i, k in enumerate(kps):
        near = np.flatnonzero(np.hypot(cxy[:, 0] - k.x, cxy[:, 1] - k.y) < 0.5)
        for j in near:
            c = ckps[j]
            dang = abs(c.angle - k.angle) % 360
            if (abs(c.size - k.size) <= 0.01 * c.size and min(dang, 360 - dang) < 1
                    and c.octave == k.packed_octave):
                matched += 1
                dists.append(np.linalg.norm(cdesc[j] - desc[i]))
                break
    assert matched >= 0.9 * len(kps)
    # Descriptors are whole numbers 0..255 with a norm of about 512; the
    # constants, sample windows and rounding are OpenCV's, so nearly all are
    # equal outright.
    assert np.median(dists) < 5
    assert np.mean(np.array(dists) == 0) >= 0.8
    assert np.all((desc >= 0) & (desc <= 255) & (desc == np.round(desc)))


def test_keypoint_fields_decode_the_packed_octave():
    kps, _ = ip.Sift().detect_and_compute(f32(scene(200, 260, 4)))
    assert any(k.octave == -1 and k.packed_octave & 0xFF == 255 for k in kps)
    for k in kps:
        p = k.packed_octave
        assert k.octave == np.int8(np.uint8(p & 0xFF))
        assert k.layer == (p >> 8) & 0xFF and 1 <= k.layer <= 3
        assert k.xi == pytest.approx(np.float32(((p >> 16) & 0xFF) / 255.0) - 0.5, abs=1e-6)
    xy = [(k.x, k.y) for k in kps]
    assert xy == sorted(xy)
    kps0, _ = ip.Sift(upsample=False).detect_and_compute(f32(scene(200, 260, 4)))
    assert kps0 and min(k.octave for k in kps0) >= 0


def test_image_input_and_zero_copy_descriptors():
    u8 = scene(160, 200, 5)
    sift = ip.Sift()
    kps_a, desc_a = sift.detect_and_compute(f32(u8))
    kps_b, desc_b = sift.detect_and_compute(Image(f32(u8)))
    assert [repr(k) for k in kps_a] == [repr(k) for k in kps_b]
    np.testing.assert_array_equal(desc_a, desc_b)
    assert not desc_a.flags.owndata and desc_a.base is not None and desc_a.flags.c_contiguous
    del sift, kps_a
    assert desc_a.sum() > 0  # the array keeps its values alive on its own


def test_small_and_empty_images():
    sift = ip.Sift()
    kps, desc = sift.detect_and_compute(np.full((7, 7, 1), 10, np.float32))
    assert kps == [] and desc.shape == (0, 128) and desc.dtype == np.float32
    kps, desc = ip.Sift(upsample=False).detect_and_compute(np.zeros((15, 40, 1), np.float32))
    assert kps == [] and desc.shape == (0, 128)
    with pytest.raises(ValueError, match=r"^invalid SIFT configuration: image dimensions must be non-zero$"):
        sift.detect_and_compute(np.zeros((0, 0, 1), np.float32))


def test_workspace_is_rebuilt_for_an_image_needing_more_octaves():
    strip, square = f32(scene(40, 640, 6)), f32(scene(160, 160, 7))
    sift = ip.Sift()
    sift.detect_and_compute(strip)
    kps, desc = sift.detect_and_compute(square)
    kps2, desc2 = ip.Sift().detect_and_compute(square)
    assert [repr(k) for k in kps] == [repr(k) for k in kps2]
    np.testing.assert_array_equal(desc, desc2)


_THREADS_SCRIPT = """
import hashlib, os, sys
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import zorvane.imgproc as ip
img = np.load(sys.argv[1])
kps, desc = ip.Sift(fast_descriptor=FAST).detect_and_compute(img)
print(hashlib.sha256(repr([(k.x, k.y, k.size, k.angle, k.response, k.packed_octave) for k in kps]).encode()
                     + desc.tobytes()).hexdigest())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
@pytest.mark.parametrize("fast", [False, True])
def test_one_thread_gives_the_same_result(tmp_path, fast):
    import hashlib

    img = f32(scene(360, 480, 8))
    path = tmp_path / "img.npy"
    np.save(path, img)
    kps, desc = ip.Sift(fast_descriptor=fast).detect_and_compute(img)
    many = hashlib.sha256(repr([(k.x, k.y, k.size, k.angle, k.response, k.packed_octave) for k in kps]).encode()
                          + desc.tobytes()).hexdigest()
    script = _THREADS_SCRIPT.replace("FAST", repr(fast))
    one = subprocess.run([sys.executable, "-c", script, str(path)], check=True, capture_output=True, text=True,
                         env=os.environ)
    assert one.stdout.split() == [many]


# ---- matching ---------------------------------------------------------------

def test_match_self_gives_identity_pairs():
    _, desc = ip.Sift().detect_and_compute(f32(scene(240, 320, 9)))
    desc = np.unique(desc, axis=0)
    m = ip.Sift().match(desc, desc)
    assert m.dtype == np.int32 and m.shape == (len(desc), 2)
    np.testing.assert_array_equal(m, np.repeat(np.arange(len(desc), dtype=np.int32)[:, None], 2, axis=1))


@pytest.mark.parametrize("ratio, cross_check", [(0.8, True), (0.8, False), (0.6, True), (1.0, True), (1.0, False)])
def test_match_against_bfmatcher(ratio, cross_check):
    rng = np.random.default_rng(10)
    a = rng.integers(0, 256, (300, 128)).astype(np.float32)
    b = rng.integers(0, 256, (250, 128)).astype(np.float32)
    b[:120] = np.clip(a[:240:2] + rng.normal(0, 25, (120, 128)), 0, 255).astype(np.float32)
    bf = cv2.BFMatcher(cv2.NORM_L2)
    fwd = bf.knnMatch(a, b, k=2)
    back = {m[0].queryIdx: m[0].trainIdx for m in bf.knnMatch(b, a, k=2)}
    want = []
    for m in fwd:
        best, second = m
        if ratio < 1 and not best.distance ** 2 < ratio ** 2 * second.distance ** 2:
            continue
        if cross_check and back[best.trainIdx] != best.queryIdx:
            continue
        want.append((best.queryIdx, best.trainIdx))
    got = ip.Sift().match(a, b, ratio=ratio, cross_check=cross_check)
    assert [tuple(p) for p in got.tolist()] == want
    assert len(want) > 50


def test_match_edge_cases():
    sift = ip.Sift()
    d = np.random.default_rng(11).random((5, 128), dtype=np.float32)
    for a, b in [(d, d[:0]), (d[:0], d), (np.zeros((0, 128), np.float32),) * 2]:
        m = sift.match(a, b)
        assert m.shape == (0, 2) and m.dtype == np.int32
    one = sift.match(d, d[2:3], 0.1, False)
    np.testing.assert_array_equal(one, [[i, 0] for i in range(5)])
    q = d.copy()
    q[1, 5] = np.nan
    assert 1 not in sift.match(q, d, 1.0, False)[:, 0]


# ---- construction, reprs, errors ---------------------------------------------

def test_signatures_and_reprs():
    assert str(inspect.signature(ip.Sift)) == (
        "(n_features=0, n_octave_layers=3, contrast_threshold=0.04, edge_threshold=10.0, sigma=1.6, "
        "max_keypoints=8192, upsample=True, max_octaves=0, fast_descriptor=False)")
    assert ip.Sift.detect_and_compute.__text_signature__ == "($self, image)"
    assert ip.Sift.match.__text_signature__ == "($self, descriptors_a, descriptors_b, ratio=0.8, cross_check=True)"
    assert repr(ip.Sift()) == (
        "Sift(n_features=0, n_octave_layers=3, contrast_threshold=0.04, edge_threshold=10, sigma=1.6, "
        "max_keypoints=8192, upsample=True, max_octaves=0, fast_descriptor=False)")
    assert repr(ip.Sift(500, 4, 0.03, 12.5, 2, 10, False, 5, True)) == (
        "Sift(n_features=500, n_octave_layers=4, contrast_threshold=0.03, edge_threshold=12.5, sigma=2, "
        "max_keypoints=10, upsample=False, max_octaves=5, fast_descriptor=True)")
    kps, _ = ip.Sift().detect_and_compute(f32(scene(120, 160, 12)))
    k = kps[0]
    assert repr(k) == (f"SiftKeypoint(x={k.x:.3f}, y={k.y:.3f}, size={k.size:.3f}, angle={k.angle:.2f}, "
                       f"response={k.response:.6f}, octave={k.octave}, layer={k.layer}, xi={k.xi:.4f})")
    assert ip.Sift.__module__ == "zorvane.imgproc" and ip.SiftKeypoint.__module__ == "zorvane.imgproc"
    with pytest.raises(TypeError):
        ip.SiftKeypoint()
    with pytest.raises(AttributeError):
        k.x = 1.0


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"max_keypoints": 0}, ValueError, "Sift: max_keypoints must be non-zero"),
    ({"n_octave_layers": 0}, ValueError, "invalid SIFT configuration: n_octave_layers must be non-zero"),
    ({"sigma": 0.0}, ValueError, "invalid SIFT configuration: sigma must be finite and positive, got 0"),
    ({"sigma": -0.0}, ValueError, "invalid SIFT configuration: sigma must be finite and positive, got -0"),
    ({"sigma": float("nan")}, ValueError, "invalid SIFT configuration: sigma must be finite and positive, got NaN"),
    ({"edge_threshold": float("inf")}, ValueError,
     "invalid SIFT configuration: contrast and edge thresholds must be finite"),
    ({"sigma": 1e9}, ValueError,
     "invalid SIFT configuration: sigma 1000000000 needs Gaussian kernels wider than 65535 taps"),
    ({"n_features": -1}, OverflowError, None),
    ({"max_octaves": 2 ** 64}, OverflowError, None),
    ({"n_octave_layers": "3"}, TypeError, "argument 'n_octave_layers': 'str' object cannot be interpreted as an integer"),
    ({"upsample": 1}, TypeError, None),
    ({"sigma": "x"}, TypeError, None),
])
def test_constructor_validation(kwargs, exc, text):
    with pytest.raises(exc) as info:
        ip.Sift(**kwargs)
    if text is not None:
        assert str(info.value) == text


def test_constructor_accepts_float_convertibles_and_subnormal_sigma():
    import fractions

    s = ip.Sift(contrast_threshold=fractions.Fraction(1, 25), sigma=5e-324, edge_threshold=-3)
    assert "contrast_threshold=0.04" in repr(s) and "edge_threshold=-3" in repr(s)


def test_huge_layer_count_is_a_memory_error_not_a_crash():
    sift = ip.Sift(n_octave_layers=2 ** 62)
    with pytest.raises(MemoryError):
        sift.detect_and_compute(np.zeros((32, 32, 1), np.float32))


@pytest.mark.parametrize("image, exc, text", [
    (np.zeros((48, 64), np.float32), ValueError,
     "Sift.detect_and_compute: expected a single-channel image of shape (H, W, 1), got [48, 64]"),
    (np.zeros((48, 64, 3), np.float32), ValueError,
     "Sift.detect_and_compute: expected a single-channel image of shape (H, W, 1), got [48, 64, 3]"),
    (np.zeros((48, 64, 1), np.uint8), ValueError,
     "Sift.detect_and_compute: expected a device Image, a host Image, or a single-channel float32 array of "
     "shape (H, W, 1)"),
    ([[1.0]], ValueError,
     "Sift.detect_and_compute: expected a device Image, a host Image, or a single-channel float32 array of "
     "shape (H, W, 1)"),
    (np.asfortranarray(np.zeros((48, 64, 1), np.float32)), ValueError,
     "Sift.detect_and_compute: expected a C-contiguous array; call np.ascontiguousarray(a) first"),
    (np.zeros((48, 64, 2), np.float32)[..., :1], ValueError,
     "Sift.detect_and_compute: expected a C-contiguous array; call np.ascontiguousarray(a) first"),
    (Image(np.zeros((48, 64, 1), np.uint8)), TypeError, None),
])
def test_detect_argument_errors(image, exc, text):
    with pytest.raises(exc) as info:
        ip.Sift().detect_and_compute(image)
    if text is not None:
        assert str(info.value) == text


def test_detect_calls_numpy_of_any_object():
    class Broken:
        def numpy(self):
            raise RuntimeError("not on the host")

    class Wrapper:
        def __init__(self, a):
            self.a = a

        def numpy(self):
            return self.a

    with pytest.raises(ValueError, match="expected a device Image"):
        ip.Sift().detect_and_compute(Broken())
    img = f32(scene(100, 120, 13))
    kps, _ = ip.Sift().detect_and_compute(Wrapper(img))
    assert len(kps) > 0


def test_match_argument_errors():
    sift = ip.Sift()
    good = np.zeros((4, 128), np.float32)
    cases = [
        ((np.zeros((4, 64), np.float32), good), "Sift.match: descriptors_a has 64 columns, expected 128"),
        ((good, np.zeros((4, 64), np.float32)), "Sift.match: descriptors_b has 64 columns, expected 128"),
        ((good.astype(np.float64), good),
         "Sift.match: descriptors_a must be a float32 array of shape (N, 128), or a device Tensor from a device detect"),
        ((good, good[None]),
         "Sift.match: descriptors_b must be a float32 array of shape (N, 128), or a device Tensor from a device detect"),
        ((np.asfortranarray(np.ones((4, 128), np.float32)), good),
         "Sift.match: descriptors must be C-contiguous; call np.ascontiguousarray(d) first"),
    ]
    for args, text in cases:
        with pytest.raises(ValueError) as info:
            sift.match(*args)
        assert str(info.value) == text
    with pytest.raises(TypeError):
        sift.match(good, good, cross_check=1)
    with pytest.raises(TypeError):
        sift.match(good, good, ratio="x")


def test_object_is_bound_to_its_thread():
    sift = ip.Sift()
    errors = []

    def other():
        for call in (lambda: sift.detect_and_compute(np.zeros((32, 32, 1), np.float32)),
                     lambda: sift.match(np.zeros((1, 128), np.float32), np.zeros((1, 128), np.float32)),
                     lambda: repr(sift)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors == ["zorvane.imgproc.Sift can only be used from the thread that created it"] * 3
    repr(sift)  # still fine on its own thread


def test_reentrant_use_is_a_borrow_error():
    sift = ip.Sift()
    seen = []

    class Sneaky:
        def numpy(self):
            try:
                repr(sift)
            except RuntimeError as e:
                seen.append(str(e))
            try:
                sift.match(np.zeros((1, 128), np.float32), np.zeros((1, 128), np.float32))
            except RuntimeError as e:
                seen.append(str(e))
            return np.zeros((32, 32, 1), np.float32)

    sift.detect_and_compute(Sneaky())
    assert seen == ["Already borrowed", "Already borrowed"]
    sift.detect_and_compute(np.zeros((32, 32, 1), np.float32))  # released afterwards


_STAGES_SCRIPT = """
import os, sys
import numpy as np
import zorvane.imgproc as ip
img = np.zeros((40, 40, 1), np.float32)
img[10:30, 12:25] = 200
sift = ip.Sift()
sift.detect_and_compute(img)
if sys.argv[1] == "late":
    os.environ["MIVRA_SIFT_STAGES"] = "1"
sift.detect_and_compute(img)
try:
    sift.detect_and_compute(np.zeros((0, 3, 1), np.float32))
except ValueError:
    pass
"""


@pytest.mark.parametrize("value, when, lines", [
    (b"", "early", 2), (b"yes", "early", 2), (b"\xff", "early", 0), (None, "late", 0), (None, "early", 0),
])
def test_stage_timing_line(value, when, lines):
    import re

    env = {k: v for k, v in os.environb.items() if k != b"MIVRA_SIFT_STAGES"}
    if value is not None:
        env[b"MIVRA_SIFT_STAGES"] = value
    out = subprocess.run([sys.executable, "-c", _STAGES_SCRIPT, when], check=True, capture_output=True, env=env)
    err = out.stderr.decode().splitlines()
    pattern = r"^    stages: base=\d+\.\d blur=\d+\.\d detect=\d+\.\d orient=\d+\.\d desc=\d+\.\d \(ms\)$"
    assert len(err) == lines and all(re.match(pattern, line) for line in err)
