"""zorvane.g3d.bundle_adjust: argument conversion, the checks in their order,
index conversion, depth/sigma/prior rules, robust and solver names, and
recovery of a synthetic ring of cameras by both solvers."""
import inspect

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import zorvane.g3d as g3d
from test_pose_graph import NO_ASAN, memory_error_of

ba = g3d.bundle_adjust
K = np.array([[500.0, 0.0, 320.0], [0.0, 480.0, 240.0], [0.0, 0.0, 1.0]])

DOC = (
    "Joint LM optimization over poses and 3D points.\n\nArgs:\n"
    "    rotations: `(P, 3, 3)` float64 \u2014 world\u2192camera rotation per pose.\n"
    "    translations: `(P, 3)` float64 \u2014 world\u2192camera translation per pose.\n"
    "    points: `(N, 3)` float64 \u2014 initial 3D point positions (world frame).\n"
    "    observations: `(M, 4)` float64 \u2014 each row `[pose_idx, point_idx, u, v]`\n"
    "        where `pose_idx`/`point_idx` are integer-valued. Undistorted pixels.\n"
    "    k: `(3, 3)` float64 pinhole intrinsics. Distortion is ignored.\n"
    "    fixed_pose_indices: optional list of pose indices to hold fixed\n"
    "        (default: `[0]` to remove gauge freedom).\n"
    "    max_iterations: LM iteration cap (default 10).\n"
    "    robust: `\"identity\" | \"huber\" | \"cauchy\"` (default `\"identity\"`).\n"
    "    robust_scale: linear scale for the robust kernel in pixels\n"
    "        (default 1.0; ignored for identity).\n\n"
    "Returns:\n    `(rotations_opt, translations_opt, points_opt, iterations, converged)`.")


def scene(cameras=5, points=40, seed=0):
    """Cameras on an arc of radius 6 looking at a cloud around the origin;
    every camera sees every point; exact pixels."""
    rng = np.random.default_rng(seed)
    rot, tr = [], []
    for i in range(cameras):
        a = np.pi * i / cameras
        r = Rotation.from_rotvec([0, a, 0]).as_matrix()
        c = np.array([6 * np.sin(a), 0.2 * np.cos(3 * a), -6 * np.cos(a)])
        rot.append(r)
        tr.append(-r @ c)
    rot, tr = np.array(rot), np.array(tr)
    pts = rng.uniform(-1, 1, (points, 3))
    rows = []
    for i in range(cameras):
        pc = pts @ rot[i].T + tr[i]
        assert (pc[:, 2] > 4).all()  # the whole cloud in front of every camera
        uv = pc[:, :2] / pc[:, 2:] * [K[0, 0], K[1, 1]] + [K[0, 2], K[1, 2]]
        rows += [[i, j, uv[j, 0], uv[j, 1]] for j in range(points)]
    return rot, tr, pts, np.array(rows)


def perturbed(rot, tr, pts, keep=2, seed=1, scale=1.0):
    rng = np.random.default_rng(seed)
    rot, tr, pts = rot.copy(), tr.copy(), pts.copy()
    for i in range(keep, len(rot)):
        rot[i] = Rotation.from_rotvec(rng.normal(0, 0.01 * scale, 3)).as_matrix() @ rot[i]
        tr[i] += rng.normal(0, 0.05 * scale, 3)
    pts += rng.normal(0, 0.02 * scale, pts.shape)
    return rot, tr, pts


TRUTH = scene()
START = perturbed(*TRUTH[:3])
OBS = TRUTH[3]


def run(*args, **kw):
    return ba(*START, OBS, K, *args, **kw)


def same(a, b):
    assert len(a) == len(b) == 5
    for x, y in zip(a[:3], b[:3]):
        assert x.tobytes() == y.tobytes()
    assert a[3:] == b[3:]


def test_signature_and_docstring():
    assert str(inspect.signature(ba)) == (
        "(rotations, translations, points, observations, k, fixed_pose_indices=None, fix_all_points=False, "
        "max_iterations=10, robust='identity', robust_scale=1.0, solver='lm', obs_depths=None, obs_sigmas=None, "
        "pose_prior_centers=None, pose_prior_sigmas=None)")
    assert ba.__doc__ == DOC


@pytest.mark.parametrize("solver", ["lm", "schur"])
def test_recovers_the_ring(solver):
    rot, tr, pts = START
    r, t, p, iterations, converged = ba(rot, tr, pts, OBS, K, fixed_pose_indices=[0, 1], max_iterations=50,
                                        solver=solver)
    assert r.shape == (5, 3, 3) and t.shape == (5, 3) and p.shape == (40, 3)
    assert r.dtype == t.dtype == p.dtype == np.float64
    assert type(iterations) is int and type(converged) is bool and iterations > 1
    # The fixed poses come back exactly, row-major as given.
    assert r[:2].tobytes() == rot[:2].tobytes() and t[:2].tobytes() == tr[:2].tobytes()
    np.testing.assert_allclose(r, TRUTH[0], atol=2e-4)
    np.testing.assert_allclose(t, TRUTH[1], atol=2e-3)
    np.testing.assert_allclose(p, TRUTH[2], atol=2e-3)
    # The inputs are only read.
    np.testing.assert_array_equal(rot, START[0])


@pytest.mark.parametrize("name, same_as", [("DENSE", "lm"), ("Lm", "lm"), ("Dense_Schur", "schur"),
                                           ("dense_schur", "schur"), ("SCHUR", "schur")])
def test_solver_names_are_lower_cased(name, same_as):
    same(run(solver=name), run(solver=same_as))


@pytest.mark.parametrize("name, same_as", [("HUBER", "huber"), ("TuKeY", "cauchy"), ("tukey", "cauchy"),
                                           ("Identity", "identity")])
def test_robust_names_are_lower_cased_and_tukey_is_cauchy(name, same_as):
    same(run(robust=name, robust_scale=2.0), run(robust=same_as, robust_scale=2.0))


def test_robust_kernels_change_the_result():
    rows = OBS.copy()
    rows[7, 2] += 60.0  # one gross outlier
    plain = ba(*START, rows, K, fixed_pose_indices=[0, 1], max_iterations=30)
    huber = ba(*START, rows, K, fixed_pose_indices=[0, 1], max_iterations=30, robust="huber", robust_scale=2.0)
    err = lambda res: np.abs(res[1] - TRUTH[1]).max()
    assert err(huber) < err(plain) / 2


def test_fixed_pose_indices():
    rot = START[0]
    default = run()
    assert default[0][0].tobytes() == rot[0].tobytes()
    same(default, run(fixed_pose_indices=[0]))
    same(default, run(fixed_pose_indices=[0, 99]))
    free = run(fixed_pose_indices=[])
    assert free[0][0].tobytes() != rot[0].tobytes()
    fixed_pts = run(fix_all_points=True)
    assert fixed_pts[2].tobytes() == START[2].tobytes()


@pytest.mark.parametrize("value, index", [(1.9, 1), (-0.5, 0), (np.nan, 0), (-3.0, 0), (0.999, 0)])
def test_observation_indices_truncate_toward_zero(value, index):
    rows = OBS.copy()
    rows[[3, 70], 0] = value
    ints = OBS.copy()
    ints[[3, 70], 0] = index
    same(ba(*START, rows, K), ba(*START, ints, K))


def test_depth_and_sigma_rules():
    m = len(OBS)
    sig = np.full(m, 0.5, np.float32)
    base = run(solver="schur")
    # Zero, negative and NaN depths are absent depths.
    for bad in (0.0, -1.0, np.nan):
        same(run(solver="schur", obs_depths=np.full(m, bad, np.float32), obs_sigmas=sig), base)
    # Sigmas alone are accepted (they only matter with depths).
    same(run(solver="schur", obs_sigmas=sig), base)
    # Real depths change the Schur result, not the factor-graph one.
    depths = np.full(m, 6.0, np.float32)
    with_depths = run(solver="schur", obs_depths=depths, obs_sigmas=sig)
    assert with_depths[1].tobytes() != base[1].tobytes()
    same(run(obs_depths=depths, obs_sigmas=sig), run())


def test_pose_prior_rules():
    p = len(START[0])
    centers = np.zeros((p, 3), np.float32)
    zero = np.zeros(p, np.float32)
    # No positive finite sigma: no priors, so "lm" accepts them.
    for sig in (zero, np.full(p, np.nan, np.float32), np.full(p, np.inf, np.float32), -np.ones(p, np.float32)):
        same(run(pose_prior_centers=centers, pose_prior_sigmas=sig), run())
    one = zero.copy()
    one[3] = np.float32(1e-40)  # a positive subnormal counts
    with pytest.raises(ValueError, match=r"^pose_prior_\* is only supported by the 'schur' solver$"):
        run(pose_prior_centers=centers, pose_prior_sigmas=one)
    truth_centers = np.array([-r.T @ t for r, t in zip(TRUTH[0], TRUTH[1])], np.float32)
    sig = np.full(p, 0.01, np.float32)
    with_prior = run(solver="schur", pose_prior_centers=truth_centers, pose_prior_sigmas=sig)
    assert with_prior[1].tobytes() != run(solver="schur")[1].tobytes()


def test_skew_of_k_is_ignored():
    k = K.copy()
    k[0, 1] = 5.0
    k[2] = [9.0, 9.0, 9.0]
    same(ba(*START, OBS, k), ba(*START, OBS, K))


def test_zero_iterations():
    r, t, p, iterations, converged = run(max_iterations=0)
    assert (iterations, converged) == (0, False)
    np.testing.assert_allclose(t, START[1], atol=1e-5)
    np.testing.assert_array_equal(p, START[2].astype(np.float32).astype(np.float64))


@pytest.mark.parametrize("solver", ["lm", "schur"])
@pytest.mark.parametrize("where, index, value", [("points", (3, 2), np.nan), ("k", (0, 0), np.inf),
                                                 ("observations", (5, 2), np.nan)])
def test_non_finite_inputs_end_unconverged(solver, where, index, value):
    data = dict(points=START[2].copy(), k=K.copy(), observations=OBS.copy())
    data[where][index] = value
    pts, k, obs = data["points"], data["k"], data["observations"]
    # Every step is rejected until the damping exceeds its cap.
    *_, iterations, converged = ba(START[0], START[1], pts, obs, k, max_iterations=1000, solver=solver)
    assert not converged and iterations < 1000


# ---- errors in their order ----------------------------------------------------------

ROT, TR, PTS = START
CONTIG = "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"
M = len(OBS)
F32 = np.ones(M, np.float32)


@pytest.mark.parametrize("args, kwargs, text", [
    ((np.zeros((5, 3, 4)), np.zeros((4, 3)), PTS, OBS, K), {}, "rotations must be (P, 3, 3) float64"),
    ((ROT, np.zeros((4, 3)), np.zeros((2, 2)), OBS, K), {}, "translations must be (P, 3) and match rotations[0]"),
    ((ROT, np.zeros((5, 2)), PTS, OBS, K), {}, "translations must be (P, 3) and match rotations[0]"),
    ((ROT, TR, np.zeros((2, 2)), OBS[:, :3], K), {}, "points must be (N, 3) float64"),
    ((ROT, TR, PTS, OBS[:, :3].copy(), np.zeros((2, 3))), {},
     "observations must be (M, 4) float64: [pose_idx, point_idx, u, v]"),
    ((ROT, TR, PTS, OBS, np.zeros((3, 4))), {}, "k must be (3, 3) float64"),
    ((ROT[:, :, ::-1], TR, PTS, OBS, K), {}, CONTIG.format("rotations")),
    ((ROT, np.asfortranarray(TR), PTS, OBS, K), {}, CONTIG.format("translations")),
    ((ROT, TR, np.asfortranarray(PTS), OBS, K), {}, CONTIG.format("points")),
    ((ROT, TR, PTS, np.asfortranarray(OBS), K), {}, CONTIG.format("observations")),
    ((ROT, TR, PTS, OBS, K), dict(obs_depths=F32[1:]), "obs_depths must be (M,) float32 matching observations rows"),
    ((ROT, TR, PTS, OBS, K), dict(obs_depths=F32),
     "obs_sigmas is required when obs_depths is provided"),
    ((ROT, TR, PTS, OBS, K), dict(obs_depths=np.ones(2 * M, np.float32)[::2]), CONTIG.format("obs_depths")),
    ((ROT, TR, PTS, OBS, K), dict(obs_depths=F32, obs_sigmas=F32[1:]),
     "obs_sigmas must be (M,) float32 matching observations rows"),
    ((ROT, TR, PTS, OBS, K), dict(obs_sigmas=np.ones(M + 1, np.float32)),
     "obs_sigmas must be (M,) float32 matching observations rows"),
    ((ROT, TR, PTS, np.concatenate([OBS[:2], [[5, 0, 1, 1]]]), K), {},
     "observation 2 has out-of-range pose_idx=5 or point_idx=0"),
    ((ROT, TR, PTS, np.array([[0, 40, 1, 1]], float), np.asfortranarray(K)), {},
     "observation 0 has out-of-range pose_idx=0 or point_idx=40"),
    ((ROT, TR, PTS, np.array([[1e30, 0, 1, 1]]), K), {},
     "observation 0 has out-of-range pose_idx=18446744073709551615 or point_idx=0"),
    ((ROT, TR, PTS, OBS, np.asfortranarray(K)), dict(robust="l2"), CONTIG.format("k")),
    ((ROT, TR, PTS, OBS, K), dict(robust="L2", solver="x"), 'unknown robust kernel: "l2"'),
    ((ROT, TR, PTS, OBS, K), dict(robust="HUB\"ER\u00c4"), 'unknown robust kernel: "hub\\"er\u00e4"'),
    ((ROT, TR, PTS, OBS, K), dict(pose_prior_centers=np.zeros((5, 3), np.float32), solver="x"),
     "pose_prior_centers and pose_prior_sigmas must both be provided or both omitted"),
    ((ROT, TR, PTS, OBS, K), dict(pose_prior_sigmas=np.zeros(5, np.float32)),
     "pose_prior_centers and pose_prior_sigmas must both be provided or both omitted"),
    ((ROT, TR, PTS, OBS, K), dict(pose_prior_centers=np.zeros((4, 3), np.float32),
                                  pose_prior_sigmas=np.zeros(4, np.float32)),
     "pose_prior_centers must be (P, 3) float32 matching poses"),
    ((ROT, TR, PTS, OBS, K), dict(pose_prior_centers=np.zeros((5, 3), np.float32),
                                  pose_prior_sigmas=np.zeros(4, np.float32)),
     "pose_prior_sigmas must be (P,) float32 matching poses"),
    ((ROT, TR, PTS, OBS, K), dict(solver="GN"), "unknown solver \"gn\" (expected 'lm' or 'schur')"),
    ((ROT, TR, PTS, OBS, K), dict(fixed_pose_indices=[0, 1, 2, 3, 4], fix_all_points=True),
     "Optimization error: Numerical instability: No variables in problem"),
    ((ROT, TR, PTS, OBS, K), dict(fixed_pose_indices=[0, 1, 2, 3, 4], solver="schur"),
     "All variables are fixed \u2014 nothing to optimise"),
])
def test_value_errors(args, kwargs, text):
    with pytest.raises(ValueError) as info:
        ba(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(rotations=ROT.astype(np.float32)), TypeError, "argument 'rotations': "),
    (dict(translations=TR.ravel()), TypeError, "argument 'translations': "),
    (dict(points=PTS.tolist()), TypeError, "argument 'points': 'list' object is not an instance of"),
    (dict(observations=OBS.astype(np.float32)), TypeError, "argument 'observations': "),
    (dict(k=K.ravel()), TypeError, "argument 'k': "),
    (dict(fixed_pose_indices="0"), TypeError, "argument 'fixed_pose_indices': Can't extract `str` to `Vec`"),
    (dict(fixed_pose_indices=[-1]), OverflowError, ""),
    (dict(fix_all_points=1), TypeError, "argument 'fix_all_points': "),
    (dict(max_iterations=-1), OverflowError, ""),
    (dict(max_iterations=2**64), OverflowError, ""),
    (dict(robust=None), TypeError, "argument 'robust': "),
    (dict(robust_scale="1"), TypeError, "argument 'robust_scale': "),
    (dict(solver=1), TypeError, "argument 'solver': "),
    (dict(obs_depths=np.ones(M)), TypeError, "argument 'obs_depths': "),
    (dict(obs_sigmas=np.ones((M, 1), np.float32)), TypeError, "argument 'obs_sigmas': "),
    (dict(pose_prior_centers=np.zeros((5, 3))), TypeError, "argument 'pose_prior_centers': "),
    (dict(pose_prior_sigmas=[1.0] * 5), TypeError, "argument 'pose_prior_sigmas': "),
])
def test_argument_conversion_errors(kwargs, exc, text):
    args = dict(rotations=ROT, translations=TR, points=PTS, observations=OBS, k=K)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        ba(**args)
    assert str(info.value).startswith(text)


def test_conversion_comes_before_the_shape_checks():
    with pytest.raises(TypeError, match="^argument 'solver'"):
        ba(np.zeros((2, 3, 4)), TR, PTS, OBS, K, solver=3)


@NO_ASAN
def test_a_dense_system_that_cannot_be_allocated_raises_memory_error():
    text = memory_error_of("""
        import numpy as np
        import zorvane.g3d as g3d
        n = 20000  # 6*2 + 3n unknowns: a dense system of 14 GB
        pts = np.random.default_rng(0).uniform(-1, 1, (n, 3))
        obs = np.array([[i, j, 320.0, 240.0] for i in range(2) for j in range(n)])
        k = np.array([[500.0, 0, 320], [0, 500, 240], [0, 0, 1]])
        g3d.bundle_adjust(np.stack([np.eye(3)] * 2), np.array([[0.0, 0, 5], [-1.0, 0, 5]]), pts, obs, k)
    """)
    assert text == "bundle_adjust: not enough memory for the dense system of the 'lm' solver; use solver='schur'"
