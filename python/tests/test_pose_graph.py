"""zorvane.g3d.pose_graph_optimize: argument conversion, shape and index checks
in their order, the solver's errors, and convergence on a loop with drift
against scipy.optimize.least_squares on the same residuals."""
import inspect
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.optimize import least_squares
from scipy.spatial.transform import Rotation

import zorvane.g3d as g3d

pgo = g3d.pose_graph_optimize


# ---- a small SE(3) model in float64 ---------------------------------------------

def skew(w):
    return np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])


def se3_log(r, t):
    """[upsilon, omega] of the rigid motion (r, t), translational part first."""
    w = Rotation.from_matrix(r).as_rotvec()
    th = np.linalg.norm(w)
    if th < 1e-12:
        return np.concatenate([t, w])
    big_w = skew(w)
    q = (1 - th * np.cos(th / 2) / (2 * np.sin(th / 2))) / th**2
    return np.concatenate([(np.eye(3) - big_w / 2 + q * big_w @ big_w) @ t, w])


def compose(a, b):
    return a[0] @ b[0], a[0] @ b[1] + a[1]


def inverse(a):
    return a[0].T, -a[0].T @ a[1]


def ring(n, radius=5.0):
    """World-to-camera poses of n cameras spread around a circle (nothing is
    projected here, so where they look does not matter)."""
    poses = []
    for i in range(n):
        a = 2 * np.pi * i / n
        r = Rotation.from_rotvec([0, -a, 0]).as_matrix()
        c = np.array([radius * np.sin(a), 0.3 * np.sin(3 * a), -radius * np.cos(a)])
        poses.append((r, -r @ c))
    return poses


def arrays(poses):
    return np.array([p[0] for p in poses]), np.array([p[1] for p in poses])


def edge_row(a, b, z, w=1.0):
    return np.concatenate([[a, b], z[0].ravel(), z[1], [w]])


def relative(a, b):
    return compose(b, inverse(a))


def noisy(rng, rot, tr):
    return Rotation.from_rotvec(rng.normal(0, rot, 3)).as_matrix(), rng.normal(0, tr, 3)


def loop_problem(n, seed=0):
    """Nearly exact odometry around a loop plus a loop closure, and a start
    that chains a much worse odometry (error growing along the loop)."""
    rng = np.random.default_rng(seed)
    truth = ring(n)
    edges, start = [], [truth[0]]
    for i in range(n - 1):
        rel = relative(truth[i], truth[i + 1])
        edges.append(edge_row(i, i + 1, compose(noisy(rng, 1e-3, 2e-3), rel)))
        start.append(compose(compose(noisy(rng, 0.02, 0.05), rel), start[-1]))
    edges.append(edge_row(n - 1, 0, relative(truth[n - 1], truth[0]), 2.0))
    return truth, start, np.array(edges)


def reference_solution(start, edges, fixed):
    """scipy.optimize.least_squares on weight * log(Z^-1 T_b T_a^-1)."""
    n = len(start)
    free = [i for i in range(n) if i not in fixed]
    measured = [(int(e[0]), int(e[1]), inverse((e[2:11].reshape(3, 3), e[11:14])), e[14]) for e in edges]

    def poses_of(x):
        poses = list(start)
        for k, i in enumerate(free):
            poses[i] = (Rotation.from_rotvec(x[6 * k + 3:6 * k + 6]).as_matrix(), x[6 * k:6 * k + 3])
        return poses

    def residuals(x):
        p = poses_of(x)
        return np.concatenate([w * se3_log(*compose(z_inv, relative(p[a], p[b]))) for a, b, z_inv, w in measured])

    x0 = np.concatenate([np.concatenate([start[i][1], Rotation.from_matrix(start[i][0]).as_rotvec()]) for i in free])
    sol = least_squares(residuals, x0, xtol=1e-12, ftol=1e-12, gtol=1e-12)
    return poses_of(sol.x)


def worst_errors(rotations, translations, poses):
    rot = max(np.linalg.norm(rotations[i] - p[0]) / np.sqrt(2) for i, p in enumerate(poses))
    tr = max(np.linalg.norm(translations[i] - p[1]) for i, p in enumerate(poses))
    return rot, tr


# ---- results ---------------------------------------------------------------------

def test_signature():
    assert str(inspect.signature(pgo)) == "(rotations, translations, edges, fixed_pose_indices, max_iterations=30)"
    assert pgo.__doc__.startswith("Solve a pose graph.")
    assert "`T_ab_meas` = transform from cam_a to cam_b" in pgo.__doc__
    assert "`(rotations_opt, translations_opt, iterations, converged)`" in pgo.__doc__


def test_loop_with_drift_matches_the_least_squares_optimum():
    truth, start, edges = loop_problem(30)
    rot, tr = arrays(start)
    r_opt, t_opt, iterations, converged = pgo(rot, tr, edges, [0])
    assert r_opt.shape == (30, 3, 3) and t_opt.shape == (30, 3)
    assert r_opt.dtype == np.float64 and t_opt.dtype == np.float64
    assert type(iterations) is int and type(converged) is bool
    assert converged and 0 < iterations <= 30
    assert worst_errors(rot, tr, truth)[1] > 0.5
    ref = reference_solution(start, edges, {0})
    err_rot, err_tr = worst_errors(r_opt, t_opt, ref)
    assert err_rot < 2e-4 and err_tr < 2e-3
    # Rotations come back orthonormal.
    np.testing.assert_allclose(np.einsum("nji,njk->nik", r_opt, r_opt), np.broadcast_to(np.eye(3), (30, 3, 3)),
                               atol=1e-6)
    # The inputs are only read.
    np.testing.assert_array_equal(rot, arrays(start)[0])


def test_consistent_graph_returns_its_input():
    poses = ring(5)
    rot, tr = arrays(poses)
    edges = np.array([edge_row(i, i + 1, relative(poses[i], poses[i + 1])) for i in range(4)])
    r_opt, t_opt, _, converged = pgo(rot, tr, edges, [0])
    assert converged
    np.testing.assert_allclose(r_opt, rot, atol=1e-6)
    np.testing.assert_allclose(t_opt, tr, atol=1e-5)
    assert not np.shares_memory(r_opt, rot) and not np.shares_memory(t_opt, tr)


def test_fixed_and_unreferenced_poses_come_back_bit_for_bit():
    poses = ring(6)
    rot, tr = arrays(poses)
    rng = np.random.default_rng(1)
    z = compose(noisy(rng, 0.05, 0.1), relative(poses[1], poses[2]))
    edges = np.array([edge_row(1, 2, z), edge_row(2, 3, relative(poses[2], poses[3]))])
    r_opt, t_opt, _, _ = pgo(rot, tr, edges, [1, 3, 99])
    for i in (0, 1, 3, 4, 5):
        assert r_opt[i].tobytes() == rot[i].tobytes() and t_opt[i].tobytes() == tr[i].tobytes()
    assert not np.allclose(r_opt[2], rot[2], atol=1e-4)


@pytest.mark.parametrize("index, pose", [(-1.0, 0), (-0.5, 0), (1.9, 1), (np.nan, 0), (2.999, 2)])
def test_edge_indices_truncate_toward_zero(index, pose):
    poses = ring(3)
    rot, tr = arrays(poses)
    z = (Rotation.from_rotvec([0, 0.2, 0]).as_matrix(), np.array([0.5, 0, 0]))
    other = 1 if pose != 1 else 2
    by_float = pgo(rot, tr, np.array([edge_row(other, index, z)]), [other])
    by_int = pgo(rot, tr, np.array([edge_row(other, pose, z)]), [other])
    for a, b in zip(by_float, by_int):
        np.testing.assert_array_equal(a, b)


def test_weight_sign_does_not_matter_and_zero_weight_contributes_nothing():
    poses = ring(3)
    rot, tr = arrays(poses)
    z1 = (Rotation.from_rotvec([0, 0.1, 0]).as_matrix(), np.array([0.3, 0, 0]))
    z2 = (Rotation.from_rotvec([0.1, 0, 0]).as_matrix(), np.array([0, 0.2, 0]))
    pos = pgo(rot, tr, np.array([edge_row(0, 1, z1, 2.0), edge_row(0, 1, z2, 0.5)]), [0])
    neg = pgo(rot, tr, np.array([edge_row(0, 1, z1, -2.0), edge_row(0, 1, z2, -0.5)]), [0])
    np.testing.assert_array_equal(pos[0], neg[0])
    np.testing.assert_array_equal(pos[1], neg[1])
    zero = pgo(rot, tr, np.array([edge_row(0, 1, z1), edge_row(0, 1, z2, 0.0)]), [0])
    want = compose(z1, poses[0])
    np.testing.assert_allclose(zero[0][1], want[0], atol=1e-5)
    np.testing.assert_allclose(zero[1][1], want[1], atol=1e-4)


def test_zero_iterations():
    poses = ring(3)
    rot, tr = arrays(poses)
    z = (Rotation.from_rotvec([0, 0.2, 0]).as_matrix(), np.array([0.5, 0, 0]))
    r_opt, t_opt, iterations, converged = pgo(rot, tr, np.array([edge_row(0, 1, z)]), [0], max_iterations=0)
    assert (iterations, converged) == (0, False)
    np.testing.assert_allclose(r_opt[1], rot[1], atol=1e-6)  # the single-precision round trip
    assert r_opt[2].tobytes() == rot[2].tobytes()


@pytest.mark.parametrize("field, index, value", [
    ("rot", (2, 0, 0), np.nan), ("tr", (1, 1), np.inf), ("edges", (1, 5), np.nan), ("edges", (0, 14), np.inf),
])
def test_non_finite_inputs_end_unconverged(field, index, value):
    poses = ring(4)
    data = dict(zip(("rot", "tr"), arrays(poses)))
    data["edges"] = np.array([edge_row(i, i + 1, relative(poses[i], poses[i + 1])) for i in range(3)])
    data[field][index] = value
    # Every step is rejected until the damping exceeds its cap.
    _, _, iterations, converged = pgo(data["rot"], data["tr"], data["edges"], [0], max_iterations=1000)
    assert not converged and iterations < 1000


# ---- errors in their order ----------------------------------------------------------

ROT = arrays(ring(3))[0]
TR = arrays(ring(3))[1]
EDGES = np.array([edge_row(0, 1, relative(*ring(3)[:2]))])
SHAPE = "rotations must be (P, 3, 3) float64"
TRANS = "translations must be (P, 3) matching rotations[0]"
EDGE_SHAPE = "edges must be (E, 15) float64: [pose_a, pose_b, R(9), t(3), weight]"
CONTIG = "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"


@pytest.mark.parametrize("args, text", [
    ((np.zeros((2, 3, 4)), np.zeros((2, 3)), EDGES, [0]), SHAPE),
    ((np.zeros((2, 4, 3)), np.zeros((3, 3)), np.zeros((1, 14)), [0]), SHAPE),
    ((np.zeros((2, 3, 3)), np.zeros((3, 3)), EDGES, [0]), TRANS),
    ((np.zeros((2, 3, 3)), np.zeros((2, 4)), np.zeros((1, 14)), [0]), TRANS),
    ((ROT, TR, np.zeros((1, 14)), [0]), EDGE_SHAPE),
    ((ROT, TR, np.zeros((15, 1)), [0]), EDGE_SHAPE),
    ((np.zeros((3, 3, 3)).transpose(1, 0, 2)[:, :, :], TR, EDGES, [0]), CONTIG.format("rotations")),
    ((ROT, np.zeros((3, 3)).T, EDGES, [0]), CONTIG.format("translations")),
    ((ROT, TR, np.zeros((15, 2)).T, [0]), CONTIG.format("edges")),
    ((ROT, TR, np.array([EDGES[0], edge_row(0, 5, relative(*ring(3)[:2]))]), [0]),
     "edge 1 has out-of-range pose index (a=0, b=5, n=3)"),
    ((ROT, TR, np.array([edge_row(1e30, 0, relative(*ring(3)[:2]))]), [0]),
     "edge 0 has out-of-range pose index (a=18446744073709551615, b=0, n=3)"),
    ((np.zeros((0, 3, 3)), np.zeros((0, 3)), np.zeros((0, 15)), []), "Invalid input: empty poses"),
    ((np.zeros((0, 3, 3)), np.zeros((0, 3)), np.zeros((1, 15)), []),
     "edge 0 has out-of-range pose index (a=0, b=0, n=0)"),
    ((ROT, TR, np.zeros((0, 15)), [0]), "Invalid input: empty edges"),
    ((ROT, TR, EDGES, [0, 1]), "Optimizer error: Numerical instability: No variables in problem"),
])
def test_value_errors(args, text):
    with pytest.raises(ValueError) as info:
        pgo(*args)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(rotations=ROT.astype(np.float32)), TypeError, "argument 'rotations': "),
    (dict(rotations=ROT[0]), TypeError, "argument 'rotations': "),
    (dict(rotations=ROT.tolist()), TypeError, "argument 'rotations': 'list' object is not an instance of"),
    (dict(translations=TR.ravel()), TypeError, "argument 'translations': "),
    (dict(edges=EDGES.astype(np.float32)), TypeError, "argument 'edges': "),
    (dict(fixed_pose_indices="0"), TypeError, "argument 'fixed_pose_indices': Can't extract `str` to `Vec`"),
    (dict(fixed_pose_indices=None), TypeError, "argument 'fixed_pose_indices': "),
    (dict(fixed_pose_indices=[0.0]), TypeError, "argument 'fixed_pose_indices': "),
    (dict(fixed_pose_indices=[-1]), OverflowError, ""),
    (dict(max_iterations=-1), OverflowError, ""),
    (dict(max_iterations=2**64), OverflowError, ""),
    (dict(max_iterations="3"), TypeError, "argument 'max_iterations': "),
])
def test_argument_conversion_errors(kwargs, exc, text):
    args = dict(rotations=ROT, translations=TR, edges=EDGES, fixed_pose_indices=[0])
    args.update(kwargs)
    with pytest.raises(exc) as info:
        pgo(**args)
    assert str(info.value).startswith(text)


def test_conversion_comes_before_the_shape_checks():
    with pytest.raises(TypeError, match="^argument 'max_iterations'"):
        pgo(np.zeros((2, 3, 4)), TR, EDGES, [0], "x")


def test_missing_fixed_pose_indices():
    with pytest.raises(TypeError, match="fixed_pose_indices"):
        pgo(ROT, TR, EDGES)


def memory_error_of(code):
    """Runs `code` in a child interpreter whose address space is limited to
    3 GiB; returns the text of the MemoryError it raised (None if none)."""
    script = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\ntry:\n" + \
        textwrap.indent(textwrap.dedent(code), "    ") + "\nexcept MemoryError as e:\n    print(e)\n"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip() or None


NO_ASAN = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="address-space limits break ASan")


@NO_ASAN
def test_a_dense_system_that_cannot_be_allocated_raises_memory_error():
    text = memory_error_of("""
        import numpy as np
        import zorvane.g3d as g3d
        n = 20000  # 6n unknowns: a dense system of 57.6 GB
        rot = np.broadcast_to(np.eye(3), (n, 3, 3)).copy()
        edges = np.zeros((n - 1, 15))
        edges[:, 0], edges[:, 1] = np.arange(n - 1), np.arange(1, n)
        edges[:, 2:11] = np.eye(3).ravel()
        edges[:, 14] = 1.0
        g3d.pose_graph_optimize(rot, np.zeros((n, 3)), edges, [0])
    """)
    assert text == "pose_graph_optimize: not enough memory for the dense system of the movable poses"
