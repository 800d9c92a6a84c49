"""The Image class: constructors and copy-in, attributes, equality, hashing,
pickling, NumPy and buffer-protocol exchange, sample-type gates, and the
zorvane.cuda module of a build without device support."""
import ctypes
import gc
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import zorvane
from zorvane.image import ColorSpace, Image

CS = ColorSpace
CS_NAMES = ["Rgb", "Bgr", "Gray", "Rgba", "Bgra", "Hsv", "Hls", "Lab", "Luv", "Xyz", "LinearRgb", "YCbCr", "Yuv"]
DTYPES = [np.uint8, np.uint16, np.float32, np.int32]
MODES = {  # (dtype, channels) -> default mode
    (np.uint8, 1): "L", (np.uint8, 3): "RGB", (np.uint8, 4): "RGBA", (np.uint8, 2): "2ch",
    (np.uint16, 1): "I;16", (np.uint16, 3): "RGB;16", (np.uint16, 4): "RGBA;16", (np.uint16, 2): "2ch;16",
    (np.float32, 1): "F", (np.float32, 3): "RGBf", (np.float32, 4): "RGBAf", (np.float32, 2): "2chf",
    (np.int32, 1): "F", (np.int32, 3): "RGBf", (np.int32, 4): "RGBAf", (np.int32, 2): "2chf",
}
DEFAULT_CS = {1: CS.Gray, 2: CS.Rgb, 3: CS.Rgb, 4: CS.Rgba}


def sample(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return rng.standard_normal(shape).astype(dtype)
    return rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True).astype(dtype)


def misaligned(dtype, shape):
    itemsize = np.dtype(dtype).itemsize
    raw = np.zeros(int(np.prod(shape)) * itemsize + 64, np.uint8)
    start = (-raw.ctypes.data) % 64 + 1
    arr = raw[start:start + int(np.prod(shape)) * itemsize].view(dtype).reshape(shape)
    arr[...] = sample(shape, dtype)
    return arr


# ---- construction ------------------------------------------------------------------

ARRAY_CONSTRUCTORS = {
    "Image": lambda a: Image(a),
    "from_numpy": lambda a: Image.from_numpy(a),
    "frombuffer": lambda a: Image.frombuffer(a),
    "fromarray": lambda a: Image.fromarray(a),
}


@pytest.mark.parametrize("ctor", ARRAY_CONSTRUCTORS)
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("shape", [(3, 5), (3, 5, 1), (3, 5, 2), (3, 5, 3), (3, 5, 4)])
def test_array_constructors_borrow(ctor, dtype, shape):
    arr = sample(shape, dtype)
    img = ARRAY_CONSTRUCTORS[ctor](arr)
    c = shape[2] if len(shape) == 3 else 1
    assert (img.shape, img.dtype, img.mode, img.color_space) == ((3, 5, c), np.dtype(dtype), MODES[dtype, c],
                                                                 DEFAULT_CS[c])
    assert img.format is None and img.data_ptr == arr.ctypes.data
    if len(shape) == 3:
        assert img.numpy() is arr
    arr[0, 0] = 1
    np.testing.assert_array_equal(img.numpy().reshape(shape), arr)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("make", [
    lambda a: np.asfortranarray(a),
    lambda a: a[::-1, ::-2],
    lambda a: a[:, :, ::-1],
    lambda a: a.transpose(1, 0, 2),
], ids=["fortran", "negative", "channels-reversed", "transposed"])
def test_non_contiguous_input_is_copied_into_an_aligned_owned_buffer(dtype, make):
    base = sample((6, 8, 3), dtype)
    view = make(base)
    img = Image(view)
    out = img.numpy()
    np.testing.assert_array_equal(out, view)
    assert out.base is img and out.ctypes.data % 64 == 0 and out.flags.c_contiguous
    assert not np.shares_memory(out, base)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.int32], ids=lambda d: np.dtype(d).name)
def test_misaligned_input_is_copied(dtype):
    arr = misaligned(dtype, (3, 4, 3))
    img = Image(arr)
    np.testing.assert_array_equal(img.numpy(), arr)
    assert img.data_ptr % 64 == 0


def test_read_only_input_and_copy_flag():
    arr = sample((4, 5, 3), np.uint8)
    arr.flags.writeable = False
    borrowed = Image(arr)
    assert borrowed.numpy() is arr
    assert memoryview(borrowed).readonly
    owned = Image.from_numpy(arr, copy=True)
    assert owned.numpy().flags.writeable and not np.shares_memory(owned.numpy(), arr)
    assert owned.data_ptr % 64 == 0
    assert owned == borrowed
    with pytest.raises(TypeError, match="^argument 'copy': "):
        Image.from_numpy(arr, copy=1)
    with pytest.raises(TypeError, match="^argument 'color_space': 'int' object is not an instance of 'ColorSpace'$"):
        Image.from_numpy(arr, color_space=2)
    with pytest.raises(TypeError, match="^argument 'mode': "):
        Image.frombuffer(arr, mode=b"L")
    with pytest.raises(TypeError, match="unexpected keyword argument 'color_space'"):
        Image.fromarray(arr, color_space=CS.Rgb)


# From 1 MiB on, the bytes are copied in pieces on the thread pool with the
# interpreter lock released; the copy is still whole, and the array stays
# borrowed while it runs.
@pytest.mark.parametrize("shape, dtype", [((700, 600, 3), np.uint8), ((600, 701), np.uint16),
                                          ((513, 512, 4), np.float32)], ids=["u8", "u16", "f32"])
def test_copy_past_the_parallel_size_is_whole_and_independent(shape, dtype):
    arr = sample(shape, dtype)
    img = Image.from_numpy(arr, copy=True)
    want = arr.reshape(img.shape).copy()
    arr[...] = 0
    np.testing.assert_array_equal(img.numpy(), want)
    assert img.data_ptr % 64 == 0


@pytest.mark.parametrize("data, args, kwargs, shape, dtype, mode", [
    (bytes(range(12)), (2, 2), {}, (2, 2, 3), np.uint8, "RGB"),
    (bytearray(range(8)), (2, 2, 1), {"dtype": "uint16"}, (2, 2, 1), np.uint16, "I;16"),
    (memoryview(bytes(range(16))), (2, 2, 4), {"dtype": "u8"}, (2, 2, 4), np.uint8, "RGBA"),
    (list(range(6)), (1, 3, 2), {"mode": "LA"}, (3, 1, 2), np.uint8, "LA"),
    (np.arange(6, dtype=np.uint16).view(np.uint8), (3, 1, 2), {"dtype": "u16"}, (1, 3, 2), np.uint16, "2ch;16"),
    (np.arange(12, dtype=np.uint8).reshape(2, 6), (2, 2), {}, (2, 2, 3), np.uint8, "RGB"),  # through tobytes()
])
def test_frombytes(data, args, kwargs, shape, dtype, mode):
    img = Image.frombytes(data, *args, **kwargs)
    assert (img.shape, img.dtype, img.mode, img.color_space) == (shape, np.dtype(dtype), mode, DEFAULT_CS[shape[2]])
    raw = bytes(np.asarray(data, dtype=np.uint8).tobytes()) if isinstance(data, (list, np.ndarray)) else bytes(data)
    assert img.tobytes() == raw
    assert img.numpy().base is img


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Image.frombytes(bytes(11), 2, 2), ValueError, "Expected 12 bytes (2x2x3, dtype=uint8), got 11"),
    (lambda: Image.frombytes(bytes(8), 2, 2, 1, dtype="u16"), ValueError, None),
    (lambda: Image.frombytes(bytes(7), 2, 2, 1, dtype="uint16"), ValueError,
     "Expected 8 bytes (2x2x1, dtype=uint16), got 7"),
    (lambda: Image.frombytes(bytes(16), 2, 2, 1, dtype="float32"), ValueError,
     'Unsupported dtype "float32": must be "uint8" or "uint16"'),
    (lambda: Image.frombytes("abc", 1, 1), TypeError, "Cannot extract bytes from input"),
    (lambda: Image.frombytes(object(), 1, 1), TypeError, "Cannot extract bytes from input"),
    (lambda: Image.frombytes(bytes(3), 2**62, 2**62), OverflowError,
     "array dimensions [4611686018427387904, 4611686018427387904, 3] are too large"),
    (lambda: Image.frombytes(bytes(3), -1, 1), OverflowError, None),
    (lambda: Image.frombytes(bytes(3), 1.0, 1), TypeError, "argument 'width': "),
])
def test_frombytes_errors(call, exc, text):
    if text is None and exc is ValueError:
        call()  # 8 bytes for 2x2x1 uint16 is exact
        return
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


def test_from_buffer_borrows_and_keeps_the_buffer_view_open():
    buf = bytearray(range(13))
    img = Image.from_buffer(buf, 2, 2)
    assert img.shape == (2, 2, 3) and img.mode == "RGB" and not memoryview(img).readonly
    buf[0] = 200
    assert img.numpy()[0, 0, 0] == 200
    with pytest.raises(BufferError):
        buf.append(1)  # the image holds an export of the bytearray
    del img
    gc.collect()
    buf.append(1)
    ro = Image.from_buffer(bytes(12), 2, 2)
    assert memoryview(ro).readonly and not ro.numpy().flags.writeable
    f32 = np.arange(6, dtype=np.float32)
    img = Image.from_buffer(f32, 3, 2, 1, dtype="float32", color_space=CS.Lab)
    assert (img.mode, img.dtype, img.color_space) == ("L", np.float32, CS.Lab)
    np.testing.assert_array_equal(img.numpy().ravel(), f32)
    assert Image.from_buffer(np.zeros(12, np.uint16), 2, 2, dtype="uint16").mode == "RGB;16"
    assert Image.from_buffer(np.zeros(4, np.int32), 2, 2, 1, dtype="int32").mode == "L"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Image.from_buffer(bytearray(11), 2, 2), ValueError, "buffer too small: 11 < 12 (2x2x3 uint8)"),
    (lambda: Image.from_buffer(bytes(12), 2, 2, dtype="float64"), ValueError,
     'unsupported dtype "float64"; expected uint8, uint16, or float32'),
    (lambda: Image.from_buffer(misaligned(np.float32, (12,)), 2, 2, dtype="float32"), ValueError,
     "from_buffer: float32 buffer (use Image.frombytes to copy) data pointer is not aligned to 4 bytes for its dtype"),
    (lambda: Image.from_buffer("text", 1, 1), TypeError, None),
    (lambda: Image.from_buffer(bytes(3), 2**62, 2**62), OverflowError,
     "array dimensions [4611686018427387904, 4611686018427387904, 3] are too large"),
])
def test_from_buffer_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("mode, color, dtype, pixel", [
    ("L", None, np.uint8, [0]),
    ("L", 7, np.uint8, [7]),
    ("RGB", (255, 0, 0), np.uint8, [255, 0, 0]),
    ("RGB", [1, 2, 3], np.uint8, [1, 2, 3]),
    ("RGB", 9, np.uint8, [9, 9, 9]),
    ("RGBA", (1, 2, 3, 4), np.uint8, [1, 2, 3, 4]),
    ("I;16", 65535, np.uint16, [65535]),
    ("RGB;16", (1, 2, 60000), np.uint16, [1, 2, 60000]),
    ("RGBA;16", None, np.uint16, [0, 0, 0, 0]),
    ("F", 0.5, np.float32, [0.5]),
    ("RGBf", (1, 2.5, -3), np.float32, [1, 2.5, -3]),
    ("RGBAf", 2, np.float32, [2, 2, 2, 2]),
])
def test_new(mode, color, dtype, pixel):
    img = Image.new(mode, (4, 2), color)
    assert (img.shape, img.dtype, img.mode, img.format) == ((2, 4, len(pixel)), np.dtype(dtype), mode, None)
    assert img.color_space == DEFAULT_CS[len(pixel)]
    np.testing.assert_array_equal(img.numpy(), np.broadcast_to(np.array(pixel, dtype), (2, 4, len(pixel))))
    assert img.data_ptr % 64 == 0


U8_LABEL = "uint8 (0-255)"


@pytest.mark.parametrize("args, exc, text", [
    (("RGB", (4, 2), (1, 2)), ValueError, "Image.new: color tuple has 2 entries, mode requires 3"),
    (("L", (4, 2), 256), ValueError, f"Image.new: color must be a {U8_LABEL} scalar or tuple/list of {U8_LABEL}"),
    (("L", (4, 2), "red"), ValueError, f"Image.new: color must be a {U8_LABEL} scalar"),
    (("RGB", (4, 2), (1, 2, 300)), ValueError, f"Image.new: color must be a {U8_LABEL} scalar"),
    (("RGB", (4, 2), 1.5), ValueError, f"Image.new: color must be a {U8_LABEL} scalar"),
    (("I;16", (1, 1), -1), ValueError, "Image.new: color must be a uint16 (0-65535) scalar or tuple/list of uint16"),
    (("F", (1, 1), "x"), ValueError, "Image.new: color must be a float32 scalar or tuple/list of float32"),
    (("F", (1, 1), object()), ValueError, "Image.new: color must be a float32 scalar"),
    (("rgb", (4, 2)), ValueError,
     'Image.new: unsupported mode "rgb"; expected L/RGB/RGBA, I;16/RGB;16/RGBA;16, or F/RGBf/RGBAf'),
    (("RGB", [4, 2]), TypeError, "argument 'size': 'list' object is not an instance of 'tuple'"),
    (("RGB", (4, 2, 1)), ValueError, "expected a sequence of length 2 (got 3)"),
    (("RGBf", (2**62, 2**62), "checked after the size"), OverflowError,
     "array dimensions [4611686018427387904, 4611686018427387904, 3] are too large"),
    ((3, (4, 2)), TypeError, "argument 'mode': "),
])
def test_new_errors_in_order(args, exc, text):
    with pytest.raises(exc) as info:
        Image.new(*args)
    assert str(info.value).startswith(text)


def test_zeros_and_empty_images():
    img = Image.zeros(3, 2, 1, "float32")
    assert (img.shape, img.mode, img.color_space, img.dtype) == ((2, 3, 1), "F", CS.Gray, np.float32)
    assert (img.numpy() == 0).all() and img.data_ptr % 64 == 0
    assert Image.zeros(3, 2, 1, dtype="int32").mode == "F"
    assert Image.zeros(2, 2, 5).mode == "5ch"
    for empty in (Image.zeros(0, 4, 3), Image.new("RGB", (0, 0))):
        assert empty.nbytes == 0 and empty.tobytes() == b"" and empty.numpy().size == 0
    assert len(Image.zeros(5, 0, 3)) == 0 and not Image.zeros(5, 0, 3)
    with pytest.raises(TypeError, match="^argument 'stream': 'int' object is not an instance of 'Stream'$"):
        Image.zeros(1, 1, 1, stream=3)
    Image.zeros(1, 1, 1, stream=None)
    with pytest.raises(ValueError, match='unsupported dtype "float64"'):
        Image.zeros(1, 1, 1, "float64")
    with pytest.raises(OverflowError, match=r"^array dimensions \[4611686018427387904, 4611686018427387904, 1\]"):
        Image.zeros(2**62, 2**62, 1)
    with pytest.raises(MemoryError, match="^out of memory allocating an image buffer of"):
        Image.zeros(2**31, 2**31, 1)


# ---- attributes and small protocols --------------------------------------------------

def test_attributes_repr_len_and_with():
    arr = np.zeros((480, 640, 3), np.uint8)
    img = Image(arr)
    assert repr(img) == "Image(mode=RGB, size=640x480, dtype=uint8)"
    assert len(img) == 480 and img.size == (640, 480) and img.shape == (480, 640, 3) and img.nbytes == 921600
    assert img.data_ptr == img.data_ptr == arr.ctypes.data
    assert img.data is arr
    with img as entered:
        assert entered is img
    assert img.__exit__(None, None, None) is False
    with pytest.raises(ZeroDivisionError):
        with img:
            1 / 0
    assert img.numpy() is arr
    for name in ["width", "height", "channels", "mode", "format", "color_space", "size", "shape", "dtype", "data",
                 "nbytes", "data_ptr"]:
        with pytest.raises(AttributeError):
            setattr(img, name, 1)
    assert Image(np.zeros((2, 3, 1), np.uint16)).tobytes() == bytes(12)


def test_copy_is_owned_and_independent():
    arr = sample((3, 4, 3), np.uint8)
    arr.flags.writeable = False
    img = Image(arr, "custom", CS.Hsv)
    dup = img.copy()
    assert dup == img and dup.mode == "custom" and dup.color_space is CS.Hsv
    assert dup.numpy().flags.writeable and not np.shares_memory(dup.numpy(), arr)
    dup.numpy()[0, 0, 0] ^= 1
    assert dup != img


def test_member_registration_order():
    order = [
        "from_numpy", "frombuffer", "fromarray", "frombytes", "load", "decode", "open", "new",
        "width", "height", "channels", "mode", "format", "color_space", "size", "shape", "dtype", "data", "nbytes",
        "save", "encode", "tobytes", "to_numpy", "copy", "resize", "resize_normalize_to_tensor",
        "data_ptr",
        "numpy", "flip_horizontal", "flip_vertical", "crop", "gaussian_blur", "box_blur", "adjust_brightness",
        "adjust_contrast", "adjust_saturation", "adjust_hue", "normalize", "convert", "to_grayscale", "to_rgb",
        "to_float", "to_uint8",
        "cvt_color", "to_gray", "to_hsv", "to_lab", "to_bgr", "colormap", "rotate",
        "__reduce__", "__array__", "__enter__", "__exit__", "__dlpack__", "__dlpack_device__",
        "from_buffer", "from_dlpack",
        "zeros", "device", "__cuda_array_interface__", "cpu", "to_cuda",
    ]
    present = [k for k in Image.__dict__ if k in order]
    assert present == [k for k in order if k in Image.__dict__]
    for name in ["from_numpy", "new", "width", "data", "tobytes", "numpy", "__reduce__", "__array__", "from_buffer",
                 "from_dlpack", "zeros"]:
        assert name in present


# ---- equality, hashing, pickling -------------------------------------------------------

def test_equality_rules():
    a = sample((3, 4, 3), np.uint8)
    x, y = Image(a), Image(a.copy())
    assert x == y and not (x != y) and hash(x) == hash(y)
    assert x != Image(a, "RGBX") and x != Image(a, color_space=CS.Bgr)
    assert x != Image(a[:, :3]) and x != Image(a.astype(np.uint16))
    assert (x == 3) is False and (x != 3) is True and (x == "x") is False
    with pytest.raises(TypeError):
        x < y
    with pytest.raises(TypeError):
        x >= y
    nan = np.full((1, 1, 1), np.nan, np.float32)
    assert Image(nan) == Image(nan.copy())
    assert Image(np.zeros((1, 1, 1), np.float32)) != Image(np.full((1, 1, 1), -0.0, np.float32))
    changed = a.copy()
    changed[2, 3, 2] ^= 1
    assert x != Image(changed)


HASH_ORACLE = """
import struct, sys
import numpy as np
from zorvane.image import ColorSpace, Image
assert sys.hash_info.algorithm == "siphash13"
def stream(arr, mode, cs, dtype_index):
    pixels = np.ascontiguousarray(arr).tobytes()
    h, w, c = arr.shape
    return (struct.pack("<Q", len(pixels)) + pixels + mode.encode() + b"\\xff" + bytes([dtype_index])
            + struct.pack("<QQQQ", 3, h, w, c) + cs.encode() + b"\\xff")
rng = np.random.default_rng(5)
cases = [(rng.integers(0, 256, (3, 5, 3)).astype(np.uint8), None, None, 0),
         (rng.integers(0, 65536, (2, 2, 1)).astype(np.uint16), "I;16", ColorSpace.Lab, 1),
         (rng.standard_normal((4, 1, 4)).astype(np.float32), "odd mode \\u00e9", ColorSpace.YCbCr, 2),
         (np.zeros((0, 3, 2), np.int32), None, None, 3)]
for arr, mode, cs, index in cases:
    img = Image(arr, mode, cs)
    expected = hash(stream(arr, img.mode, repr(img.color_space).split(".")[1], index))
    print(hash(img) == expected)
"""


def test_hash_is_siphash13_over_the_image_stream():
    env = dict(os.environ, PYTHONHASHSEED="0", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(HASH_ORACLE)], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"] * 4


def test_hash_follows_the_pixels_of_a_borrowed_image():
    a = np.zeros((2, 2, 3), np.uint8)
    img = Image(a)
    before = hash(img)
    a[0, 0, 0] = 1
    assert hash(img) != before and hash(img) == hash(Image(a.copy()))


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).name)
@pytest.mark.parametrize("cs", CS_NAMES)
def test_pickle_round_trip(dtype, cs):
    arr = sample((3, 2, 3), dtype, seed=3)
    arr.flags.writeable = False
    img = Image(arr, f"mode-{cs}", getattr(CS, cs))
    back = pickle.loads(pickle.dumps(img))
    assert back == img and back.color_space is img.color_space and back.mode == img.mode
    assert pickle.dumps(back, 5) == pickle.dumps(img, 5)
    assert back.dtype == img.dtype and back.format is None and back.numpy().flags.writeable
    cls, (array, mode, color_space) = img.__reduce__()
    assert cls is Image and array.base is None and not np.shares_memory(array, arr)


# ---- NumPy and buffer exchange ---------------------------------------------------------

def test_numpy_views():
    arr = sample((3, 4, 3), np.float32)
    img = Image(arr)
    assert img.numpy() is arr and img.to_numpy(copy=False) is arr and img.__array__() is arr
    copied = img.to_numpy()
    assert copied is not arr and copied.base is None and np.array_equal(copied, arr)
    assert img.__array__(copy=False) is arr and img.__array__(copy=None) is arr
    assert img.__array__(copy=True) is not arr
    converted = img.__array__("float64", False)
    assert converted.dtype == np.float64 and not np.shares_memory(converted, arr)
    with pytest.raises(TypeError, match="^argument 'copy': "):
        img.to_numpy(copy=None)
    with pytest.raises(TypeError, match="^argument 'dtype': "):
        img.__array__(np.float32)
    np.testing.assert_array_equal(np.asarray(img), arr)

    owned = Image.zeros(4, 3, 1)
    view = owned.numpy()
    assert view.shape == (3, 4, 1) and view.base is owned and view.ctypes.data == owned.data_ptr
    view[1, 2, 0] = 9
    assert owned.numpy()[1, 2, 0] == 9


# A call without arguments skips the binding when every parameter has a
# default; any argument, and a method with required parameters, binds as
# always, with the same texts.
@pytest.mark.parametrize("call, result", [
    (lambda img: img.numpy().base is img, True),
    (lambda img: Image.numpy(img).base is img, True),
    (lambda img: img.to_numpy().base is None, True),
    (lambda img: img.to_numpy(False).base is img, True),
    (lambda img: img.to_numpy(copy=False).base is img, True),
    (lambda img: img.copy() == img, True),
    (lambda img: img.__exit__(None, None, None), False),
])
def test_methods_called_with_and_without_arguments(call, result):
    img = Image.from_numpy(np.arange(24, dtype=np.uint8).reshape(2, 4, 3), copy=True)
    assert call(img) is result


@pytest.mark.parametrize("call, text", [
    (lambda img: img.numpy(1), "numpy() takes 0 positional arguments but 1 was given"),
    (lambda img: img.numpy(x=1), "numpy() got an unexpected keyword argument 'x'"),
    (lambda img: img.to_numpy(1, 2), "to_numpy() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda img: img.to_numpy(copy=1), "argument 'copy': 'int' object is not an instance of 'bool'"),
    (lambda img: img.__dlpack__(None), "__dlpack__() takes 0 positional arguments but 1 was given"),
    (lambda img: img.__exit__(), "__exit__() missing 3 required positional arguments: '_exc_type', '_exc_val', and "
                                 "'_exc_tb'"),
    (lambda img: img.rotate(), "rotate() missing 1 required positional argument: 'angle'"),
    (lambda img: Image.numpy(), "unbound method"),
    (lambda img: Image.numpy(np.zeros((2, 2, 3), np.uint8)), "descriptor 'numpy' for 'zorvane.image.Image' objects "
                                                             "doesn't apply to a 'numpy.ndarray' object"),
])
def test_method_binding_errors(call, text):
    img = Image.from_numpy(np.zeros((2, 4, 3), np.uint8), copy=True)
    with pytest.raises(TypeError) as err:
        call(img)
    assert str(err.value).startswith(text)


class Tracked(Image):
    pass


def test_a_view_keeps_its_image_alive():
    # A Fortran-ordered array is copied: the image owns its pixels and its
    # views are based on it. (A subclass, for the weak reference.)
    img = Tracked(np.asfortranarray(np.full((32, 64, 3), (1, 2, 3), np.uint8)))
    assert img.numpy().base is img
    ref = weakref.ref(img)
    view = img.numpy()
    mem = memoryview(img)
    del img
    gc.collect()
    assert ref() is not None
    big = [np.full((32, 64, 3), 7, np.uint8) for _ in range(8)]  # would reuse freed memory
    assert (view == np.array([1, 2, 3], np.uint8)).all() and mem.tobytes()[:3] == b"\x01\x02\x03"
    del view, mem, big
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("pixels", [
    np.zeros((2, 3, 3), np.uint8),  # borrowed from a plain array
    np.asfortranarray(np.zeros((2, 3, 3), np.uint8)),  # copied: owned
], ids=["borrowed", "owned"])
def test_a_subclass_instance_in_a_cycle_is_collected(pixels):
    img = Tracked(pixels)
    img.me = img  # the cycle closes through the instance's own __dict__
    ref = weakref.ref(img)
    del img
    gc.collect()
    assert ref() is None


class PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.py_object), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)), ("suboffsets", ctypes.c_void_p),
                ("internal", ctypes.c_void_p)]


PyBUF_SIMPLE, PyBUF_WRITABLE, PyBUF_FORMAT = 0, 1, 4


def get_buffer(obj, flags):
    view = PyBuffer()
    ctypes.pythonapi.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.POINTER(PyBuffer), ctypes.c_int]
    ctypes.pythonapi.PyBuffer_Release.argtypes = [ctypes.POINTER(PyBuffer)]
    if ctypes.pythonapi.PyObject_GetBuffer(obj, ctypes.byref(view), flags) != 0:
        raise AssertionError("unreachable: ctypes raises the Python error")
    try:
        return (view.len, view.itemsize, view.readonly, view.ndim, view.format,
                [view.shape[i] for i in range(3)], [view.strides[i] for i in range(3)])
    finally:
        ctypes.pythonapi.PyBuffer_Release(ctypes.byref(view))


@pytest.mark.parametrize("dtype, fmt", [(np.uint8, b"B"), (np.uint16, b"H"), (np.float32, b"f"), (np.int32, b"i")])
def test_buffer_protocol_export(dtype, fmt):
    img = Image(sample((2, 5, 3), dtype))
    size = np.dtype(dtype).itemsize
    expected = [2, 5, 3], [15 * size, 3 * size, size]
    assert get_buffer(img, PyBUF_SIMPLE) == (30 * size, size, 0, 3, None, *expected)
    assert get_buffer(img, PyBUF_FORMAT) == (30 * size, size, 0, 3, fmt, *expected)
    m = memoryview(img)
    assert (m.shape, m.strides, m.format, m.readonly, m.nbytes) == ((2, 5, 3), tuple(expected[1]), fmt.decode(),
                                                                     False, 30 * size)
    gray = memoryview(Image.zeros(4, 3, 1))
    assert gray.shape == (3, 4, 1)


def test_buffer_read_only_rules():
    arr = np.zeros((2, 2, 3), np.uint8)
    arr.flags.writeable = False
    ro = Image(arr)
    assert get_buffer(ro, PyBUF_SIMPLE)[2] == 1
    with pytest.raises(BufferError, match="^Image buffer is read-only$"):
        get_buffer(ro, PyBUF_WRITABLE)
    rw = Image(np.zeros((2, 2, 3), np.uint8))
    assert get_buffer(rw, PyBUF_SIMPLE)[2] == 0 and get_buffer(rw, PyBUF_WRITABLE)[2] == 0
    owned = ro.copy()
    assert get_buffer(owned, PyBUF_WRITABLE)[2] == 0
    writer = memoryview(owned).cast("B")
    writer[0] = 42
    assert owned.numpy()[0, 0, 0] == 42


# ---- gates ------------------------------------------------------------------------------

U16_TEXT = ("Image.{}() is not yet implemented for uint16 images. Convert to uint8 first via `img.convert(\"L\")` "
            "(or \"RGB\" / \"RGBA\" for 3/4 channels). flip_horizontal/flip_vertical/crop already work on uint16.")
F32_TEXT = ("Image.{}() is not yet implemented for float32 images. Use img.convert(\"L\"/\"RGB\"/\"RGBA\") to scale to "
            "uint8, or operate on img.data with numpy. flip_horizontal/flip_vertical/crop work on float32 already.")
I32_TEXT = "{}: int32 images (label maps) are not supported by this op"


@pytest.mark.parametrize("dtype, name, text", [
    (np.uint16, "resize", U16_TEXT), (np.float32, "to_rgb", F32_TEXT), (np.int32, "cvt_color", I32_TEXT),
])
def test_sample_type_gates(hooks, dtype, name, text):
    img = Image(np.zeros((1, 1, 3), dtype))
    with pytest.raises(NotImplementedError) as info:
        hooks.require_u8(img, name)
    assert str(info.value) == text.format(name)
    for op in ("convert", "resize", "rotate"):
        hooks.require_u8(Image(np.zeros((1, 1, 3), np.uint8)), op)
    with pytest.raises(NotImplementedError) as info:
        hooks.u16_imgproc_unsupported("cvt_color")
    assert str(info.value) == U16_TEXT.format("cvt_color")


def test_u8_elems_checks_the_dtype_first(hooks):
    assert hooks.u8_elems(Image(np.arange(6, dtype=np.uint8).reshape(1, 2, 3))) == bytes(range(6))
    with pytest.raises(ValueError, match="^expected a uint8 image, got float32$"):
        hooks.u8_elems(Image(np.zeros((1, 1, 1), np.float32)))


# ---- zorvane.cuda ------------------------------------------------------------------------

REFUSAL = "CUDA support is not compiled in (build zorvane with the 'cuda' feature)"


def test_cuda_module_without_device_support():
    import zorvane.cuda as cuda
    from zorvane.cuda import Stream

    assert sys.modules["zorvane.cuda"] is cuda is zorvane.cuda
    assert cuda.__all__ == ["is_available", "mem_get_info", "IMAGENET_MEAN", "IMAGENET_STD", "Stream"]
    assert cuda.is_available() is False
    assert cuda.IMAGENET_MEAN[0] == 0.48500001430511475 and cuda.IMAGENET_STD[2] == 0.22499999403953552
    assert Stream.__module__ == "zorvane.cuda"
    for call in (cuda.mem_get_info, Stream.default, lambda: Stream.new(1), lambda: Stream.from_handle(0),
                 lambda: Stream.from_cuda_stream(object())):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == REFUSAL
    with pytest.raises(TypeError, match="^argument 'device': "):
        Stream.new("0")
    with pytest.raises(OverflowError):
        Stream.from_handle(-1)
    with pytest.raises(TypeError):
        Stream()
    with pytest.raises(TypeError):
        cuda.is_available(1)
