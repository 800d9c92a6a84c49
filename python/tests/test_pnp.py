"""zorvane.g3d.solve_pnp_ransac and PnPSolverMethod."""
import inspect

import cv2
import numpy as np
import pytest

import zorvane.g3d as g3d

M = g3d.PnPSolverMethod
K = np.array([[800.0, 0.0, 320.0], [0.0, 790.0, 240.0], [0.0, 0.0, 1.0]])
R_TRUE, _ = cv2.Rodrigues(np.array([0.1, -0.2, 0.05]))
T_TRUE = np.array([0.2, -0.1, 0.5])


def scene(n=500, outlier_ratio=0.3, noise=0.5, seed=0):
    rng = np.random.default_rng(seed)
    world = rng.uniform([-2, -2, 4], [2, 2, 8], size=(n, 3))
    cam = world @ R_TRUE.T + T_TRUE
    image = cam[:, :2] / cam[:, 2:] * [K[0, 0], K[1, 1]] + [K[0, 2], K[1, 2]]
    image += rng.normal(0, noise, size=image.shape)
    outliers = rng.random(n) < outlier_ratio
    image[outliers] = rng.uniform([0, 0], [640, 480], size=(outliers.sum(), 2))
    return world, image, ~outliers


def rot_err_deg(r):
    c = (np.trace(r.T @ R_TRUE) - 1) / 2
    return np.degrees(np.arccos(np.clip(c, -1, 1)))


@pytest.mark.parametrize("method,flag", [(M.EPnP, cv2.SOLVEPNP_EPNP), (M.AP3P, cv2.SOLVEPNP_AP3P)])
@pytest.mark.parametrize("use_sprt", [False, True])
def test_recovers_pose_and_agrees_with_opencv(method, flag, use_sprt):
    world, image, truth = scene()
    r, t, mask, count = g3d.solve_pnp_ransac(world, image, K, method=method, use_sprt=use_sprt, seed=3)
    assert r.shape == (3, 3) and r.dtype == np.float64
    assert t.shape == (3,) and t.dtype == np.float64
    assert mask.shape == (500,) and mask.dtype == np.uint8
    assert count == int(mask.sum())
    assert rot_err_deg(r) < 0.05
    assert np.linalg.norm(t - T_TRUE) < 0.01
    # The consensus set is the inliers within 4 px; nearly all true inliers.
    assert (mask.astype(bool) & ~truth).sum() <= 5
    assert (mask.astype(bool) & truth).sum() >= truth.sum() - 3

    ok, rvec, tvec, inl = cv2.solvePnPRansac(world, image, K, None, flags=flag, reprojectionError=4.0,
                                             iterationsCount=1000, confidence=0.999)
    assert ok
    rc, _ = cv2.Rodrigues(rvec)
    # Equal or better pose error than OpenCV (up to the noise level).
    assert rot_err_deg(r) <= rot_err_deg(rc) + 0.02
    assert np.linalg.norm(t - T_TRUE) <= np.linalg.norm(tvec.ravel() - T_TRUE) + 0.005
    cv_mask = np.zeros(500, bool)
    cv_mask[inl.ravel()] = True
    assert (cv_mask != mask.astype(bool)).sum() <= 10


def test_seeded_and_default_seed_reproducible():
    world, image, _ = scene(seed=4)
    a = g3d.solve_pnp_ransac(world, image, K)
    b = g3d.solve_pnp_ransac(world, image, K)
    c = g3d.solve_pnp_ransac(world, image, K, seed=0)
    for x, y in ((a, b), (a, c)):
        assert np.array_equal(x[0], y[0]) and np.array_equal(x[1], y[1]) and np.array_equal(x[2], y[2])
        assert x[3] == y[3]
    d = g3d.solve_pnp_ransac(world, image, K, seed=12345, lo_every=1, use_sprt=True)
    e = g3d.solve_pnp_ransac(world, image, K, seed=12345, lo_every=1, use_sprt=True)
    assert np.array_equal(d[0], e[0]) and np.array_equal(d[2], e[2])


def test_strided_world_negative_threshold_and_minimal_ap3p():
    world, image, _ = scene(n=60, outlier_ratio=0.0, noise=0.0, seed=5)
    wide = np.zeros((60, 6))
    wide[:, ::2] = world
    ref = g3d.solve_pnp_ransac(world, image, K)
    strided = g3d.solve_pnp_ransac(wide[:, ::2], image, K)
    assert np.array_equal(ref[0], strided[0]) and np.array_equal(ref[2], strided[2])
    neg = g3d.solve_pnp_ransac(world, image, K, threshold=-4.0)
    assert np.array_equal(ref[0], neg[0])
    # Three correspondences: AP3P runs (the final pose is unrefined with 3 inliers).
    r, t, mask, count = g3d.solve_pnp_ransac(world[:3], image[:3], K, method=M.AP3P)
    assert count == 3 and mask.tolist() == [1, 1, 1]
    assert np.isfinite(r).all() and np.isfinite(t).all()


def test_threshold_is_in_pixels_and_squared():
    # One correspondence 1.9 px off and one 2.1 px off at threshold 2.
    world, image, _ = scene(n=40, outlier_ratio=0.0, noise=0.0, seed=6)
    image = image.copy()
    image[0, 0] += 1.9
    image[1, 0] += 2.1
    _, _, mask, _ = g3d.solve_pnp_ransac(world, image, K, threshold=2.0)
    assert mask[0] == 1 and mask[1] == 0


def test_method_class_semantics():
    assert int(M.EPnP) == 0 and int(M.AP3P) == 1
    assert repr(M.EPnP) == "PnPSolverMethod.EPnP" and repr(M.AP3P) == "PnPSolverMethod.AP3P"
    assert M.EPnP is M.EPnP and M.AP3P is g3d.PnPSolverMethod.AP3P
    assert M.EPnP == 0 and M.AP3P == 1 and M.AP3P == True and M.EPnP == False  # noqa: E712
    assert M.EPnP != M.AP3P and M.EPnP != 1 and not (M.AP3P != 1)
    assert M.EPnP == M.EPnP
    assert (M.EPnP == "EPnP") is False and (M.EPnP != 0.0) is True
    with pytest.raises(TypeError):
        M.EPnP < M.AP3P  # noqa: B015
    assert hash(M.AP3P) == hash(1)
    with pytest.raises(TypeError):
        M()
    assert M.__doc__ == "Defines the underlying algebraic kernel used by the PnP RANSAC estimator."
    assert M.__module__ == "zorvane.g3d"


def test_signature():
    sig = inspect.signature(g3d.solve_pnp_ransac)
    assert list(sig.parameters) == ["world", "image", "k", "method", "threshold", "max_iterations", "confidence",
                                    "lo_every", "seed", "use_sprt", "sprt_epsilon", "sprt_delta"]
    assert sig.parameters["threshold"].default == 4.0
    assert "cv2.solvePnPRansac` analog" in g3d.solve_pnp_ransac.__doc__


W10, I10, _ = scene(n=10, outlier_ratio=0.0, seed=7)


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        ((W10[:, :2], I10, K), {}, ValueError, "world must be (N, 3) float64"),
        ((W10, np.zeros((10, 3)), K), {}, ValueError, "image must be (N, 2) float64"),
        ((W10, I10[:9], K), {}, ValueError, "world and image must have matching N"),
        ((W10, I10, np.eye(3, 4)), {}, ValueError, "k must be (3, 3) float64"),
        ((W10, I10, K), {"sprt_epsilon": 1.0}, ValueError, "sprt_epsilon must be a finite number in (0, 1)"),
        ((W10, I10, K), {"sprt_epsilon": 0.0}, ValueError, "sprt_epsilon must be a finite number in (0, 1)"),
        ((W10, I10, K), {"sprt_epsilon": float("nan")}, ValueError, "sprt_epsilon must be a finite number in (0, 1)"),
        ((W10, I10, K), {"sprt_delta": 0.0}, ValueError, "sprt_delta must be a finite number in (0, 1)"),
        ((W10[:3], I10[:3], K), {}, ValueError, "EPnP requires N >= 4 correspondences"),
        ((W10[:2], I10[:2], K), {"method": M.AP3P}, ValueError, "AP3P requires N >= 3 correspondences"),
        ((W10, I10, K), {"max_iterations": 0}, ValueError,
         "solve_pnp_ransac (EPnP): no model recovered (check threshold + iter budget)"),
        ((W10, I10, K), {"max_iterations": 0, "method": M.AP3P}, ValueError,
         "solve_pnp_ransac (AP3P): no model recovered (check threshold + iter budget)"),
        # Non-finite input: refused instead of a pose with no inliers.
        ((W10, I10, np.zeros((3, 3))), {}, ValueError, "k must be a finite, invertible (3, 3) intrinsic matrix"),
        ((W10, I10, np.where(np.eye(3) > 0, np.nan, K)), {}, ValueError,
         "k must be a finite, invertible (3, 3) intrinsic matrix"),
        ((W10, I10, K), {"threshold": float("nan")}, ValueError, "threshold must be a finite number"),
        ((W10, I10, K), {"threshold": float("inf")}, ValueError, "threshold must be a finite number"),
        ((np.where(np.arange(30).reshape(10, 3) == 7, np.nan, W10), I10, K), {}, ValueError,
         "world must hold only finite values"),
        ((W10, np.full((10, 2), np.inf), K), {"method": M.AP3P}, ValueError, "image must hold only finite values"),
        # Check order: the shapes before the SPRT settings, those before N.
        ((W10[:2, :2], I10[:2], K), {"sprt_delta": 2.0}, ValueError, "world must be (N, 3) float64"),
        ((W10[:2], I10[:2], K), {"sprt_delta": 2.0}, ValueError, "sprt_delta must be a finite number in (0, 1)"),
    ],
)
def test_validation_texts_and_order(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        g3d.solve_pnp_ransac(*args, **kwargs)
    assert str(e.value) == text


def test_conversion_errors():
    with pytest.raises(TypeError, match="argument 'method'"):
        g3d.solve_pnp_ransac(W10, I10, K, method=1)
    with pytest.raises(TypeError, match="argument 'world'"):
        g3d.solve_pnp_ransac(W10.astype(np.float32), I10, K)
    with pytest.raises(TypeError, match="argument 'k'"):
        g3d.solve_pnp_ransac(W10, I10, K.ravel())
    with pytest.raises(OverflowError):
        g3d.solve_pnp_ransac(W10, I10, K, max_iterations=-1)
    with pytest.raises(OverflowError):
        g3d.solve_pnp_ransac(W10, I10, K, seed=2**64)
    with pytest.raises(TypeError, match="argument 'use_sprt'"):
        g3d.solve_pnp_ransac(W10, I10, K, use_sprt=1)


def test_misaligned_pointer():
    buf = np.zeros(10 * 3 * 8 + 4, np.uint8)
    world = np.frombuffer(buf[4:].data, dtype=np.float64).reshape(10, 3)
    world[:] = W10
    with pytest.raises(ValueError) as e:
        g3d.solve_pnp_ransac(world, I10, K)
    assert str(e.value) == ("world data pointer is not aligned to 8 bytes for its dtype; "
                            "pass a copy (np.ascontiguousarray(...) / .copy())")
