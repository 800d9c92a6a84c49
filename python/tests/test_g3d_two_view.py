"""zorvane.g3d two-view functions and classes, and zorvane.ransac."""

import cv2
import numpy as np
import pytest

import zorvane
import zorvane.g3d as g3d

K = np.array([[800.0, 0, 320], [0, 780, 240], [0, 0, 1]])


def rot(axis, angle):
    r, _ = cv2.Rodrigues(np.asarray(axis, float) / np.linalg.norm(axis) * angle)
    return r


def scene(n, planar=False, noise=0.0, outliers=0.0, t=(1.0, 0.1, 0.05), seed=0):
    rng = np.random.default_rng(seed)
    r = rot([0.2, 1.0, 0.1], 0.15)
    t = np.asarray(t, float)
    t = t / np.linalg.norm(t) * 0.5 if np.linalg.norm(t) > 0 else t
    depth = np.full(n, 5.0) if planar else rng.uniform(3, 7, n)
    x = np.stack([rng.uniform(-1, 1, n) * depth / 2, rng.uniform(-1, 1, n) * depth * 0.375, depth], 1)
    y = x @ r.T + t
    p1 = x @ K.T
    p2 = y @ K.T
    p1 = p1[:, :2] / p1[:, 2:] + rng.normal(0, noise, (n, 2))
    p2 = p2[:, :2] / p2[:, 2:] + rng.normal(0, noise, (n, 2))
    m = int(outliers * n)
    p2[:m] = rng.uniform([0, 0], [640, 480], (m, 2))
    return np.ascontiguousarray(p1), np.ascontiguousarray(p2), r, t


def angle_deg(a, b):
    c = (np.trace(a.T @ b) - 1) / 2
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


def proj_dist(a, b):
    a = a / np.linalg.norm(a)
    b = b / np.linalg.norm(b)
    return min(np.linalg.norm(a - b), np.linalg.norm(a + b))


# ---- find_homography / find_fundamental / ransac_homography ---------------


def test_find_homography_dlt_matches_opencv():
    rng = np.random.default_rng(1)
    h = np.array([[1.1, 0.05, 12], [-0.02, 0.95, -7], [1e-4, -2e-4, 1]])
    p1 = rng.uniform(0, 500, (30, 2))
    q = np.c_[p1, np.ones(30)] @ h.T
    p2 = np.ascontiguousarray(q[:, :2] / q[:, 2:])
    ours, mask = g3d.find_homography(p1, p2)
    ref, _ = cv2.findHomography(p1, p2, 0)
    np.testing.assert_allclose(ours, h, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(ours, ref / ref[2, 2], rtol=1e-5, atol=1e-8)  # OpenCV is float-refined
    assert mask.dtype == np.uint8 and mask.shape == (30,) and mask.all()


@pytest.mark.parametrize("n", [8, 20, 64, 65])
def test_find_fundamental_8point_matches_opencv(n):
    p1, p2, _, _ = scene(n, noise=0.2, seed=n)
    ours, mask = g3d.find_fundamental(p1, p2)
    ref, _ = cv2.findFundamentalMat(p1, p2, cv2.FM_8POINT)
    assert proj_dist(ours, ref) < 1e-5
    assert mask.all()
    assert abs(np.linalg.det(ours / np.linalg.norm(ours))) < 1e-12


def hartley(p):
    c = p.mean(0)
    s = np.sqrt(2) / np.linalg.norm(p - c, axis=1).mean()
    return (p - c) * s, np.array([[s, 0, -s * c[0]], [0, s, -s * c[1]], [0, 0, 1]])


def least_squares_fundamental(p1, p2):
    """The normalised eight-point F from the SVD of the full constraint matrix."""
    a1, t1 = hartley(p1)
    a2, t2 = hartley(p2)
    a = np.c_[a2[:, :1] * a1, a2[:, :1], a2[:, 1:] * a1, a2[:, 1:], a1, np.ones(len(a1))]
    f = np.linalg.svd(a)[2][-1].reshape(3, 3)
    u, s, vt = np.linalg.svd(f)
    return t2.T @ (u @ np.diag([s[0], s[1], 0]) @ vt) @ t1


@pytest.mark.parametrize("n", [64, 65, 200, 2000])
def test_find_fundamental_8point_is_the_least_squares_solution(n):
    # Nearly planar points (2 cm of relief at 5 m) make the smallest singular
    # values of the constraint matrix close: only the exact minimiser of |A·f|
    # agrees with the SVD to many digits, whatever the number of points.
    rng = np.random.default_rng(n)
    x = np.stack([rng.uniform(-2, 2, n), rng.uniform(-1.5, 1.5, n), 5 + rng.normal(0, 0.02, n)], 1)
    y = x @ rot([0.2, 1.0, 0.1], 0.15).T + [0.5, 0.05, 0.02]
    p1 = (x @ K.T)[:, :2] / x[:, 2:] + rng.normal(0, 0.5, (n, 2))
    p2 = (y @ K.T)[:, :2] / y[:, 2:] + rng.normal(0, 0.5, (n, 2))
    ours, _ = g3d.find_fundamental(np.ascontiguousarray(p1), np.ascontiguousarray(p2))
    assert proj_dist(ours, least_squares_fundamental(p1, p2)) < 1e-9


def test_ransac_inliers_agree_with_opencv():
    p1, p2, _, _ = scene(2000, planar=True, noise=0.3, outliers=0.5, seed=3)
    h, mask = g3d.find_homography(p1, p2, method=8, ransac_threshold=2.0, seed=1)
    _, ref = cv2.findHomography(p1, p2, cv2.RANSAC, 2.0)
    assert np.mean(mask == ref.ravel()) > 0.98
    assert mask[:1000].sum() < 10 and mask[1000:].sum() > 980

    hr, mr, count = g3d.ransac_homography(p1, p2, threshold=2.0, seed=1)
    assert count == mr.sum() and count > 980

    p1, p2, _, _ = scene(2000, noise=0.3, outliers=0.5, seed=4)
    # OpenCV scores point-to-line distances, we score Sampson distances: the
    # sets differ near the threshold, both hold the true inliers.
    f, mask = g3d.find_fundamental(p1, p2, method=8, ransac_threshold=1.0, seed=2)
    _, ref = cv2.findFundamentalMat(p1, p2, cv2.FM_RANSAC, 1.0, 0.999)
    assert mask[1000:].sum() >= 0.9 * ref.ravel()[1000:].sum()


def test_seeded_runs_are_reproducible():
    p1, p2, _, _ = scene(500, noise=0.5, outliers=0.4, seed=5)
    a = g3d.find_fundamental(p1, p2, method=8, seed=9)
    b = g3d.find_fundamental(p1, p2, method=8, seed=9)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    x = g3d.two_view_estimate(p1, p2, K, seed=4, min_inliers_h=4)
    y = g3d.two_view_estimate(p1, p2, K, seed=4, min_inliers_h=4)
    np.testing.assert_array_equal(x.rotation, y.rotation)
    np.testing.assert_array_equal(x.inliers, y.inliers)


H_F_ERRORS = [
    # (function, args, kwargs, exception, text)
    (g3d.find_homography, (np.zeros((3, 2)), np.zeros((3, 2))), {}, ValueError,
     "Need at least 4 correspondences with equal lengths"),
    (g3d.find_homography, (np.zeros((3, 2)), np.zeros((3, 2))), {"method": 8}, ValueError,
     "Need at least 4 correspondences and equal lengths"),
    (g3d.find_fundamental, (np.zeros((7, 2)), np.zeros((7, 2))), {}, ValueError,
     "Need at least 8 correspondences and equal lengths"),
    (g3d.find_fundamental, (np.zeros((7, 2)), np.zeros((7, 2))), {"method": 8}, ValueError,
     "Need at least 8 correspondences and equal lengths"),
    (g3d.find_homography, (np.zeros((5, 2)), np.zeros((5, 2))), {"method": 1}, ValueError,
     "unsupported method 1 \u2014 use 0 (DLT) or 8 (RANSAC)"),
    (g3d.find_fundamental, (np.zeros((9, 2)), np.zeros((9, 2))), {"method": 1}, ValueError,
     "unsupported method 1 \u2014 use 0 (8-point DLT) or 8 (RANSAC)"),
    (g3d.find_homography, (np.zeros((5, 3)), np.zeros((5, 2))), {"method": 1}, ValueError,
     "expected (N, 2) float64 arrays with matching length, got (5, 3) and (5, 2)"),
    (g3d.ransac_homography, (np.zeros((5, 3)), np.zeros((5, 2))), {}, ValueError,
     "expected (N, 2) float64 arrays, got (5, 3) and (5, 2)"),
    (g3d.ransac_homography, (np.zeros((5, 2)), np.zeros((6, 2))), {}, ValueError,
     "pts1 and pts2 must have the same length: 5 vs 6"),
    (g3d.find_homography, (np.zeros((2, 5)).T, np.zeros((5, 2))), {}, ValueError,
     "point arrays must be C-contiguous"),
    (g3d.find_homography, (np.zeros((5, 2), np.float32), np.zeros((5, 2))), {}, TypeError,
     "argument 'pts1': 'ndarray' object is not an instance of 'ndarray[float64, 2D]'"),
    (g3d.find_homography, (np.zeros((5, 2)), np.zeros((5, 2))), {"max_iterations": -1}, OverflowError, None),
]


@pytest.mark.parametrize("fn,args,kwargs,exc,text", H_F_ERRORS)
def test_h_f_errors(fn, args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        fn(*args, **kwargs)
    if text is not None:
        assert str(e.value) == text


def test_ransac_homography_too_few_inliers():
    p1, p2, _, _ = scene(30, noise=0.0, outliers=0.8, seed=6)
    with pytest.raises(ValueError, match="^RANSAC failed to find a valid model$"):
        g3d.ransac_homography(p1, p2, seed=0)


# ---- two-view estimation ------------------------------------------------------


@pytest.mark.parametrize("solver", ["fundamental_8pt", "essential_5pt"])
def test_two_view_recovers_pose_like_opencv(solver):
    p1, p2, r, t = scene(2000, noise=0.5, outliers=0.5, seed=7)
    pose = g3d.two_view_estimate(p1, p2, K, solver=solver, seed=1, min_inliers_h=4)
    assert pose.model_type in ("fundamental", "essential")
    assert angle_deg(pose.rotation, r) < 0.1
    assert np.degrees(np.arccos(np.clip(pose.translation @ (t / np.linalg.norm(t)), -1, 1))) < 0.5
    assert np.linalg.norm(pose.translation) == pytest.approx(1.0, abs=1e-12)
    assert pose.inlier_count == int(pose.inliers.sum())
    assert pose.points3d.shape == (len(pose.inlier_indices), 3)
    assert np.all(pose.inliers[pose.inlier_indices] == 1) and np.all(np.diff(pose.inlier_indices) > 0)
    assert pose.rotation is pose.rotation and pose.inliers is pose.inliers

    e, _ = cv2.findEssentialMat(p1, p2, K, cv2.RANSAC, 0.999, 1.0)
    _, rc, tc, _ = cv2.recoverPose(e[:3], p1, p2, K)
    assert angle_deg(pose.rotation, r) <= angle_deg(rc, r) + 0.05
    assert repr(pose) == f"TwoViewPose(model_type='{pose.model_type}', inlier_count={pose.inlier_count}, " \
                         f"points3d={len(pose.points3d)})"


def test_two_view_planar_and_pure_rotation():
    p1, p2, _, _ = scene(300, planar=True, noise=0.1, seed=8)
    assert g3d.two_view_estimate(p1, p2, K, seed=0).model_type == "homography"
    p1, p2, _, _ = scene(300, t=(0, 0, 0), seed=9)
    with pytest.raises(ValueError, match="^RANSAC failed to find a valid model$"):
        g3d.two_view_estimate(p1, p2, K, seed=0)


def general_scene(seed, outliers, baseline=0.5, n=200, noise=0.5):
    """A random 3-D scene seen at f = 800: rotation of 3 to 17 degrees about a
    random axis, a translation of `baseline` (depths 3 to 7) in a random
    direction, Gaussian pixel noise and the first `outliers` share of view 2
    replaced by uniform points."""
    k = np.array([[800.0, 0, 320], [0, 800, 240], [0, 0, 1]])
    rng = np.random.default_rng(seed)
    r = rot(rng.normal(size=3), rng.uniform(0.05, 0.3))
    t = rng.normal(size=3)
    t = t / np.linalg.norm(t) * baseline
    depth = rng.uniform(3, 7, n)
    x = np.stack([rng.uniform(-1, 1, n) * depth * 0.4, rng.uniform(-1, 1, n) * depth * 0.3, depth], 1)
    y = x @ r.T + t
    p1 = (x @ k.T)[:, :2] / x[:, 2:] + rng.normal(0, noise, (n, 2))
    p2 = (y @ k.T)[:, :2] / y[:, 2:] + rng.normal(0, noise, (n, 2))
    m = int(outliers * n)
    p2[:m] = rng.uniform([0, 0], [640, 480], (m, 2))
    return np.ascontiguousarray(p1), np.ascontiguousarray(p2), k, r, t


@pytest.mark.parametrize("outliers", [0.0, 0.2, 0.4])
def test_defaults_recover_general_scenes(outliers):
    # On a general scene the homography arm rarely reaches its minimum inlier
    # count; the fundamental arm alone must then decide.
    for seed in range(10):
        p1, p2, k, r, t = general_scene(seed, outliers)
        for pose in (g3d.two_view_estimate(p1, p2, k, seed=seed), g3d.TwoViewEstimator(seed=seed).estimate(p1, p2, k)):
            assert pose.model_type == "fundamental"
            assert angle_deg(pose.rotation, r) < 0.5, seed
            assert pose.translation @ t / np.linalg.norm(t) > np.cos(np.radians(5)), seed


@pytest.mark.parametrize("baseline", [0.0, 0.25])
@pytest.mark.parametrize("solver", ["fundamental_8pt", "essential_5pt"])
def test_little_parallax_never_gives_a_wrong_pose(baseline, solver):
    # Pure rotation, and a baseline of 1/20 of the depth, with 20 % outliers:
    # where the vote rests on a few correspondences past the parallax floor
    # (mostly outliers), the estimate fails instead of returning the twisted
    # pair or a reversed translation.
    refused = 0
    for seed in range(20):
        p1, p2, k, r, t = general_scene(seed, 0.2, baseline=baseline)
        try:
            pose = g3d.two_view_estimate(p1, p2, k, seed=seed, solver=solver)
        except ValueError as e:
            assert str(e).startswith(("too little parallax for a reliable pose: ",
                                      "RANSAC failed to find a valid model", "cheirality ambiguous"))
            refused += 1
            continue
        assert angle_deg(pose.rotation, r) < 5, seed
        if baseline:
            assert pose.translation @ t / baseline > np.cos(np.radians(20)), seed
    assert refused == 20 if baseline == 0.0 else refused == 0


def test_little_parallax_message():
    p1, p2, k, _, _ = general_scene(13, 0.2, baseline=0.0)
    with pytest.raises(ValueError, match=r"^too little parallax for a reliable pose: \d+ of \d+ inliers vote for "
                                         r"the best candidate \(\d+ needed\)$"):
        g3d.two_view_estimate(p1, p2, k, seed=13)


def test_estimator_classes():
    p1, p2, r, _ = scene(800, noise=0.3, outliers=0.3, seed=10)
    est = g3d.TwoViewEstimator(solver=g3d.EssentialNister5ptSolver(seed=3), refiner=g3d.NoopRefiner(),
                               homography_min_inliers=4, seed=3)
    pose = est.estimate(p1, p2, K)
    assert angle_deg(pose.rotation, r) < 0.5  # the vote's pose, unrefined
    pose2 = est.estimate(p1, p2, K, K)
    np.testing.assert_array_equal(pose.rotation, pose2.rotation)
    with pytest.raises(TypeError, match="^solver must be a Fundamental8ptSolver or EssentialNister5ptSolver instance$"):
        g3d.TwoViewEstimator(solver=g3d.LmRefiner())
    with pytest.raises(TypeError, match="^refiner must be an LmRefiner or NoopRefiner instance$"):
        g3d.TwoViewEstimator(refiner=1)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        g3d.LmRefiner(anneal_thresholds="ab")
    with pytest.raises(TypeError):
        g3d.TwoViewPose()
    solver = g3d.Fundamental8ptSolver(threshold=2.0)
    with pytest.raises(TypeError, match="cannot re-initialise"):
        solver.__init__(threshold=3.0)
    assert "threshold=2," in repr(solver)


def test_reprs_and_signatures():
    import inspect

    assert repr(g3d.Fundamental8ptSolver()) == \
        "Fundamental8ptSolver(max_iterations=2000, threshold=1, min_inliers=15, seed=None, refit=true)"
    assert repr(g3d.EssentialNister5ptSolver(seed=7, threshold=0.5, refit=False)) == \
        "EssentialNister5ptSolver(max_iterations=2000, threshold=0.5, min_inliers=15, seed=Some(7), refit=false)"
    assert repr(g3d.LmRefiner()) == "LmRefiner(max_iters=10, anneal_thresholds=[0.5, 0.25], anneal_min_inliers=30)"
    assert repr(g3d.LmRefiner(anneal_thresholds=[1])) == \
        "LmRefiner(max_iters=10, anneal_thresholds=[1.0], anneal_min_inliers=30)"
    assert repr(g3d.NoopRefiner()) == "NoopRefiner()"
    assert str(inspect.signature(g3d.two_view_estimate)) == (
        "(pts1, pts2, k1, k2=None, ransac_threshold=1.0, max_iterations=2000, min_inliers_f=15, min_inliers_h=8, "
        "homography_inlier_ratio=0.8, min_parallax_deg=1.0, seed=None, solver='fundamental_8pt', refine='lm')")
    assert str(inspect.signature(g3d.TwoViewEstimator)) == (
        "(solver=None, refiner=None, homography_max_iterations=2000, homography_threshold=1.0, "
        "homography_min_inliers=8, homography_inlier_ratio=0.8, min_parallax_deg=1.0, seed=None)")


TWO_VIEW_ERRORS = [
    ({"pts1": np.zeros((2, 10)).T}, "point arrays must be C-contiguous"),
    ({"pts2": np.zeros((9, 2))}, "expected (N, 2) float64 arrays with matching length, got (10, 2) and (9, 2)"),
    ({"k1": np.eye(2)}, "expected (3, 3) float64 matrix, got (2, 2)"),
    ({"solver": "Fundamental_8pt"}, "unknown solver 'Fundamental_8pt': expected 'fundamental_8pt' or 'essential_5pt'"),
    ({"refine": "LM"}, "unknown refine 'LM': expected 'lm' or 'none'"),
    ({"pts1": np.zeros((7, 2)), "pts2": np.zeros((7, 2))}, "Need at least 8 correspondences and equal lengths"),
]


@pytest.mark.parametrize("override,text", TWO_VIEW_ERRORS)
def test_two_view_estimate_errors(override, text):
    args = {"pts1": np.zeros((10, 2)), "pts2": np.zeros((10, 2)), "k1": K}
    args.update(override)
    with pytest.raises(ValueError) as e:
        g3d.two_view_estimate(**args)
    assert str(e.value) == text


@pytest.mark.parametrize("k", [np.zeros((3, 3)), np.full((3, 3), np.nan)])
def test_singular_or_non_finite_intrinsics_are_refused(k):
    p1, p2, _, _ = scene(50, seed=11)
    with pytest.raises(ValueError, match="intrinsic matrix"):
        g3d.two_view_estimate(p1, p2, k)
    with pytest.raises(ValueError, match="intrinsic matrix"):
        g3d.TwoViewEstimator().estimate(p1, p2, K, k)


def _with(a, value, index=(3, 1)):
    a = a.copy()
    a[index] = value
    return a


P1, P2, _, _ = scene(30, noise=0.2, seed=15)
NAN, INF = float("nan"), float("inf")
NON_FINITE = [
    (g3d.find_fundamental, (_with(P1, NAN), P2), {}, "pts1 must hold only finite values"),
    (g3d.find_fundamental, (P1, _with(P2, INF)), {"method": 8}, "pts2 must hold only finite values"),
    (g3d.find_fundamental, (P1, P2), {"method": 8, "ransac_threshold": NAN}, "ransac_threshold must be a finite number"),
    (g3d.find_homography, (_with(P1, -INF), P2), {}, "pts1 must hold only finite values"),
    (g3d.find_homography, (P1, P2), {"method": 8, "ransac_threshold": INF}, "ransac_threshold must be a finite number"),
    (g3d.ransac_homography, (P1, _with(P2, NAN)), {}, "pts2 must hold only finite values"),
    (g3d.ransac_homography, (P1, P2), {"threshold": NAN}, "threshold must be a finite number"),
    (g3d.two_view_estimate, (_with(P1, NAN), P2, K), {}, "pts1 must hold only finite values"),
    (g3d.two_view_estimate, (P1, P2, K), {"ransac_threshold": NAN}, "ransac_threshold must be a finite number"),
    (g3d.two_view_estimate, (P1, P2, K), {"min_parallax_deg": INF}, "min_parallax_deg must be a finite number"),
    (lambda *a: g3d.TwoViewEstimator().estimate(*a), (P1, _with(P2, INF), K), {}, "pts2 must hold only finite values"),
    (g3d.TwoViewEstimator, (), {"homography_threshold": NAN}, "homography_threshold must be a finite number"),
    (g3d.TwoViewEstimator, (), {"min_parallax_deg": NAN}, "min_parallax_deg must be a finite number"),
    (g3d.Fundamental8ptSolver, (), {"threshold": NAN}, "threshold must be a finite number"),
    (g3d.EssentialNister5ptSolver, (), {"threshold": INF}, "threshold must be a finite number"),
    (g3d.LmRefiner, (), {"anneal_thresholds": [0.5, NAN]}, "anneal_thresholds must hold only finite values"),
    (zorvane.ransac.fundamental, (np.full((20, 4), INF),), {}, "matches must hold only finite values"),
    (zorvane.ransac.homography, (_with(np.c_[P1, P2], NAN, (29, 3)),), {}, "matches must hold only finite values"),
    (zorvane.ransac.essential, (np.c_[P1, P2] / 800,), {"threshold": NAN}, "threshold must be a finite number"),
]


@pytest.mark.parametrize("fn,args,kwargs,text", NON_FINITE)
def test_non_finite_input_is_refused(fn, args, kwargs, text):
    # A NaN or infinite point, threshold or camera matrix would otherwise give
    # a NaN model, or a model with no inliers, reported as a success.
    with pytest.raises(ValueError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == text


# ---- zorvane.ransac ------------------------------------------------------------------


def matches(p1, p2):
    return np.ascontiguousarray(np.c_[p1, p2])


def test_ransac_module_results():
    ransac = zorvane.ransac
    p1, p2, _, _ = scene(200, planar=True, seed=12)
    res = ransac.homography(matches(p1, p2))
    assert res.inliers == [True] * 200 and res.score == 200.0 and len(res.model) == 9
    again = ransac.homography(matches(p1, p2), seed=0)
    assert again.model == res.model and again.num_iters == res.num_iters
    strided = np.zeros((400, 4))
    strided[::2] = matches(p1, p2)
    assert ransac.homography(strided[::2]).model == res.model

    p1, p2, _, _ = scene(300, noise=0.2, outliers=0.3, seed=13)
    f = ransac.fundamental(matches(p1, p2), threshold=1.0, seed=1)
    fm = np.array(f.model).reshape(3, 3)
    ref, _ = cv2.findFundamentalMat(p1, p2, cv2.FM_8POINT)
    assert sum(f.inliers) > 190 and proj_dist(fm, ref) < 0.1

    kinv = np.linalg.inv(K)
    n1 = (np.c_[p1, np.ones(300)] @ kinv.T)[:, :2]
    n2 = (np.c_[p2, np.ones(300)] @ kinv.T)[:, :2]
    e = ransac.essential(matches(n1, n2), threshold=1e-6, seed=1)
    assert sum(e.inliers) > 190

    for fn, rows in ((ransac.homography, 3), (ransac.fundamental, 7), (ransac.essential, 4)):
        r = fn(np.zeros((rows, 4)))
        assert r.model is None and r.inliers == [] and r.num_iters == 0 and r.score == -np.inf


def test_ransac_module_five_points_match_opencv():
    p1, p2, _, _ = scene(5, seed=14)
    kinv = np.linalg.inv(K)
    n1 = (np.c_[p1, np.ones(5)] @ kinv.T)[:, :2]
    n2 = (np.c_[p2, np.ones(5)] @ kinv.T)[:, :2]
    ours = np.array(zorvane.ransac.essential(matches(n1, n2), threshold=1e-8).model).reshape(3, 3)
    ref, _ = cv2.findEssentialMat(n1, n2, np.eye(3), cv2.RANSAC, 0.999, 1e-6)
    assert min(proj_dist(ours, ref[i:i + 3]) for i in range(0, len(ref), 3)) < 1e-6


def test_ransac_module_errors():
    ransac = zorvane.ransac
    with pytest.raises(ValueError, match=r"^expected \(N, 4\) float64 array of \[x1.x, x1.y, x2.x, x2.y\] rows$"):
        ransac.homography(np.zeros((5, 3)))
    with pytest.raises(TypeError, match="matches"):
        ransac.homography(np.zeros((5, 4), np.float32))
    with pytest.raises(TypeError, match="max_iters"):
        ransac.fundamental(np.zeros((9, 4)), max_iters="x")
    misaligned = np.ndarray((10, 4), np.float64, buffer=bytearray(8 * 41), offset=4)
    with pytest.raises(ValueError, match="^matches data pointer is not aligned to 8 bytes"):
        ransac.homography(misaligned)
    import sys

    assert "zorvane.ransac" not in sys.modules
