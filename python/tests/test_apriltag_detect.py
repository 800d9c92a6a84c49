"""AprilTag detection on rendered scenes: every family in four orientations
with perspective, and agreement with the AprilTag C library (python3-apriltag).
The detector is reached through the bench C library until its Python classes
exist; the tests skip when that library has not been built."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))

try:
    import apriltag_lib as al

    al.lib()
except OSError:  # the bench library is not built
    pytest.skip("libmivra_bench.so is not built", allow_module_level=True)

cv2 = pytest.importorskip("cv2")
apriltag = pytest.importorskip("apriltag")

FAMILIES = list(al.KINDS)
UNIT = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float64)


def _real(name, detections):
    """tag16_h5 (minimum distance 5, two tolerated bit errors) decodes patches
    of the textured background with 2 bit errors and a tiny margin, in both
    libraries; only its exact decodes are compared."""
    if name != "tag16_h5":
        return list(detections)
    return [d for d in detections if d["hamming"] == 0]


def _textured(rng, h, w):
    return cv2.GaussianBlur(rng.integers(70, 190, (h, w), dtype=np.uint8), (0, 0), 2.5)


def _corners(rng, center, half, angle, jitter):
    rot = np.array([[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]])
    return UNIT * half @ rot.T + center + rng.uniform(-jitter, jitter, (4, 2))


@pytest.mark.parametrize("decimate", [1, 2])
@pytest.mark.parametrize("name", FAMILIES)
def test_every_family_in_four_orientations(name, decimate):
    rng = np.random.default_rng(FAMILIES.index(name) * 10 + decimate)
    fam = al.Family(name)
    scene = _textured(rng, 560, 560)
    ids = [int(i) for i in rng.choice(len(fam.codes), 4, replace=False)]
    for k, tag_id in enumerate(ids):
        center = (140 + 280 * (k % 2), 140 + 280 * (k // 2))
        # Quarter turn k: the tag's first corner lands on image corner k.
        corners = np.roll(_corners(rng, center, 42, 0.15, 6), -k, axis=0)
        al.render(scene, fam, tag_id, corners, cell_px=10)
    det = al.Detector([name], 560, 560, decimate=decimate)
    found = _real(name, det.detect(scene))
    assert sorted(d["id"] for d in found) == sorted(ids)
    assert all(d["hamming"] == 0 and d["family"] == name for d in found)


def _match(ours, theirs):
    """Pairs detections by id; checks centres (0.5 px) and corner sets (1 px)."""
    assert sorted(d["id"] for d in ours) == sorted(t["id"] for t in theirs)
    for t in theirs:
        o = next(d for d in ours if d["id"] == t["id"])
        assert o["hamming"] == t["hamming"]
        np.testing.assert_allclose(o["center"], t["center"], atol=0.5)
        ref = np.asarray(t["lb-rb-rt-lt"])
        # Each of our corners has a C-library corner within 1 px, and vice versa.
        dist = np.linalg.norm(o["corners"][:, None, :] - ref[None, :, :], axis=2)
        assert dist.min(axis=1).max() <= 1.0 and dist.min(axis=0).max() <= 1.0, dist


SCENE_FAMILIES = [("tag36_h11", 0), ("tag25_h9", 1), ("tag16_h5", 2), ("tagstandard41_h12", 3),
                  ("tagcircle21_h7", 4), ("tagcustom48_h12", 5)]


@pytest.mark.parametrize("decimate", [1, 2])
@pytest.mark.parametrize("name,seed", SCENE_FAMILIES)
def test_scene_agrees_with_c_library(name, seed, decimate):
    rng = np.random.default_rng(100 + seed)
    fam = al.Family(name)
    scene = _textured(rng, 480, 800)
    ids = [int(i) for i in rng.choice(len(fam.codes), 6, replace=False)]
    for k, tag_id in enumerate(ids):
        center = (130 + 270 * (k % 3), 120 + 240 * (k // 3))
        corners = _corners(rng, center, rng.uniform(30, 45), rng.uniform(0, 2 * np.pi), 5)
        al.render(scene, fam, tag_id, corners, cell_px=10)
    ours = _real(name, al.Detector([name], 800, 480, decimate=decimate).detect(scene))
    theirs = _real(name, apriltag.apriltag(al.KINDS[name][1], threads=4, maxhamming=2, decimate=float(decimate),
                                           blur=0.0, refine_edges=True).detect(scene))
    assert len(theirs) == 6
    _match(ours, theirs)


def test_same_detections_at_one_thread_and_all_threads():
    rng = np.random.default_rng(11)
    names = ["tag36_h11", "tagstandard41_h12"]
    scene = _textured(rng, 600, 900)
    for k in range(8):
        fam = al.Family(names[k % 2])
        center = (110 + 230 * (k % 4), 150 + 300 * (k // 4))
        al.render(scene, fam, k * 7, _corners(rng, center, 40, rng.uniform(0, 6.3), 6), cell_px=10)
    det = al.Detector(names, 900, 600, decimate=2)
    # Clusters are fitted in the order of their first boundary sample, so even
    # the order of the detections is the same.
    one = det.detect_raw(scene, threads=1)
    for threads in (0, 3, 16):
        assert np.array_equal(det.detect_raw(scene, threads=threads), one)
    assert len(one) == 8


def _c_library(name, decimate):
    return apriltag.apriltag(al.KINDS[name][1], threads=1, maxhamming=2, decimate=float(decimate), blur=0.0,
                             refine_edges=True)


def _as_ours(c_detections):
    return [{"id": t["id"], "center": t["center"], "corners": np.asarray(t["lb-rb-rt-lt"])} for t in c_detections]


def test_small_tags_found_at_least_as_often_as_by_c_library():
    # 72 tag36h11 tags of 15-18 px per border side (about 2 px per cell) in
    # photograph-like scenes: bits sampled half a pixel off the quad's pixel
    # grid miss several of them.
    rng = np.random.default_rng(13)
    fam = al.Family("tag36_h11")
    ours = al.Detector(["tag36_h11"], 640, 480, decimate=1)
    theirs = _c_library("tag36_h11", 1)
    n_ours = n_theirs = total = 0
    for _ in range(6):
        scene, truth = al.photo_scene(rng, fam, 480, 640, (15, 18), 12, blur=0.3, black=(10, 40),
                                      white=(200, 250))
        total += len(truth)
        n_ours += al.match_truth(ours.detect(scene), truth)[0]
        n_theirs += al.match_truth(_as_ours(theirs.detect(scene)), truth)[0]
    assert n_theirs >= 70
    assert n_ours >= n_theirs, (n_ours, n_theirs, total)


@pytest.mark.parametrize("decimate", [1, 2])
def test_small_tag_corners_and_bits_on_one_pixel_grid(decimate):
    # Tags of 20-30 px: our corners lie as close to the true ones as the C
    # library's, in the same pixel convention (centres at .5), and every tag
    # we find decodes without bit errors.
    rng = np.random.default_rng(20 + decimate)
    fam = al.Family("tag36_h11")
    ours = al.Detector(["tag36_h11"], 640, 480, decimate=decimate)
    theirs = _c_library("tag36_h11", decimate)

    e_ours, e_theirs = [], []
    for _ in range(3):
        scene, truth = al.photo_scene(rng, fam, 480, 640, (20, 30), 12)
        mine = ours.detect(scene)
        assert all(d["hamming"] == 0 for d in mine)
        e_ours += al.match_truth(mine, truth)[1]
        e_theirs += al.match_truth(_as_ours(theirs.detect(scene)), truth)[1]
    e_ours, e_theirs = np.array(e_ours), np.array(e_theirs)
    assert len(e_ours) >= 0.5 * 4 * 36
    # A half-pixel convention slip would move every corner by ~0.7 px; a few
    # corners of either library sit off by more on a broken edge.
    assert np.median(e_ours) < 0.15 and np.median(e_ours) < np.median(e_theirs) + 0.05, \
        (np.median(e_ours), np.median(e_theirs))


@pytest.mark.parametrize("decimate", [1, 2])
def test_no_detections_in_tag_free_photographs(decimate):
    # tag16_h5 is left out: with 30 codes of 16 bits and two tolerated errors
    # it reads texture as tags in both libraries.
    rng = np.random.default_rng(900 + decimate)
    names = ["tag36_h11", "tag36_h10", "tag25_h9", "tagstandard41_h12", "tagcircle21_h7", "tagstandard52_h13"]
    det = al.Detector(names, 960, 540, decimate=decimate)
    for _ in range(3):
        scene, _ = al.photo_scene(rng, None, 540, 960, None, 0)
        assert det.detect(scene) == []
