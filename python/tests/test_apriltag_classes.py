"""zorvane.apriltag and zorvane.apriltag.family: the Python classes, pose
estimation and the stand-alone module entries."""

import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import zorvane
from zorvane import apriltag as at
from zorvane.apriltag import family as fam
from zorvane.image import ImageSize

cv2 = pytest.importorskip("cv2")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

NAMES = ["tag16_h5", "tag36_h11", "tag36_h10", "tag25_h9", "tagcircle21_h7", "tagcircle49_h12", "tagcustom48_h12",
         "tagstandard41_h12", "tagstandard52_h13"]


def test_registration_order_and_shared_types():
    assert at.__all__ == ["DecodeTagsConfig", "FitQuadConfig", "AprilTagDecoder", "ApriltagDetection", "Quad",
                          "TagPose", "TagFamilyKind", "family"]
    assert fam.__all__ == ["TagFamily", "TagFamilyKind", "QuickDecode", "SharpeningBuffer"]
    assert at.TagFamilyKind is fam.TagFamilyKind


# ---- family classes -------------------------------------------------------------------


def test_tag_family_kind_names_and_limits():
    assert [k.name for k in fam.TagFamilyKind.all()] == NAMES
    with pytest.raises(Exception, match="^unsupported tag family kind$"):
        fam.TagFamilyKind("Tag36_h11")
    safe = {"tag16_h5": 2, "tag25_h9": 4, "tag36_h10": 4, "tag36_h11": 5, "tagcircle21_h7": 3,
            "tagcircle49_h12": 5, "tagcustom48_h12": 5, "tagstandard41_h12": 5, "tagstandard52_h13": 6}
    for name, limit in safe.items():
        assert fam.TagFamilyKind(name).max_safe_hamming == limit
    with pytest.raises(Exception) as e:
        fam.TagFamilyKind("tag16_h5").with_max_hamming(3)
    assert str(e.value) == "max_hamming 3 exceeds safe limit for this tag family (min_hamming=5, max safe value is 2)"
    with pytest.raises(Exception, match="^Allowed errors must be less than 4, got 4$"):
        fam.TagFamilyKind("tagstandard52_h13").with_max_hamming(4)
    tuned = fam.TagFamilyKind("tag36_h11").with_max_hamming(3)
    assert tuned.name == "tag36_h11" and tuned != fam.TagFamilyKind("tag36_h11")
    assert tuned == fam.TagFamilyKind("tag36_h11").with_max_hamming(3)
    assert (fam.TagFamilyKind("tag36_h11") == "tag36_h11") is False
    with pytest.raises(TypeError):
        fam.TagFamilyKind("tag36_h11") < fam.TagFamilyKind("tag16_h5")


def test_quick_decode_and_sharpening_buffer():
    q = fam.QuickDecode(16, [1, 2, 3])
    assert q.max_hamming == 2
    q.max_hamming = 3
    with pytest.raises(Exception, match="^Allowed errors must be less than 4, got 4$"):
        q.max_hamming = 4
    assert q.max_hamming == 3
    with pytest.raises(Exception, match="^Allowed errors must be less than 4, got 5$"):
        fam.QuickDecode(16, [1], 5)
    b = fam.SharpeningBuffer(9)
    assert b.reset() is None
    with pytest.raises(MemoryError):
        fam.SharpeningBuffer(2**62)


def custom_family(**override):
    args = dict(name="mini", width_at_border=4, reversed_border=False, total_width=6, nbits=4,
                bit_x=[0, 1, 2, 3], bit_y=[0, 1, 2, 3], code_data=[0b0011, 0b1100], min_hamming=0,
                quick_decode=fam.QuickDecode(4, [0b0011, 0b1100], 0), sharpening_buffer=fam.SharpeningBuffer(36))
    args.update(override)
    return fam.TagFamily(**args)


@pytest.mark.parametrize("call", [
    lambda: at.DecodeTagsConfig.add(3, at.TagFamilyKind("tag36_h11")),
    lambda: at.ApriltagDetection.estimate_pose(3, 500.0, 500.0, 32.0, 24.0, 0.1),
    lambda: at.AprilTagDecoder.decode(3, np.zeros((8, 8, 1), np.uint8)),
    lambda: at.AprilTagDecoder.clear(3),
    lambda: fam.TagFamily.into_tag_family_kind(3),
    lambda: fam.TagFamilyKind.with_max_hamming(3, 0),
    lambda: fam.SharpeningBuffer.reset(3),
])
def test_methods_refuse_a_foreign_self(call):
    with pytest.raises(TypeError, match="descriptor '.*' for '.*' objects doesn't apply to a 'int' object"):
        call()


def test_tag_family_fields_and_kind():
    f = custom_family()
    assert f.bit_x == [0, 1, 2, 3] and f.code_data == [3, 12]
    qd = f.quick_decode
    assert f.quick_decode is qd
    f.bit_x = [3, 2, 1, 0]
    assert f.bit_x == [3, 2, 1, 0]
    kind = f.into_tag_family_kind()
    assert kind.name == "mini" and kind.min_hamming == 0
    # A minimum distance of 0 tolerates no error at all.
    assert kind.max_safe_hamming == 0
    f.name = "changed"
    assert kind.name == "mini"
    with pytest.raises(TypeError, match="quick_decode"):
        custom_family(quick_decode=3)
    with pytest.raises(OverflowError):
        custom_family(bit_x=[0, 1, 2, 300])
    # Tables that do not fit together are refused, never decoded out of bounds.
    for bad in (dict(bit_x=[0, 1]), dict(bit_y=[0, 1, 2, 90]), dict(nbits=65), dict(width_at_border=0)):
        with pytest.raises(Exception):
            custom_family(**bad).into_tag_family_kind()


# ---- configuration and decoder ------------------------------------------------------


def test_config():
    with pytest.raises(Exception, match="^At least one tag family must be configured for decoding$"):
        at.DecodeTagsConfig([])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        at.DecodeTagsConfig("tag36_h11")
    c = at.DecodeTagsConfig.all()
    assert [k.name for k in c.tag_families] == NAMES
    fq = c.fit_quad_config
    fq.max_nmaxima = 3
    assert c.fit_quad_config.max_nmaxima == 10
    c.fit_quad_config = fq
    assert c.fit_quad_config.max_nmaxima == 3
    assert at.FitQuadConfig(0.9, 10.0, 10, 5) == at.FitQuadConfig(0.9, 10.0, 10, 5)
    assert (at.FitQuadConfig(0.9, 10.0, 10, 5) == 1) is False
    with pytest.raises(TypeError):
        at.FitQuadConfig(0.9, 10.0, 10, 5) < at.FitQuadConfig(0.9, 10.0, 10, 5)
    with pytest.raises(TypeError, match="argument 'value'"):
        c.min_tag_width = "x"
    with pytest.raises(TypeError, match="argument 'max_nmaxima'"):
        fq.max_nmaxima = "x"
    one = at.DecodeTagsConfig([fam.TagFamilyKind("tag36_h11")])
    one.downscale_factor = 0
    with pytest.raises(RuntimeError, match="^downscale_factor must be non-zero to add a family$"):
        one.add(fam.TagFamilyKind("tag16_h5"))
    assert [k.name for k in one.tag_families] == ["tag36_h11"]


def scene_with_tags(rng, ids, size=(480, 640)):
    import apriltag_lib as al

    f = al.Family("tag36_h11")
    img = cv2.GaussianBlur(rng.integers(70, 190, size, dtype=np.uint8), (0, 0), 2.5)
    corners = []
    for k, tag_id in enumerate(ids):
        c = np.array([120 + 200 * (k % 3), 120 + 220 * (k // 3)], float)
        quad = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]]) * 50 + c + rng.uniform(-6, 6, (4, 2))
        al.render(img, f, tag_id, quad, cell_px=10)
        corners.append(quad)
    return img, corners


def test_decode_matches_the_c_library():
    apriltag = pytest.importorskip("apriltag")
    try:
        import apriltag_lib as al

        al.lib()
    except OSError:
        pytest.skip("libmivra_bench.so is not built")
    rng = np.random.default_rng(3)
    ids = [7, 300, 42, 511, 9]
    img, _ = scene_with_tags(rng, ids)
    config = at.DecodeTagsConfig([fam.TagFamilyKind("tag36_h11")])
    dec = at.AprilTagDecoder(config, ImageSize(640, 480))
    config.add(fam.TagFamilyKind("tag16_h5"))  # the decoder keeps its own copy
    found = dec.decode(img[:, :, None])
    assert sorted(d.id for d in found) == sorted(ids)
    assert all(d.tag_family_kind.name == "tag36_h11" and d.hamming == 0 for d in found)
    ref = apriltag.apriltag("tag36h11", threads=4, maxhamming=2, decimate=2.0, blur=0.0, refine_edges=True).detect(img)
    centres = {r["id"]: r["center"] for r in ref}
    for d in found:
        assert np.allclose(d.center, centres[d.id], atol=0.5)
    dec.clear()
    assert sorted(d.id for d in dec.decode(img[:, :, None])) == sorted(ids)


def test_decode_errors():
    dec = at.AprilTagDecoder(at.DecodeTagsConfig([fam.TagFamilyKind("tag36_h11")]), ImageSize(64, 48))
    with pytest.raises(TypeError, match="argument 'src'"):
        dec.decode(np.zeros((48, 64), np.uint8))
    with pytest.raises(ValueError, match="^expected 1 channels, got 3$"):
        dec.decode(np.zeros((48, 64, 3), np.uint8))
    with pytest.raises(ValueError, match="C-contiguous"):
        dec.decode(np.zeros((48, 128, 1), np.uint8)[:, ::2])
    with pytest.raises(Exception):
        dec.decode(np.zeros((40, 64, 1), np.uint8))
    assert dec.decode(np.zeros((48, 64, 1), np.uint8)) == []
    with pytest.raises(TypeError, match="argument 'img_size'"):
        at.AprilTagDecoder(at.DecodeTagsConfig.all(), (64, 48))
    with pytest.raises(TypeError, match="argument 'config'"):
        at.AprilTagDecoder(None, ImageSize(64, 48))


# ---- results and pose -------------------------------------------------------------------


def project(rvec, t, obj, k):
    pts, _ = cv2.projectPoints(obj, rvec, t, k, None)
    return pts.reshape(-1, 2)


def test_estimate_pose_matches_ippe_square():
    k = np.array([[700.0, 0, 320], [0, 690, 240], [0, 0, 1]])
    size = 0.1
    h = size / 2
    obj = np.array([[h, -h, 0], [h, h, 0], [-h, h, 0], [-h, -h, 0]])
    rvec = np.array([0.3, -0.2, 0.1])
    t = np.array([0.1, -0.2, 1.5])
    img = project(rvec, t, obj, k)
    quad = at.Quad([tuple(map(float, p)) for p in img], False, [1.0, 0, 0, 0, 1, 0, 0, 0, 1])
    det = at.ApriltagDetection(fam.TagFamilyKind("tag36_h11"), 5, 0, 50.0, (320.0, 240.0), quad)
    best, second = det.estimate_pose(700.0, 690.0, 320.0, 240.0, size)
    r_true, _ = cv2.Rodrigues(rvec)
    # The corners went through f32: the pose is exact to about 1e-5.
    np.testing.assert_allclose(np.reshape(best.rotation, (3, 3)), r_true, atol=1e-4)
    np.testing.assert_allclose(best.translation, t, atol=1e-4)
    # IPPE_SQUARE wants the corners (-h, h), (h, h), (h, -h), (-h, -h).
    order = [2, 1, 0, 3]
    n, rvecs, tvecs, _ = cv2.solvePnPGeneric(obj[order], np.float32(quad.corners)[order], k, None,
                                             flags=cv2.SOLVEPNP_IPPE_SQUARE)
    r_ippe, _ = cv2.Rodrigues(rvecs[0])
    np.testing.assert_allclose(np.reshape(best.rotation, (3, 3)), r_ippe, atol=1e-5)
    np.testing.assert_allclose(best.translation, tvecs[0].ravel(), atol=1e-5)
    assert second is None or second.error >= best.error

    with pytest.raises(ValueError, match="^object points are degenerate"):
        det.estimate_pose(700.0, 690.0, 320.0, 240.0, 0.0)
    with pytest.raises(ValueError, match="^n_iters must be non-zero$"):
        det.estimate_pose(700.0, 690.0, 320.0, 240.0, size, n_iters=0)
    with pytest.raises(OverflowError):
        det.estimate_pose(700.0, 690.0, 320.0, 240.0, size, n_iters=-1)


def test_result_classes():
    q = at.Quad([(1.0, 2.0), (3.0, 4.0), (5.0, 6.0), (7.0, 8.0)], True, [0.5] * 9)
    kind = fam.TagFamilyKind("tag36_h11")
    a = at.ApriltagDetection(kind, 1, 0, 3.5, (1.0, 2.0), q)
    b = at.ApriltagDetection(kind, 1, 0, 3.5, (1.0, 2.0), q)
    assert a == b and not (a != b)
    b.id = 2
    assert a != b
    assert (a == q) is False
    with pytest.raises(TypeError):
        a < a
    got = a.quad
    got.reversed_border = False
    assert a.quad.reversed_border is True
    a.quad = got
    assert a.quad.reversed_border is False
    nan = at.ApriltagDetection(kind, 1, 0, float("nan"), (1.0, 2.0), q)
    assert nan != nan
    with pytest.raises(TypeError):
        at.ApriltagDetection(kind, 1, 0, 3.5, [1.0, 2.0], q)
    with pytest.raises(ValueError):
        at.Quad([(1.0, 2.0)] * 3, True, [0.5] * 9)
    with pytest.raises(ValueError):
        at.Quad([(1.0, 2.0)] * 4, True, [0.5] * 8)
    with pytest.raises(ValueError):
        at.TagPose([0.0] * 8, [0.0] * 3, 0.0)
    assert repr(at.TagPose([1, 0, 0, 0, 1, 0, 0, 0, 1], [0.1, -0.2, 1.5], 0.0)) == \
        "TagPose(error=0.0000, t=[0.1000, -0.2000, 1.5000])"


# ---- stand-alone module entries --------------------------------------------------------


def detection_with_pose_support():
    q = at.Quad([(0.0, 0.0), (10.0, 0.0), (10.0, 10.0), (0.0, 10.0)], False, [0.0] * 9)
    return at.ApriltagDetection(fam.TagFamilyKind("tag36_h11"), 1, 0, 3.5, (5.0, 5.0), q)


KIND = fam.TagFamilyKind("tag36_h11")
QUAD4 = [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0), (0.0, 1.0)]


@pytest.mark.parametrize("call, exc, name", [
    (lambda: KIND.with_max_hamming(-1), OverflowError, "max_hamming"),
    (lambda: KIND.with_max_hamming(256), OverflowError, "max_hamming"),
    (lambda: detection_with_pose_support().estimate_pose(1.0, 1.0, 0.0, 0.0, 1.0, n_iters=-1), OverflowError,
     "n_iters"),
    (lambda: at.Quad(QUAD4[:3], False, [0.0] * 9), ValueError, "corners"),
    (lambda: at.Quad(QUAD4, False, [0.0] * 8), ValueError, "homography"),
    (lambda: at.ApriltagDetection(KIND, 65536, 0, 1.0, (0.0, 0.0), at.Quad(QUAD4, False, [0.0] * 9)), OverflowError,
     "id"),
    (lambda: at.ApriltagDetection(KIND, 1, 0, 1.0, (0.0, 0.0, 0.0), at.Quad(QUAD4, False, [0.0] * 9)), ValueError,
     "center"),
    (lambda: setattr(at.Quad(QUAD4, False, [0.0] * 9), "corners", QUAD4[:3]), ValueError, "corners"),
    (lambda: setattr(at.DecodeTagsConfig([KIND]), "min_tag_width", -1), OverflowError, "value"),
    (lambda: setattr(at.DecodeTagsConfig([KIND]), "downscale_factor", 2 ** 70), OverflowError, "value"),
    (lambda: setattr(at.DecodeTagsConfig([KIND]), "decode_sharpening", "x"), TypeError, "value"),
    (lambda: setattr(at.FitQuadConfig(0.5, 10.0, 10, 5), "max_nmaxima", -1), OverflowError, "max_nmaxima"),
    (lambda: fam.SharpeningBuffer(-1), OverflowError, "len"),
])
def test_conversion_errors_name_the_parameter(call, exc, name):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(f"argument '{name}': ")
    assert type(info.value.__cause__) is exc


def quad():
    return at.Quad(QUAD4, False, [0.0] * 9)


# Objects of the wrong class where an AprilTag class is wanted: TypeError
# "argument '<parameter or attribute>': '<type>' object is not an instance of '<class>'".
@pytest.mark.parametrize("call, name, wanted", [
    (lambda: at.DecodeTagsConfig([KIND, 3]), "tag_family_kinds", "TagFamilyKind"),
    (lambda: at.DecodeTagsConfig([KIND]).add(3), "family_kind", "TagFamilyKind"),
    (lambda: setattr(at.DecodeTagsConfig([KIND]), "fit_quad_config", 3), "value", "FitQuadConfig"),
    (lambda: at.ApriltagDetection(3, 1, 0, 1.0, (0.0, 0.0), quad()), "tag_family_kind", "TagFamilyKind"),
    (lambda: at.ApriltagDetection(KIND, 1, 0, 1.0, (0.0, 0.0), 3), "quad", "Quad"),
    (lambda: setattr(detection_with_pose_support(), "tag_family_kind", 3), "tag_family_kind", "TagFamilyKind"),
    (lambda: setattr(detection_with_pose_support(), "quad", 3), "quad", "Quad"),
    (lambda: at.AprilTagDecoder(3, ImageSize(4, 4)), "config", "DecodeTagsConfig"),
    (lambda: at.AprilTagDecoder(at.DecodeTagsConfig([KIND]), 3), "img_size", "ImageSize"),
    (lambda: custom_family(quick_decode=3), "quick_decode", "QuickDecode"),
    (lambda: custom_family(sharpening_buffer=3), "sharpening_buffer", "SharpeningBuffer"),
    (lambda: setattr(custom_family(), "quick_decode", 3), "quick_decode", "QuickDecode"),
    (lambda: setattr(custom_family(), "sharpening_buffer", 3), "sharpening_buffer", "SharpeningBuffer"),
])
def test_wrong_class_names_the_parameter_and_the_class(call, name, wanted):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"argument '{name}': 'int' object is not an instance of '{wanted}'"


def test_shared_arguments_stay_the_callers_objects():
    qd, buf = fam.QuickDecode(4, [0b0011, 0b1100], 0), fam.SharpeningBuffer(36)
    f = custom_family(quick_decode=qd, sharpening_buffer=buf)
    assert f.quick_decode is qd and f.sharpening_buffer is buf
    other = fam.SharpeningBuffer(36)
    f.sharpening_buffer = other
    assert f.sharpening_buffer is other


@pytest.mark.parametrize("name, classes", [
    ("apriltag", ["AprilTagDecoder", "ApriltagDetection", "DecodeTagsConfig", "FitQuadConfig", "TagPose",
                  "TagFamilyKind"]),
    ("family", ["TagFamily", "QuickDecode", "SharpeningBuffer", "TagFamilyKind"]),
])
def test_standalone_module_entries(tmp_path, name, classes):
    ext = pathlib.Path(zorvane.zorvane.__file__)
    shutil.copy(ext, tmp_path / ext.name.replace("zorvane", name, 1))
    code = (f"import sys; sys.path.insert(0, {str(tmp_path)!r}); import {name} as m; "
            f"print(m.__name__, m.__all__, m.TagFamilyKind('tag36_h11').name)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"{name} {classes} tag36_h11"
