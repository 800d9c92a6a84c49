"""The scripts a newcomer runs first: every example and `scripts/demo.py
--quick`, each in a child process that cannot import OpenCV, PIL or SciPy
(they must work with zorvane and NumPy alone), checked for what they print."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Runs a script as `python script args...` would, with the test oracles made
# unimportable.
RUNNER = """
import runpy, sys
for name in ("cv2", "PIL", "scipy", "apriltag"):
    sys.modules[name] = None
script = sys.argv[1]
sys.argv = sys.argv[1:]
sys.path.insert(0, str(__import__("pathlib").Path(script).parent))
runpy.run_path(script, run_name="__main__")
"""


def run(script, *args, cwd):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", RUNNER, str(ROOT / script), *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def numbers(pattern, text):
    m = re.search(pattern, text)
    assert m, f"{pattern!r} not in:\n{text}"
    return [float(g) for g in m.groups()]


def check_image_tour(out, tmp):
    assert "network input tensor: shape (3, 224, 224), dtype float32" in out
    assert "(generated test card)" in out
    assert len(list(pathlib.Path(tmp).glob("*.png"))) >= 5


def check_filters(out, tmp):
    (regions,) = numbers(r"after closing: (\d+) connected regions", out)
    assert regions > 5
    assert (pathlib.Path(tmp) / "filters.png").stat().st_size > 10000


def check_features(out, tmp):
    for name in ("ORB", "SIFT"):
        matches, inliers, error = numbers(name + r": (\d+) matches, (\d+) inliers, corner error ([\d.]+) px", out)
        assert inliers > 50 and error < 3, out


def check_apriltag(out, tmp):
    assert "found ids [0, 1, 2, 3]" in out
    for pos, rot in re.findall(r"position error ([\d.]+) mm, rotation error ([\d.]+) deg", out):
        assert float(pos) < 10 and float(rot) < 1, out


def check_two_view_pnp(out, tmp):
    rot, direction = numbers(r"rotation error ([\d.]+) deg, translation direction error ([\d.]+) deg", out)
    assert rot < 1 and direction < 3, out
    rot, shift = numbers(r"PnP: \d+ inliers, rotation error ([\d.]+) deg, translation error ([\d.]+) mm", out)
    assert rot < 0.5 and shift < 20, out


def check_ba_icp(out, tmp):
    before, = numbers(r"RMS before ([\d.]+) px", out)
    after, = numbers(r"iterations ([\d.]+) px \(converged: True", out)
    assert before > 3 and after < 0.8, out
    rot, = numbers(r"ICP: \d+ iterations, RMSE \S+, rotation error ([\d.]+) deg", out)
    assert rot < 0.01, out


def check_augmentations(out, tmp):
    assert out.count("Image(mode=RGB, size=400x400, dtype=uint8)") == 3
    assert "batch of 2 x (3, 224, 224)" in out and "same buffer each call: True" in out
    assert "letterboxed Tensor (1, 3, 320, 320) float32" in out


EXAMPLES = [
    ("image_tour.py", ["-", "OUT"], check_image_tour),
    ("filters.py", ["OUT"], check_filters),
    ("features_matching.py", [], check_features),
    ("apriltag_pose.py", [], check_apriltag),
    ("two_view_pnp.py", [], check_two_view_pnp),
    ("bundle_adjust_icp.py", [], check_ba_icp),
    ("augmentations_pipeline.py", [], check_augmentations),
]


def test_every_example_is_run():
    scripts = {p.name for p in (ROOT / "examples").glob("*.py")} - {"scenes.py", "drawing.py"}
    assert scripts == {name for name, _, _ in EXAMPLES}


@pytest.mark.parametrize("name,args,check", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_example(name, args, check, tmp_path):
    out = run(f"examples/{name}", *[tmp_path if a == "OUT" else a for a in args], cwd=tmp_path)
    check(out, tmp_path)


def test_readme_example(tmp_path):
    from zorvane.image import Image

    readme = (ROOT / "README.md").read_text()
    code = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    (tmp_path / "readme_example.py").write_text(code + "print(orb.n, edges.shape, x.shape)\n")
    rng = np.random.default_rng(0)
    Image(rng.integers(0, 256, (600, 800, 3), dtype=np.uint8)).save(str(tmp_path / "photo.jpg"))
    out = run(tmp_path / "readme_example.py", cwd=tmp_path)
    assert out.split()[1:] == ["(480,", "640,", "1)", "(3,", "224,", "224)"] and int(out.split()[0]) > 100
    assert Image.open(str(tmp_path / "gray.png")).mode == "L"


def test_demo_quick(tmp_path):
    from zorvane import io

    out = run("scripts/demo.py", "--quick", "--out", tmp_path, cwd=tmp_path)
    assert "results off against the truth" not in out
    listed = [pathlib.Path(line.strip()) for line in out.splitlines() if line.strip().endswith(".png")]
    names = ["apriltags.png", "features_matching.png", "two_view_pnp.png", "bundle_adjustment_icp.png",
             "augmentations.png", "codecs.png"]
    assert [p.name for p in listed] == names
    for p in listed:
        assert p.parent == tmp_path
        img = io.read_image_png_u8(str(p), "rgb")
        assert img.shape[0] > 150 and img.shape[1] > 250 and img.std() > 10, p
    (found,) = numbers(r"detected (\d+) of 8 tags", out)
    assert found == 8
