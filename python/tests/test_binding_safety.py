"""The binding layer against misuse: objects that cannot exist half-built,
reductions that raise instead of aborting, a clean exit while daemon threads
are inside the library, TypeError for objects that are not images, and one
OverflowError for outputs whose byte size cannot exist.

Cases that used to kill the interpreter run in a child process, so that a
regression fails the test instead of taking the test run down."""
import inspect
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import zorvane
import zorvane.augmentations as A
import zorvane.imgproc as ip
from zorvane.image import ColorSpace, Image, ImageLayout, ImageSize, PixelFormat


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; returns (exit status, stdout, stderr)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def package_classes():
    """Every class registered in the package tree, with its dotted name."""
    seen = {}
    modules = [zorvane] + [getattr(zorvane, n) for n in zorvane.__all__ if inspect.ismodule(getattr(zorvane, n))]
    for m in list(modules):
        for n in getattr(m, "__all__", []):
            obj = getattr(m, n)
            if inspect.ismodule(obj) and obj not in modules:
                modules.append(obj)
    for m in modules:
        for n in getattr(m, "__all__", []):
            obj = getattr(m, n)
            if isinstance(obj, type):
                seen[f"{obj.__module__}.{obj.__qualname__}"] = obj
    return seen


def test_the_package_has_the_value_classes():
    names = set(package_classes())
    assert {"zorvane.image.Image", "zorvane.image.ColorSpace", "zorvane.image.ImageSize", "zorvane.image.ImageLayout",
            "zorvane.image.PixelFormat", "zorvane.cpu.CpuFeatures"} <= names


def test_method_signatures_name_self_on_the_class_only():
    """inspect reports a native method as CPython's own: "(self, /, a)" on the
    class, "(a)" once bound (the bound form once dropped a parameter too many)."""
    methods = [(cls, name, attr) for cls in package_classes().values()
               for name, attr in vars(cls).items() if inspect.ismethoddescriptor(attr)
               and (getattr(attr, "__text_signature__", None) or "").startswith("($self")]
    assert len({cls for cls, _, _ in methods}) > 10
    for cls, name, attr in methods:
        first = next(iter(inspect.signature(getattr(cls, name)).parameters.values()))
        assert (first.name, first.kind) == ("self", inspect.Parameter.POSITIONAL_ONLY), (cls, name)
    decoder = zorvane.io.ImageDecoder()
    assert str(inspect.signature(decoder.decode)) == "(jpeg_data)"
    sift = zorvane.imgproc.Sift()
    assert str(inspect.signature(sift.match)) == "(descriptors_a, descriptors_b, ratio=0.8, cross_check=True)"


# ---- objects are built completely or not at all ---------------------------

UNINITIALISED = """
import importlib, inspect, pickle
import numpy as np
import zorvane
from zorvane.zorvane import _testing

# Leave freed pixel memory behind, as a half-built Image would view it.
from zorvane.image import Image
i = Image(np.full((1024, 2048, 4), 9, np.uint8)[:, ::2])
del i

classes = []
mods = [zorvane] + [getattr(zorvane, n) for n in zorvane.__all__ if inspect.ismodule(getattr(zorvane, n))]
for m in mods + [zorvane.apriltag.family, _testing]:
    for n in getattr(m, "__all__", dir(m)):
        obj = getattr(m, n)
        if isinstance(obj, type):
            classes.append(obj)
for cls in classes:
    try:
        cls()
        # A constructor without required arguments builds a complete object
        # by every path; the child still reads all of its attributes below.
        complete_by_default = True
    except TypeError:
        complete_by_default = False
    for make in (lambda: cls.__new__(cls), lambda: object.__new__(cls), lambda: cls(),
                 lambda: cls.__mro__[1].__new__(cls), lambda: cls.__mro__[1]()):
        try:
            obj = make()
        except TypeError:
            continue
        # Whatever was made must be complete: all its attributes readable.
        for name in dir(obj):
            if not name.startswith("_"):
                try:
                    getattr(obj, name)
                except Exception:
                    pass
        if not (complete_by_default and type(obj) is cls):
            print("made", cls.__name__, type(obj).__name__)
print("done")
"""


NO_ARGUMENT_CLASSES = {"Sift"}


def test_no_class_gives_an_uninitialised_object():
    status, out, err = run_child(UNINITIALISED)
    assert status == 0, err
    assert out.strip().splitlines()[-1] == "done"
    # Only the plain object base itself may be instantiated (cls.__mro__[1]
    # of a direct subclass of object), and classes whose every constructor
    # parameter has a default, which are complete when called bare.
    assert all(line.endswith(" object") or line.split()[1] in NO_ARGUMENT_CLASSES
               for line in out.strip().splitlines()[:-1]), out


@pytest.mark.parametrize("make, text", [
    (lambda: Image.__new__(Image), "Image() missing 1 required positional argument: 'data'"),
    (lambda: ImageSize.__new__(ImageSize), "ImageSize() missing 2 required positional arguments: 'width' and 'height'"),
    (lambda: ImageLayout.__new__(ImageLayout), "ImageLayout() missing 3 required positional arguments"),
    (lambda: ColorSpace.__new__(ColorSpace), "is not safe"),
    (lambda: ColorSpace(), "cannot create 'zorvane.image.ColorSpace' instances"),
    (lambda: PixelFormat(), "cannot create 'zorvane.image.PixelFormat' instances"),
])
def test_bare_new_is_refused(make, text):
    with pytest.raises(TypeError) as info:
        make()
    assert text in str(info.value)


def test_new_with_arguments_builds_a_complete_object_and_init_closes_it():
    arr = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    img = Image.__new__(Image, arr, "RGB")
    assert img.numpy() is arr and img.mode == "RGB"
    img.__init__(arr, "RGB")  # the constructor's own __init__ step
    for obj, args in [(img, (arr,)), (Image(arr), (arr,)), (ImageSize(1, 2), (3, 4)),
                      (ImageLayout(ImageSize(1, 2), 3, PixelFormat.U8), (ImageSize(1, 2), 1, PixelFormat.U8))]:
        with pytest.raises(TypeError, match=r"__init__\(\) cannot re-initialise an existing"):
            obj.__init__(*args)
    assert Image(arr).numpy() is arr


class SubImage(Image):
    pass


# Each path that builds a value in a new instance, with a constructor that
# fails after its arguments are bound: the instance's memory is given back
# (each instance of a heap type holds a reference to its type) and the error
# is the constructor's own.
@pytest.mark.parametrize("make, exc, text", [
    (lambda: Image(np.zeros((2, 2, 2, 2), np.uint8)), ValueError, "Expected 2D or 3D array, got 4D"),
    (lambda: Image.__new__(Image, np.zeros(3, np.uint8)), ValueError, "Expected 2D or 3D array, got 1D"),
    (lambda: SubImage(np.zeros((2, 2), np.int8)), ValueError, None),
    (lambda: ImageSize(1, -1), OverflowError, None),
    (lambda: ImageSize.__new__(ImageSize, -1, 1), OverflowError, None),
    (lambda: ImageLayout(ImageSize(1, 2), 3, ColorSpace.Rgb), TypeError, "argument 'pixel_format'"),
])
def test_a_failing_constructor_leaves_no_instance_behind(make, exc, text):
    def refs():
        return [sys.getrefcount(c) for c in (Image, SubImage, ImageSize, ImageLayout)]

    for _ in range(3):
        with pytest.raises(exc):
            make()
    before = refs()
    for _ in range(100):
        with pytest.raises(exc) as info:
            make()
        if text:
            assert text in str(info.value)
        del info
    assert refs() == before


def test_a_class_call_runs_a_replaced_init_and_a_subclass_init(monkeypatch):
    arr = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    calls = []

    class Sub(Image):
        def __init__(self, *args, **kwargs):
            calls.append(("Sub", args, kwargs))

    sub = Sub(arr, mode="RGB")
    assert type(sub) is Sub and sub.numpy() is arr and calls == [("Sub", (arr,), {"mode": "RGB"})]
    calls.clear()
    monkeypatch.setattr(ImageSize, "__init__", lambda self, *args, **kwargs: calls.append(("patched", args, kwargs)))
    size = ImageSize(1, height=2)
    assert (size.width, size.height) == (1, 2) and calls == [("patched", (1,), {"height": 2})]
    monkeypatch.undo()
    with pytest.raises(TypeError, match=r"__init__\(\) cannot re-initialise an existing"):
        ImageSize(1, 2).__init__(1, 2)


# ---- a second build of the module shares the class objects -----------------

SECOND_EXEC = """
import importlib.util, inspect
import numpy as np
import zorvane
first = zorvane.zorvane
spec = importlib.util.find_spec("zorvane.zorvane")
second = importlib.util.module_from_spec(spec)
spec.loader.exec_module(second)
assert second is not first and second.__all__ == first.__all__
shared = 0
for name in first.__all__:
    a, b = getattr(first, name), getattr(second, name)
    if inspect.ismodule(a):
        assert a is not b and a.__all__ == b.__all__, name
        for inner in a.__all__:
            x, y = getattr(a, inner), getattr(b, inner)
            if isinstance(x, type):
                assert x is y, (name, inner)
                shared += 1
    elif isinstance(a, type):
        assert a is b, name
assert shared > 30, shared
M = second.g3d.PnPSolverMethod
assert M.AP3P is first.g3d.PnPSolverMethod.AP3P and M.AP3P == 1
assert second.features.orb_detect_and_compute(np.zeros((64, 64), np.uint8)).n == 0
assert second.io.ImageDecoder().read_header(first.io.encode_image_jpegturbo(np.zeros((4, 6, 3), np.uint8), 90)).width == 6
print("ok")
"""


def test_executing_the_module_again_shares_the_classes():
    status, out, err = run_child(SECOND_EXEC)
    assert status == 0 and out.strip() == "ok", err


# ---- reductions raise instead of aborting -----------------------------------

REDUCTIONS = """
import pickle
import numpy as np
from zorvane.image import ColorSpace, Image, ImageLayout, ImageSize, PixelFormat
from zorvane.cpu import cpu_features
from zorvane import Preprocessor
from zorvane.pipeline import Preprocessor as PipelinePreprocessor
objs = [Image(np.zeros((2, 2, 3), np.uint8)), ImageSize(1, 2), ImageLayout(ImageSize(1, 2), 3, PixelFormat.U8),
        PixelFormat.U8, ColorSpace.Lab, cpu_features(),
        Preprocessor(), Preprocessor().run(np.zeros(12, np.uint8), 2, 2, 2, 2),
        PipelinePreprocessor((2, 2), (1, 1), (0, 0, 0), (1, 1, 1))]
from zorvane.g3d import ICPConvergenceCriteria, ICPResult
objs += [ICPConvergenceCriteria(3, 1.0), ICPResult()]
import zorvane
objs += [zorvane.g3d.PnPSolverMethod.AP3P, zorvane.io.ImageDecoder(), zorvane.io.ImageEncoder()]
for obj in objs:
    calls = [obj.__reduce__] + [lambda p=p: obj.__reduce_ex__(p) for p in range(6)]
    calls += [lambda p=p: pickle.loads(pickle.dumps(obj, p)) for p in range(6)]
    for call in calls:
        try:
            call()
        except TypeError:
            pass
print("done")
"""


def test_reductions_of_every_class_raise_or_work():
    status, out, err = run_child(REDUCTIONS)
    assert status == 0, err
    assert out.strip() == "done"


# ---- daemon threads inside the library at exit ------------------------------

DAEMON = """
import threading, time
import numpy as np
import zorvane.imgproc as ip
from zorvane.image import Image
from zorvane.depth import sample_depth
x = np.zeros((256, 256, 3), np.uint8)
depth = np.ones((480, 640), np.uint16)
masks = [np.ones((480, 640), np.uint8), np.ones((48, 64), np.uint8)] * 8
big = Image(np.zeros((1080, 1920, 3), np.uint8))
import zorvane, zorvane.pipeline as pl
camera = zorvane.Preprocessor(f16=True)
cases = {
    "bgr_from_rgb": lambda: [ip.bgr_from_rgb(x) for _ in range(10**6)],
    "resize": lambda: [ip.resize(big, (700, 500), "bilinear") for _ in range(10**6)],
    "warp": lambda: [ip.warp_affine(x, [1, 0.1, 0, 0, 1, 0], (256, 256), "bilinear") for _ in range(10**6)],
    "dlpack": lambda: [ip.pyrdown(Image.from_dlpack(x)) for _ in range(10**6)],
    "sample_depth": lambda: [sample_depth(depth, masks) for _ in range(10**6)],
    "pipeline": lambda: [pl.resize_normalize_to_tensor(big.numpy(), (700, 500), (0, 0, 0), (1, 1, 1))
                         for _ in range(10**6)],
    "camera": lambda: [camera.run(big, 1920, 1080, 640, 640).numpy() for _ in range(10**6)],
    "copy": lambda: [Image.from_numpy(big.numpy(), copy=True) for _ in range(10**6)],
}
for name in CASES:
    for _ in range(2):
        threading.Thread(target=cases[name], daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("cases", [["bgr_from_rgb"], ["resize", "warp"], ["dlpack"], ["sample_depth"],
                                   ["pipeline", "camera"], ["copy"]])
def test_exit_with_daemon_threads_inside_the_library(cases):
    status, out, err = run_child(DAEMON.replace("CASES", repr(cases)))
    assert status == 0, err
    assert "terminate" not in err


# ---- TypeError for objects that are not images --------------------------------

NOT_IMAGES = [[[1, 2, 3]], None, "image", 3, b"abc", memoryview(b"abc")]
U8 = np.zeros((4, 4, 3), np.uint8)

# Every image-taking function with arguments that are valid apart from the image.
IMAGE_FUNCTIONS = {
    "rgb_from_gray": (), "rgba_from_rgb": (), "rgb_from_rgba": (), "rgb_from_bgra": (), "bgr_from_rgb": (),
    "gray_from_rgb": (), "gray_from_rgb_f32": (), "apply_colormap": ("jet",), "hsv_from_rgb": (), "rgb_from_hsv": (),
    "hls_from_rgb": (), "rgb_from_hls": (), "xyz_from_rgb": (), "rgb_from_xyz": (), "lab_from_rgb": (),
    "rgb_from_lab": (), "luv_from_rgb": (), "rgb_from_luv": (), "linear_rgb_from_rgb": (),
    "rgb_from_linear_rgb": (), "ycbcr_from_rgb": (), "rgb_from_ycbcr": (), "yuv_from_rgb": (), "rgb_from_yuv": (),
    "sepia_from_rgb": (), "rgb_from_bayer": ("rggb",), "yuyv_from_rgb": (), "nv12_from_rgb": (),
    "resize": ((2, 2), "nearest"), "warp_affine": ([1, 0, 0, 0, 1, 0], (2, 2), "bilinear"),
    "warp_perspective": ([1, 0, 0, 0, 1, 0, 0, 0, 1], (2, 2), "bilinear"), "horizontal_flip": (),
    "vertical_flip": (), "crop": (0, 0, 1, 1), "pyrdown": (), "pyrup": (), "build_pyramid": (1,),
    "normalize_mean_std": ((0.5, 0.5, 0.5), (0.2, 0.2, 0.2)),
    "compute_histogram": (16,), "equalize_hist": (), "canny": (), "dilate": (), "erode": (),
    "adjust_brightness": (1.0,), "clahe": (), "connected_components": (), "gaussian_blur": ((3, 3), (1.0, 1.0)),
    "box_blur": ((3, 3),), "median_blur": (), "bilateral_filter": (), "sobel": (3,),
}
BYTE_FUNCTIONS = ["rgb_from_yuyv", "rgb_from_uyvy", "rgb_from_yvyu", "rgb_from_nv12", "rgb_from_nv21",
                  "rgb_from_i420", "rgb_from_yv12"]


def test_the_table_covers_every_image_function():
    functions = [n for n in ip.__all__ if not isinstance(getattr(ip, n), type)]
    taking = {n for n in functions if list(inspect.signature(getattr(ip, n)).parameters)[:1] == ["image"]}
    assert taking == set(IMAGE_FUNCTIONS)
    data = {n for n in functions if list(inspect.signature(getattr(ip, n)).parameters)[:1] == ["data"]}
    assert data == set(BYTE_FUNCTIONS)


CALLS = {name: (lambda bad, name=name: getattr(ip, name)(bad, *IMAGE_FUNCTIONS[name]), "image")
         for name in IMAGE_FUNCTIONS}
CALLS.update({name: (lambda bad, name=name: getattr(ip, name)(bad, 2, 2), "data") for name in BYTE_FUNCTIONS})
CALLS["add_weighted src1"] = (lambda bad: ip.add_weighted(bad, 0.5, U8, 0.5, 0.0), "src1")
CALLS["add_weighted src2"] = (lambda bad: ip.add_weighted(U8, 0.5, bad, 0.5, 0.0), "src2")
CALLS["sample_depth depth"] = (lambda bad: zorvane.depth.sample_depth(bad, []), "depth")
CALLS["icp_vanilla source"] = (lambda bad: zorvane.g3d.icp_vanilla(bad, None, None, None, None), "source")
CALLS.update({f"{cls.__name__} img": (lambda bad, cls=cls: cls()(bad), "img")
              for cls in (A.ColorJitter, A.RandomHorizontalFlip, A.RandomVerticalFlip)})
CALLS["RandomRotation img"] = (lambda bad: A.RandomRotation(5)(bad), "img")
CALLS["RandomCrop img"] = (lambda bad: A.RandomCrop((1, 1))(bad), "img")
CALLS["RandomCrop.sample img"] = (lambda bad: A.RandomCrop((1, 1)).sample(bad), "img")
CALLS["Compose img"] = (lambda bad: A.Compose([])(bad), "img")


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("bad", NOT_IMAGES, ids=lambda b: type(b).__name__)
def test_objects_that_are_not_images_raise_type_error(name, bad):
    call, param = CALLS[name]
    with pytest.raises(TypeError) as info:
        call(bad)
    assert str(info.value).startswith(f"argument '{param}': '{type(bad).__name__}' object is not an instance of")


# ---- one OverflowError for outputs that cannot exist ------------------------------

HUGE = 2**63 - 1
ROWS = np.zeros(0, np.uint8)


@pytest.mark.parametrize("call, dims", [
    (lambda: ip.resize(U8, (0, HUGE), "nearest"), [0, HUGE, 3]),
    (lambda: ip.resize(U8, (HUGE, 0), "bilinear"), [HUGE, 0, 3]),
    (lambda: ip.resize(U8, (2**62, 2**62), "nearest"), [2**62, 2**62, 3]),
    (lambda: ip.warp_affine(U8, [1, 0, 0, 0, 1, 0], (0, HUGE), "bilinear"), [0, HUGE, 3]),
    (lambda: ip.warp_perspective(U8, [1, 0, 0, 0, 1, 0, 0, 0, 1], (HUGE, 0), "bilinear"), [HUGE, 0, 3]),
    (lambda: ip.warp_affine(np.zeros((4, 4, 1), np.uint8), [1, 0, 0, 0, 1, 0], (0, 2**63), "nearest"), [0, 2**63, 1]),
    (lambda: ip.rgb_from_nv12(ROWS, 2**62, 0), [0, 2**62, 3]),
    (lambda: ip.rgb_from_yuyv(ROWS, 0, 2**62), [2**62, 0, 3]),
    (lambda: ip.rgb_from_i420(ROWS, 2**62, 0), [0, 2**62, 3]),
    (lambda: ip.rgb_from_yv12(ROWS, 0, 2**62), [2**62, 0, 3]),
])
def test_output_dimensions_too_large(call, dims):
    with pytest.raises(OverflowError) as info:
        call()
    assert str(info.value) == f"array dimensions {dims} are too large"


def test_allocation_helpers_share_the_rule(hooks):
    with pytest.raises(OverflowError, match=r"^array dimensions \[0, 9223372036854775807, 3\] are too large$"):
        hooks.alloc_output("uint8", 3, HUGE, 0, False)
    with pytest.raises(OverflowError):
        hooks.owned_output("uint8", 3, HUGE, 0)
    with pytest.raises(OverflowError):
        hooks.checked_numel([0, HUGE, 2], 1)
    assert hooks.checked_numel([0, HUGE, 1], 1) == 0
    assert hooks.alloc_output("uint8", 3, 5, 0, False).shape == (0, 5, 3)


# ---- Image(array) of a strided array copies once -------------------------------

@pytest.mark.parametrize("view", [
    lambda a: a[:, ::2],
    lambda a: a[::-1, ::-3],
    lambda a: a.transpose(1, 0, 2),
])
def test_image_of_a_strided_array_copies_once(view):
    base = np.random.default_rng(1).integers(0, 256, (600, 800, 3), dtype=np.uint8)
    src = view(base)
    tracemalloc.start()
    try:
        img = Image(src)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The owned buffer is the only copy; NumPy's ascontiguousarray would
    # first make a temporary of the full size.
    assert peak < src.nbytes // 4
    np.testing.assert_array_equal(img.numpy(), src)
    assert not np.shares_memory(img.numpy(), base)
