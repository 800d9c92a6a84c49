"""The package tree: names, order of registration, aliases, constants."""
import importlib
import importlib.util
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import zorvane
import zorvane.cpu
import zorvane.image
import zorvane.imgproc

SUBMODULES = ["image", "io", "imgproc", "features", "augmentations", "g3d", "apriltag", "ransac", "cpu",
              "pipeline", "segmentation", "depth"]
ALIASED = ["image", "io", "imgproc", "g3d", "apriltag", "augmentations", "pipeline", "features", "cpu",
           "segmentation", "depth", "cuda"]
IMGPROC_ORDER = [
    "rgb_from_gray", "rgba_from_rgb", "rgb_from_rgba", "rgb_from_bgra", "bgr_from_rgb", "gray_from_rgb",
    "gray_from_rgb_f32", "apply_colormap", "hsv_from_rgb", "rgb_from_hsv", "hls_from_rgb", "rgb_from_hls",
    "xyz_from_rgb", "rgb_from_xyz", "lab_from_rgb", "rgb_from_lab", "luv_from_rgb", "rgb_from_luv",
    "linear_rgb_from_rgb", "rgb_from_linear_rgb", "ycbcr_from_rgb", "rgb_from_ycbcr", "yuv_from_rgb",
    "rgb_from_yuv", "sepia_from_rgb", "rgb_from_bayer", "rgb_from_yuyv", "rgb_from_uyvy", "rgb_from_yvyu",
    "rgb_from_nv12", "rgb_from_nv21", "rgb_from_i420", "rgb_from_yv12", "yuyv_from_rgb", "nv12_from_rgb",
    "add_weighted", "compute_histogram", "equalize_hist", "clahe", "Sift", "SiftKeypoint", "canny",
    "connected_components", "resize", "warp_affine", "warp_perspective", "horizontal_flip", "vertical_flip",
    "crop", "gaussian_blur", "box_blur", "median_blur", "bilateral_filter", "sobel", "pyrdown", "pyrup",
    "build_pyramid", "dilate", "erode", "adjust_brightness", "normalize_mean_std",
]


def registered(module):
    return list(getattr(module, "__all__", []))


def test_version_and_docstring():
    assert zorvane.__version__ == "0.2.0"
    ext = sys.modules["zorvane.zorvane"]
    assert ext.__name__ == "zorvane.zorvane"
    assert ext.__doc__ == ""


def test_root_all_follows_the_tree_order():
    names = registered(sys.modules["zorvane.zorvane"])
    assert names[0] == "__version__"
    present = [n for n in names if n in SUBMODULES]
    assert present == SUBMODULES
    tail = [n for n in names if n in ("IMAGENET_MEAN", "IMAGENET_STD", "cuda")]
    assert tail == ["IMAGENET_MEAN", "IMAGENET_STD", "cuda"]
    assert names.index("depth") < names.index("IMAGENET_MEAN")
    assert names[-1] == "cuda"


def test_every_name_in_all_is_an_attribute():
    for module in [sys.modules["zorvane.zorvane"], zorvane.image, zorvane.imgproc, zorvane.cpu, zorvane.apriltag]:
        for name in registered(module):
            assert hasattr(module, name), (module, name)


def test_imgproc_names_follow_the_tree_order():
    names = registered(zorvane.imgproc)
    assert all(n in IMGPROC_ORDER for n in names)
    assert names == [n for n in IMGPROC_ORDER if n in names]


@pytest.mark.parametrize("short", ALIASED)
def test_aliases_are_the_attached_modules(short):
    module = getattr(zorvane, short)
    assert sys.modules["zorvane." + short] is module
    assert module.__name__ == short


@pytest.mark.parametrize("path", SUBMODULES + ["cuda", "apriltag.family"])
def test_submodules_read_as_loaded_modules_under_their_short_names(path):
    module = zorvane
    for part in path.split("."):
        module = getattr(module, part)
    short = path.split(".")[-1]
    # A spec as a finished import leaves it (not initialising), named as the
    # module is: repr and reload read the same name as without one.
    assert module.__spec__.name == module.__name__ == short
    assert module.__spec__._initializing is False
    assert repr(module) == f"<module '{short}'>"
    with pytest.raises(ImportError, match=f"^module {short} not in sys.modules$"):
        importlib.reload(module)
    if short in ALIASED:
        assert importlib.util.find_spec("zorvane." + short) is module.__spec__


def test_no_alias_for_ransac_or_family():
    assert "zorvane.ransac" not in sys.modules
    assert "zorvane.apriltag.family" not in sys.modules
    assert zorvane.apriltag.family.__name__ == "family"
    assert registered(zorvane.apriltag)[-1] == "family"


def test_image_and_cpu_registration():
    assert registered(zorvane.image) == ["ImageSize", "PixelFormat", "ImageLayout", "Image", "ColorSpace"]
    assert registered(zorvane.cpu) == ["CpuFeatures", "cpu_features"]
    for cls in (zorvane.image.ImageSize, zorvane.image.PixelFormat, zorvane.image.ImageLayout,
                zorvane.image.Image, zorvane.image.ColorSpace):
        assert cls.__module__ == "zorvane.image"
    assert zorvane.cpu.CpuFeatures.__module__ == "zorvane.cpu"
    assert zorvane.cpu.cpu_features.__module__ == "cpu"


def test_imagenet_constants_are_widened_single_precision():
    mean = zorvane.IMAGENET_MEAN
    std = zorvane.IMAGENET_STD
    assert isinstance(mean, tuple) and isinstance(std, tuple)
    assert mean[0] == 0.48500001430511475 and mean[0] != 0.485
    assert mean == tuple(float(np.float32(v)) for v in (0.485, 0.456, 0.406))
    assert std == tuple(float(np.float32(v)) for v in (0.229, 0.224, 0.225))


def all_functions():
    for module in [zorvane.image, zorvane.imgproc, zorvane.cpu]:
        for name in registered(module):
            obj = getattr(module, name)
            if callable(obj) and not isinstance(obj, type):
                yield obj


def test_inspect_signature_works_on_every_function():
    funcs = list(all_functions())
    assert funcs
    for fn in funcs:
        inspect.signature(fn)
    assert str(inspect.signature(zorvane.cpu.cpu_features)) == "()"
    assert str(inspect.signature(zorvane.image.Image.from_dlpack)) == "(obj)"


def test_constructor_signatures():
    from zorvane.image import Image, ImageLayout, ImageSize

    assert str(inspect.signature(Image)) == "(data, mode=None, color_space=None)"
    assert str(inspect.signature(ImageSize)) == "(width, height)"
    assert str(inspect.signature(ImageLayout)) == "(image_size, channels, pixel_format)"


# ---- the manifest reader ----------------------------------------------------------

# (rows of the synthetic manifest as (module, name, hook), what each hook
# contributes, the RuntimeError text); the module filled is "m".
MANIFEST_FAULTS = [
    ([("m", "x", "hook_a"), ("m", "y", "hook_a")], {"hook_a": ["x"]},
     "m: the manifest lists 'y', which hook_a does not contribute"),
    ([("m", "x", "hook_a"), ("m", "y", "hook_b")], {"hook_a": ["x", "y"], "hook_b": ["y"]},
     "m: hook_a contributes 'y', which the manifest does not list for it"),
    ([("m", "x", "hook_a")], {"hook_a": ["x", "z"]},
     "m: hook_a contributes 'z', which the manifest does not list for it"),
    ([("m", "x", "hook_a")], {"hook_a": ["x", "x"]}, "m: hook_a contributes 'x' twice"),
    ([("m", "x", "hook_a"), ("m", "x", "hook_b")], {"hook_a": ["x"], "hook_b": ["x"]},
     "m: the manifest lists 'x' twice (hook_a, hook_b)"),
    ([("other", "x", "hook_a")], {"hook_a": ["x"]}, "m: the manifest lists no names for 'm'"),
]


@pytest.mark.parametrize("rows, contributions, text", MANIFEST_FAULTS)
def test_manifest_faults_fail_naming_module_name_and_hook(hooks, rows, contributions, text):
    with pytest.raises(RuntimeError) as info:
        hooks.fill_from_manifest("m", rows, contributions)
    assert str(info.value) == text


def test_manifest_order_is_the_modules_order(hooks):
    rows = [("m", "x", "hook_a"), ("other", "w", "hook_c"), ("m", "y", "hook_b"), ("m", "z", "hook_a")]
    # Each hook runs once; the order a hook adds its names in does not matter.
    assert hooks.fill_from_manifest("m", rows, {"hook_a": ["z", "x"], "hook_b": ["y"]}) == ["x", "y", "z"]


# ---- NumPy that cannot be imported ---------------------------------------------------

NUMPY_IMPORT = """
import sys

class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "numpy":
            raise {raised}("numpy refused")
        return None

sys.meta_path.insert(0, Refuse())
try:
    import zorvane
except BaseException as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize("raised, printed", [
    ("ImportError", "RuntimeError Failed to access NumPy array API capsule: numpy refused"),
    ("KeyboardInterrupt", "KeyboardInterrupt numpy refused"),
    ("MemoryError", "MemoryError numpy refused"),
])
def test_a_failed_numpy_import_fails_the_import(raised, printed):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", NUMPY_IMPORT.format(raised=raised)], capture_output=True,
                          text=True, env=env, timeout=120)
    assert proc.stdout.strip() == printed, proc.stderr
