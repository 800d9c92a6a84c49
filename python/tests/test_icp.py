"""zorvane.g3d.icp_vanilla, ICPConvergenceCriteria and ICPResult, checked
against a NumPy + scipy cKDTree model of the registration loop."""
import inspect
import warnings

import numpy as np
import pytest
from scipy.spatial import cKDTree
from scipy.spatial.transform import Rotation

import zorvane
import zorvane.g3d as g3d

Criteria = g3d.ICPConvergenceCriteria
EYE = np.eye(3)
ZERO = np.zeros(3)


def icp_model(src, dst, rot0, trans0, max_iterations, tolerance):
    """The registration loop: nearest target per moved source point, the
    median/MAD gate on squared distances, the SVD fit with the reflection fix."""
    tree = cKDTree(dst)
    cur = src @ rot0.T + trans0
    rot, trans = rot0.copy(), trans0.copy()
    prev, rmse, k = np.inf, np.inf, 0
    n = len(src)
    while k < max_iterations:
        _, idx = tree.query(cur)
        d2 = ((cur - dst[idx]) ** 2).sum(axis=1)
        m = np.sort(d2)[n // 2]
        mad = np.sort(np.abs(d2 - m))[n // 2]
        keep = d2 <= m + (mad * 1.4826) * 3
        s, d = cur[keep], dst[idx[keep]]
        cs, cd = s.mean(axis=0), d.mean(axis=0)
        u, _, vt = np.linalg.svd((s - cs).T @ (d - cd))
        v = vt.T
        r = v @ u.T
        if np.linalg.det(r) < 0:
            v[:, 2] = -v[:, 2]
            r = v @ u.T
        t = cd - r @ cs
        cur = cur @ r.T + t
        rmse = np.sqrt(d2[keep].sum() / keep.sum())
        rot, trans = r @ rot, r @ trans + t
        k += 1
        if abs(prev - rmse) < tolerance:
            break
        prev = rmse
    return rot, trans, k, rmse


def scene(n=1500, outliers=40, seed=0, angle=(8, -5, 4), shift=(0.05, -0.04, 0.02)):
    rng = np.random.default_rng(seed)
    target = rng.uniform(-1, 1, (n, 3))
    r = Rotation.from_euler("zyx", angle, degrees=True).as_matrix()
    source = (target - shift) @ r  # target = R source + t
    source = source + rng.normal(0, 0.002, source.shape)
    source = np.vstack([source, rng.uniform(3, 5, (outliers, 3))])
    return np.ascontiguousarray(source), target, r, np.array(shift)


@pytest.mark.parametrize("seed, n, outliers, rot0, trans0", [
    (0, 1500, 40, EYE, ZERO),
    (1, 999, 0, Rotation.from_euler("z", 3, degrees=True).as_matrix(), np.array([0.01, 0.0, -0.02])),
    (2, 64, 5, EYE, ZERO),
    (3, 33, 1, EYE, ZERO),  # a target just above one k-d tree leaf
])
def test_matches_the_numpy_model(seed, n, outliers, rot0, trans0):
    source, target, _, _ = scene(n, outliers, seed)
    got = g3d.icp_vanilla(source, target, rot0, trans0, Criteria(12, 0.0))
    rot, trans, k, rmse = icp_model(source, target, rot0, trans0, 12, 0.0)
    assert got.num_iterations == k == 12
    np.testing.assert_allclose(got.rotation, rot, atol=1e-9)
    np.testing.assert_allclose(got.translation, trans, atol=1e-9)
    assert got.rmse == pytest.approx(rmse, rel=1e-9)


def test_recovers_the_motion_and_converges():
    source, target, r, t = scene()
    res = g3d.icp_vanilla(source, target, EYE, ZERO, Criteria(50, 1e-10))
    assert 2 <= res.num_iterations < 50
    np.testing.assert_allclose(res.rotation, r, atol=2e-3)
    np.testing.assert_allclose(res.translation, t, atol=2e-3)
    # The outliers take no part in the rmse: it stays at the noise level.
    assert res.rmse < 0.01


def test_identical_clouds_stop_after_two_iterations():
    pts = np.random.default_rng(5).uniform(-1, 1, (200, 3))
    res = g3d.icp_vanilla(pts, pts.copy(), EYE, ZERO, Criteria(30, 1e-9))
    assert res.num_iterations == 2
    assert res.rmse < 1e-12
    np.testing.assert_allclose(res.rotation, EYE, atol=1e-12)


def test_zero_tolerance_runs_every_iteration_and_zero_iterations_return_the_guess():
    pts = np.random.default_rng(6).uniform(-1, 1, (50, 3))
    assert g3d.icp_vanilla(pts, pts, EYE, ZERO, Criteria(5, 0.0)).num_iterations == 5
    rot0 = Rotation.from_euler("x", 30, degrees=True).as_matrix()
    res = g3d.icp_vanilla(pts, pts, rot0, np.array([1.0, 2.0, 3.0]), Criteria(0, 1.0))
    assert res.rotation == rot0.tolist()
    assert res.translation == [1.0, 2.0, 3.0]
    assert res.num_iterations == 0 and res.rmse == float("inf")


def test_initial_rotation_is_read_row_by_row_by_element_count():
    pts = np.random.default_rng(7).uniform(-1, 1, (20, 3))
    values = np.arange(9.0)
    for shape in [(3, 3), (9, 1), (1, 9)]:
        res = g3d.icp_vanilla(pts, pts, values.reshape(shape), ZERO, Criteria(0, 1.0))
        assert res.rotation == values.reshape(3, 3).tolist()


def test_mirrored_source_gives_a_proper_rotation():
    target = np.random.default_rng(8).uniform(-1, 1, (300, 3))
    source = target * [1, 1, -1]
    res = g3d.icp_vanilla(source, target, EYE, ZERO, Criteria(5, 0.0))
    assert np.linalg.det(np.array(res.rotation)) == pytest.approx(1.0, abs=1e-9)


def test_empty_source_runs_to_the_limit_with_nan():
    target = np.random.default_rng(9).uniform(-1, 1, (10, 3))
    res = g3d.icp_vanilla(np.zeros((0, 3)), target, EYE, ZERO, Criteria(3, 1.0))
    assert res.num_iterations == 3
    assert np.isnan(res.rmse) and np.isnan(res.translation).all()


@pytest.mark.parametrize("source, target", [
    (np.array([[np.nan, 0, 0], [0, 0, 0], [1, 1, 1]]), np.array([[0.0, 0, 0], [1, 1, 1]])),
    (np.array([[np.inf, 0, 0], [0, 0, 0], [1, 1, 1]]), np.array([[np.nan, 0, 0], [np.inf, 1, 1], [0, 0, 0]])),
    (np.array([[0.0, 0, 0], [1, 1, 1]]), np.array([[np.nan, np.nan, np.nan]])),
    (np.array([[-np.inf, 0, 0], [0, 1e200, 0]]), np.array([[np.inf, 0, 0], [-np.inf, np.nan, 0]])),
])
def test_non_finite_coordinates_give_a_result_or_the_fit_failure(source, target):
    try:
        res = g3d.icp_vanilla(source, target, EYE, ZERO, Criteria(4, 0.0))
    except Exception as e:  # noqa: BLE001 - the registration's own failure
        assert type(e) is Exception and str(e) == "SVD failed in fit_transformation"
    else:
        assert isinstance(res, g3d.ICPResult)


def test_fit_failure_raises_plain_exception():
    huge = np.array([[1e300, 0, 0], [-1e300, 0, 0], [0, 1, 0]])
    with pytest.raises(Exception) as info:
        g3d.icp_vanilla(huge, huge, EYE, ZERO, Criteria(3, 1.0))
    assert type(info.value) is Exception
    assert str(info.value) == "SVD failed in fit_transformation"


def misaligned(shape):
    buf = np.zeros(int(np.prod(shape)) * 8 + 1, np.uint8)
    return np.frombuffer(buf.data, dtype=np.float64, count=int(np.prod(shape)), offset=1).reshape(shape)


GOOD = np.random.default_rng(10).uniform(-1, 1, (8, 3))
CONTIG = "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"
ALIGN = "{} data pointer is not aligned to 8 bytes for its dtype; pass a copy (np.ascontiguousarray(...) / .copy())"
WIDTH = "point cloud must be an (N, 3) float64 array"


@pytest.mark.parametrize("args, kind, text", [
    # Point clouds: ValueErrors carried by a plain Exception, source first.
    ((np.zeros((5, 4)), GOOD), Exception, "ValueError: " + WIDTH),
    ((np.zeros((3, 5)).T, GOOD), Exception, "ValueError: " + CONTIG.format("point cloud")),
    ((misaligned((4, 3)), GOOD), Exception, "ValueError: " + ALIGN.format("point cloud")),
    ((GOOD, np.zeros((5, 2))), Exception, "ValueError: " + WIDTH),
    ((np.zeros((5, 4)), np.zeros((5, 2))), Exception, "ValueError: " + WIDTH),
    ((GOOD, GOOD[::2]), Exception, "ValueError: " + CONTIG.format("point cloud")),
    ((GOOD, np.zeros((0, 3))), Exception, "ValueError: target point cloud is empty"),
    # An empty target is a registration failure: a wrong initial guess is reported first.
    ((GOOD, np.zeros((0, 3)), np.zeros((3, 2))), ValueError, "initial_rot must be a (3, 3) float64 array"),
    ((GOOD, np.zeros((0, 3)), EYE, np.zeros(4)), ValueError, "initial_trans must be a (3,) float64 array"),
    ((GOOD, np.zeros((0, 3)), EYE, np.zeros(6)[::2]), ValueError, CONTIG.format("initial_trans")),
    # The initial guess, after both clouds.
    ((GOOD, GOOD, np.zeros((3, 2))), ValueError, "initial_rot must be a (3, 3) float64 array"),
    ((np.zeros((5, 4)), GOOD, np.zeros((3, 2))), Exception, "ValueError: " + WIDTH),
    ((GOOD, GOOD, np.zeros((3, 6))[:, ::2]), ValueError, CONTIG.format("initial_rot")),
    ((GOOD, GOOD, misaligned((3, 3))), ValueError, ALIGN.format("initial_rot")),
    ((GOOD, GOOD, EYE, np.zeros(4)), ValueError, "initial_trans must be a (3,) float64 array"),
    ((GOOD, GOOD, EYE, np.zeros(6)[::2]), ValueError, CONTIG.format("initial_trans")),
    ((GOOD, GOOD, EYE, misaligned((3,))), ValueError, ALIGN.format("initial_trans")),
    ((GOOD, GOOD, np.zeros((3, 2)), np.zeros(4)), ValueError, "initial_rot must be a (3, 3) float64 array"),
])
def test_errors_and_their_order(args, kind, text):
    full = list(args) + [EYE, ZERO][len(args) - 2:] + [Criteria(3, 1e-6)]
    for call in (g3d.icp_vanilla, deprecated_icp):
        with pytest.raises(Exception) as info:
            call(*full)
        assert type(info.value) is kind
        assert str(info.value) == text


def deprecated_icp(*args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return zorvane.icp_vanilla(*args)


@pytest.mark.parametrize("index, bad, param", [
    (0, GOOD.astype(np.float32), "source"),
    (0, GOOD.ravel(), "source"),
    (1, GOOD.tolist(), "target"),
    (2, EYE.astype(np.float32), "initial_rot"),
    (3, ZERO.reshape(1, 3), "initial_trans"),
    (4, (30, 1e-6), "criteria"),
])
def test_argument_types_name_the_parameter(index, bad, param):
    args = [GOOD, GOOD, EYE, ZERO, Criteria(3, 1e-6)]
    args[index] = bad
    for call in (g3d.icp_vanilla, zorvane.icp_vanilla):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the shim converts before it warns
            with pytest.raises(TypeError) as info:
                call(*args)
        assert str(info.value).startswith(f"argument '{param}': ")
    with pytest.raises(TypeError, match="is not an instance of 'ICPConvergenceCriteria'"):
        g3d.icp_vanilla(GOOD, GOOD, EYE, ZERO, criteria=(30, 1e-6))


class AsFloat:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("args, text", [
    ((30, 1e-6), "ICPConvergenceCriteria(max_iterations: 30, tolerance: 0.000001)"),
    ((1, 1.0), "ICPConvergenceCriteria(max_iterations: 1, tolerance: 1)"),
    ((0, 1e-20), "ICPConvergenceCriteria(max_iterations: 0, tolerance: 0.00000000000000000001)"),
    ((2**64 - 1, 3), "ICPConvergenceCriteria(max_iterations: 18446744073709551615, tolerance: 3)"),
    ((5, AsFloat()), "ICPConvergenceCriteria(max_iterations: 5, tolerance: 0.25)"),
    ((5, float("inf")), "ICPConvergenceCriteria(max_iterations: 5, tolerance: inf)"),
    ((5, float("-inf")), "ICPConvergenceCriteria(max_iterations: 5, tolerance: -inf)"),
    ((5, float("nan")), "ICPConvergenceCriteria(max_iterations: 5, tolerance: NaN)"),
])
def test_criteria_values_and_text(args, text):
    c = Criteria(*args)
    assert str(c) == text
    assert c.max_iterations == args[0] and isinstance(c.max_iterations, int)
    assert isinstance(c.tolerance, float)
    assert Criteria(max_iterations=args[0], tolerance=args[1]).max_iterations == args[0]


@pytest.mark.parametrize("args, kind, text", [
    ((-1, 1.0), OverflowError, None),
    ((2**64, 1.0), OverflowError, None),
    (("30", 1.0), TypeError, "argument 'max_iterations': "),
    ((30.0, 1.0), TypeError, "argument 'max_iterations': "),
    ((30, "x"), TypeError, "argument 'tolerance': "),
    ((30,), TypeError, "missing 1 required positional argument: 'tolerance'"),
])
def test_criteria_conversion_errors(args, kind, text):
    with pytest.raises(kind) as info:
        Criteria(*args)
    assert type(info.value) is kind
    if text is not None:
        assert text in str(info.value)


def test_criteria_and_result_are_immutable():
    c, r = Criteria(3, 1.0), g3d.ICPResult()
    for obj, name in [(c, "max_iterations"), (c, "tolerance"), (r, "rotation"), (r, "rmse")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


def test_fresh_result_and_its_lists_are_copies():
    r = g3d.ICPResult()
    assert str(r) == ("ICPResult(rotation: [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], "
                      "translation: [0.0, 0.0, 0.0], num_iterations: 0, rmse: 0)")
    rot = r.rotation
    assert rot == [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    rot[0][0] = 5.0
    r.translation.append(1.0)
    assert r.rotation[0][0] == 1.0 and r.translation == [0.0, 0.0, 0.0]
    assert r.num_iterations == 0 and r.rmse == 0.0
    with pytest.raises(TypeError):
        g3d.ICPResult(1)


def test_result_text_uses_the_debug_form_inside_lists():
    rot0 = np.array([[1e-7, 0, 0], [0, -2.0, 0], [0, 0, 1.5e16]])
    pts = np.zeros((1, 3))
    res = g3d.icp_vanilla(pts, pts, rot0, np.array([0.485, -0.0, 1e-5]), Criteria(0, 1.0))
    assert str(res) == ("ICPResult(rotation: [[1e-7, 0.0, 0.0], [0.0, -2.0, 0.0], [0.0, 0.0, 1.5e16]], "
                        "translation: [0.485, -0.0, 1e-5], num_iterations: 0, rmse: inf)")


def test_classes_are_shared_with_the_top_level_and_signatures():
    assert zorvane.ICPResult is g3d.ICPResult
    assert zorvane.ICPConvergenceCriteria is g3d.ICPConvergenceCriteria
    assert str(inspect.signature(g3d.icp_vanilla)) == "(source, target, initial_rot, initial_trans, criteria)"
    assert str(inspect.signature(zorvane.icp_vanilla)) == "(source, target, initial_rot, initial_trans, criteria)"
    assert str(inspect.signature(Criteria)) == "(max_iterations, tolerance)"
    assert str(inspect.signature(g3d.ICPResult)) == "()"
    assert g3d.icp_vanilla.__module__ == "g3d"
    names = g3d.__all__
    assert names.index("icp_vanilla") == 0
    assert names.index("PnPSolverMethod") < names.index("ICPConvergenceCriteria") < names.index("ICPResult")


def test_deprecated_shim_warns_then_forwards():
    source, target, _, _ = scene(200, 5, 11)
    with pytest.warns(DeprecationWarning) as record:
        got = zorvane.icp_vanilla(source, target, EYE, ZERO, Criteria(10, 0.0))
    assert len(record) == 1
    assert str(record[0].message) == "zorvane.icp_vanilla is deprecated. Use zorvane.g3d.icp_vanilla."
    assert record[0].filename == __file__
    want = g3d.icp_vanilla(source, target, EYE, ZERO, Criteria(10, 0.0))
    assert isinstance(got, g3d.ICPResult) and str(got) == str(want)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            zorvane.icp_vanilla(source, np.zeros((0, 3)), EYE, ZERO, Criteria(10, 0.0))
