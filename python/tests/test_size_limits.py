"""Sizes at the edges of what the process can hold: images of no bytes whose
other sides are huge, a structuring element far larger than its image, and a
thread pool that cannot start all of its threads.

Each case runs in a child interpreter with a time limit, so that a hang or an
abort fails the case instead of taking the test run down."""
import os
import subprocess
import sys
import textwrap

import pytest

from test_pose_graph import NO_ASAN


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (exit status, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


# ---- images of no bytes ------------------------------------------------------------------------------------------

R = 2**40  # rows (or columns) of an image with no bytes: a loop over them would never end
ZERO_BYTE_CASES = [
    # (call on z(shape, dtype) / Image; the result's shape)
    ("Image(z((R, 0, 1))).flip_horizontal()", (R, 0, 1)),
    ("Image(z((R, 0, 1))).flip_vertical()", (R, 0, 1)),
    ("Image(z((R, 0, 4))).flip_horizontal()", (R, 0, 4)),
    ("Image(z((R, 0, 4))).flip_vertical()", (R, 0, 4)),
    ("Image(z((R, 0, 3), 'uint16')).flip_horizontal()", (R, 0, 3)),
    ("Image(z((R, 0, 3), 'float32')).flip_vertical()", (R, 0, 3)),
    ("Image(z((R, 0, 1))).rotate(180)", (R, 0, 1)),
    ("Image(z((R, 0, 3))).rotate(180)", (R, 0, 3)),
    ("Image(z((R, 0, 4))).rotate(-180)", (R, 0, 4)),
    ("Image(z((2**20, 2**20, 0))).flip_horizontal()", (2**20, 2**20, 0)),
    ("Image(z((2**20, 2**20, 0))).rotate(90)", (2**20, 2**20, 0)),
    ("Image(z((2**20, 2**20, 0))).rotate(180)", (2**20, 2**20, 0)),
    ("Image(z((R, 0, 4))).to_rgb()", (R, 0, 3)),
    ("Image(z((R, 0, 4))).convert('RGB')", (R, 0, 3)),
    ("Image(z((R, 0, 4))).convert('L')", (R, 0, 1)),
    ("Image(z((R, 0, 1))).colormap('jet')", (R, 0, 3)),
    ("A.RandomHorizontalFlip(1.0)(Image(z((R, 0, 4))))", (R, 0, 4)),
    ("A.RandomVerticalFlip(1.0)(Image(z((R, 0, 1))))", (R, 0, 1)),
    ("ip.rgb_from_rgba(z((R, 0, 4)))", (R, 0, 3)),
    ("ip.rgb_from_bgra(z((R, 0, 4)))", (R, 0, 3)),
    ("ip.apply_colormap(z((R, 0, 1)), 'jet')", (R, 0, 3)),
    ("ip.add_weighted(z((R, 0, 3)), 0.5, z((R, 0, 3)), 0.5, 0.0)", (R, 0, 3)),
    ("ip.normalize_mean_std(z((R, 0, 3)), [0.5] * 3, [0.2] * 3)", (R, 0, 3)),
    ("ip.rgb_from_yuyv(z(0), 0, R)", (R, 0, 3)),
    ("ip.rgb_from_nv12(z(0), 0, R)", (R, 0, 3)),
    ("ip.rgb_from_i420(z(0), 0, R)", (R, 0, 3)),
    ("ip.yuyv_from_rgb(z((R, 0, 3)))", (0,)),
    ("ip.nv12_from_rgb(z((R, 0, 3)))", (0,)),
    ("(len(S.mask_to_rle(z((R, 0)))),)", (1,)),
]


@pytest.mark.parametrize("call,shape", ZERO_BYTE_CASES, ids=[c for c, _ in ZERO_BYTE_CASES])
def test_an_image_of_no_bytes_costs_constant_time(call, shape):
    """A loop over 2^40 empty rows would run for hours; the time limit of the
    child leaves room for a loaded machine and none for such a loop."""
    status, out, err = run_child(f"""
        import numpy as np
        import zorvane.augmentations as A
        import zorvane.imgproc as ip
        import zorvane.segmentation as S
        from zorvane.image import Image
        R = {R}
        z = lambda shape, dtype="uint8": np.zeros(shape, dtype)
        r = {call}
        print(tuple(r.shape) if hasattr(r, "shape") else r)
    """, timeout=30)
    assert status == 0, err
    assert out.strip() == repr(tuple(shape))


# ---- structuring elements far larger than their image ------------------------------------------------------------

HUGE_ELEMENTS = [  # (call, which extreme each output sample takes)
    ("ip.dilate(img, 'ellipse', (65536, 65536))", "img.max(axis=(0, 1))"),
    ("ip.erode(img, 'ellipse', (65536, 65536), 'reflect101')", "img.min(axis=(0, 1))"),
    ("ip.erode(Image(img), 'box', (2**40, 2**40), 'wrap').numpy()", "img.min(axis=(0, 1))"),
    ("ip.dilate(img, 'cross', (2**31 + 1, 2**31 + 1), 'constant', 255)", "255"),
    ("ip.dilate(img, 'ellipse', (2**63, 1))", "img.max(axis=0, keepdims=True)"),
]


@pytest.mark.parametrize("call,extreme", HUGE_ELEMENTS, ids=[c for c, _ in HUGE_ELEMENTS])
def test_a_huge_element_over_a_small_image_costs_what_the_image_does(call, extreme):
    """A 65536 x 65536 ellipse over a 32 x 48 image once took a 4 GiB mask and
    tens of GiB of padded rows before failing after seconds, and (2^63, 1)
    surfaced "cannot create std::vector larger than max_size()". The element
    reaches every pixel from every position (a 2^63-row ellipse of width one
    does so down each column), so the result is the channel's extreme."""
    status, out, err = run_child(f"""
        import numpy as np
        import zorvane.imgproc as ip
        from zorvane.image import Image
        img = np.random.default_rng(5).integers(0, 256, (32, 48, 3), dtype=np.uint8)
        got = {call}
        print(bool((got == np.broadcast_to({extreme}, img.shape)).all()), got.shape)
    """, timeout=30)
    assert status == 0, err
    assert out.split() == ["True", "(32,", "48,", "3)"], out


# ---- a pool that cannot start all of its threads -----------------------------------------------------------------

CAPPED_CALLS = {
    "icp_vanilla": "g3d.icp_vanilla(pts, pts + 0.01, np.eye(3), np.zeros(3), ICPConvergenceCriteria(5, 0.0)).num_iterations",
    "sample_depth": "sample_depth(depth, masks)[0][1]",
}


@NO_ASAN
@pytest.mark.parametrize("headroom_mib", [16, 48, 96, 160, 1024])
@pytest.mark.parametrize("name", list(CAPPED_CALLS))
def test_a_capped_address_space_gives_a_result_or_an_exception(name, headroom_mib):
    """The address space is capped a little above what the child uses before
    its first parallel call, so the pool cannot start all of its workers
    (each takes a 4 MiB stack): the call returns its result or raises, and the
    process ends normally (it used to abort from a worker thread)."""
    status, out, err = run_child(f"""
        import resource
        import numpy as np
        from zorvane import g3d, ICPConvergenceCriteria
        from zorvane.depth import sample_depth
        rng = np.random.default_rng(0)
        pts = rng.random((50000, 3))
        depth = rng.integers(1, 65535, (480, 640), dtype=np.uint16)
        masks = [rng.integers(0, 2, (480, 640), dtype=np.uint8) for _ in range(8)]
        use = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
        cap = use + ({headroom_mib} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
        try:
            print("result", {CAPPED_CALLS[name]})
        except (MemoryError, RuntimeError) as e:
            print("raised", type(e).__name__)
    """, timeout=120)
    assert status == 0, err
    assert out.split()[0] in ("result", "raised"), out
    if headroom_mib >= 1024:  # room for every worker and the work: the call completes
        assert out.split() == ["result", "5" if name == "icp_vanilla" else "True"], out
