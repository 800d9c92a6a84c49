"""NumPy views and output arrays, the shared checks and converters, error
mapping and argument conversion of the binding layer."""
import sys

import numpy as np
import pytest

from zorvane.image import ColorSpace, Image

CONTIG = "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"
ALIGN = "{} data pointer is not aligned to {} bytes for its dtype; pass a copy (np.ascontiguousarray(...) / .copy())"


def misaligned(dtype, shape, offset):
    itemsize = np.dtype(dtype).itemsize
    count = int(np.prod(shape))
    raw = np.zeros(count * itemsize + 16, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    return raw[start:start + count * itemsize].view(dtype).reshape(shape)


# ---- output arrays ---------------------------------------------------------

@pytest.mark.parametrize("dtype, channels, zeroed", [
    ("uint8", 1, False), ("uint8", 3, False), ("uint8", 4, False), ("uint8", 3, True),
    ("float32", 1, False), ("float32", 3, True),
    ("uint16", 1, True), ("uint16", 3, True), ("uint16", 4, True),
])
def test_output_arrays(hooks, dtype, channels, zeroed):
    out = hooks.alloc_output(dtype, channels, 5, 2, zeroed)
    assert out.shape == (2, 5, channels) and out.dtype == dtype
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata
    if zeroed:
        assert not out.any()


@pytest.mark.parametrize("width, height", [(0, 3), (3, 0), (0, 0)])
def test_empty_output_is_valid(hooks, width, height):
    assert hooks.alloc_output("uint8", 3, width, height, False).shape == (height, width, 3)


@pytest.mark.parametrize("dtype, channels, width, height, shown", [
    ("uint8", 3, 2 ** 32, 2 ** 32, "[4294967296, 4294967296, 3]"),
    ("float32", 1, 2 ** 31, 2 ** 31, "[2147483648, 2147483648, 1]"),
    ("uint8", 4, 2 ** 62, 1, "[1, 4611686018427387904, 4]"),
])
def test_output_dimensions_too_large(hooks, dtype, channels, width, height, shown):
    with pytest.raises(OverflowError, match=r"^array dimensions \[" + shown[1:-1] + r"\] are too large$"):
        hooks.alloc_output(dtype, channels, width, height, False)


def test_numpy_allocation_failure_raises_numpys_error(hooks):
    with pytest.raises(MemoryError):
        hooks.alloc_output("uint8", 3, 2 ** 40, 2 ** 20, False)


def test_validate_out_checks_in_order(hooks):
    src = np.zeros((2, 3, 3), np.uint8)
    good = np.zeros((2, 3, 3), np.uint8)
    hooks.validate_out(good, (2, 3, 3), src, "resize")
    hooks.validate_out(src, (2, 3, 3), None, "resize")  # no input range: no overlap test

    read_only = np.zeros((2, 3, 3), np.uint8)
    read_only.flags.writeable = False
    strided = np.zeros((2, 6, 3), np.uint8)[:, ::2]
    cases = [
        (np.zeros((3, 2, 3), np.uint8), "warp: out shape [3, 2, 3] must be [2, 3, 3]"),
        (np.zeros((3, 2, 3), np.uint8)[:, :, :0], "warp: out shape [3, 2, 0] must be [2, 3, 3]"),
        (read_only, "warp: out is read-only; pass a writeable array"),
        (strided, CONTIG.format("warp: out")),
        (src, "warp: out must not share memory with the input image"),
    ]
    for out, text in cases:
        with pytest.raises(ValueError) as info:
            hooks.validate_out(out, (2, 3, 3), src, "warp")
        assert str(info.value) == text
    # A read-only, strided, wrongly shaped array reports the shape first.
    ro_strided = np.zeros((4, 6, 3), np.uint8)[:, ::2]
    ro_strided.flags.writeable = False
    with pytest.raises(ValueError, match="out shape"):
        hooks.validate_out(ro_strided, (2, 3, 3), src, "warp")


def test_validate_out_overlap_is_by_byte_ranges(hooks):
    buf = np.zeros((4, 3, 3), np.uint8)
    top, bottom = buf[:2], buf[2:]
    hooks.validate_out(bottom, (2, 3, 3), top, "f")
    with pytest.raises(ValueError, match="share memory"):
        hooks.validate_out(buf[1:3], (2, 3, 3), top, "f")
    empty_in = np.zeros((0, 3, 3), np.uint8)
    hooks.validate_out(buf[:2], (2, 3, 3), empty_in, "f")


# ---- borrowing arrays as views ------------------------------------------------

@pytest.mark.parametrize("dtype, channels", [
    ("uint8", 1), ("uint8", 3), ("uint8", 4), ("float32", 1), ("float32", 3), ("uint16", 1), ("uint16", 3),
])
def test_borrow_shapes_and_channel_check(hooks, dtype, channels):
    assert hooks.borrow(np.zeros((2, 5, channels), dtype), channels) == (2, 5, channels)
    wrong = 4 if channels != 4 else 3
    with pytest.raises(ValueError, match=f"^expected {channels} channels, got {wrong}$"):
        hooks.borrow(np.zeros((2, 5, wrong), dtype), channels)


@pytest.mark.parametrize("dtype, align", [("float32", 4), ("uint16", 2)])
def test_borrow_refuses_strided_and_misaligned_arrays(hooks, dtype, align):
    transposed = np.zeros((3, 2, 1), dtype).transpose(1, 0, 2)
    with pytest.raises(ValueError) as info:
        hooks.borrow(transposed, 1)
    assert str(info.value) == CONTIG.format("numpy array")
    with pytest.raises(ValueError) as info:
        hooks.borrow(misaligned(dtype, (2, 2, 1), 1), 1)
    assert str(info.value) == ALIGN.format("numpy array", align)


def test_borrowed_read_only_array_cannot_be_written_through(hooks):
    arr = np.zeros((2, 2, 3), np.uint8)
    arr.flags.writeable = False
    with pytest.raises(RuntimeError, match="^as_mut_slice on read-only memory$"):
        hooks.write_through_readonly_view(arr)
    assert not arr.any()


def test_numpy_to_f32_image(hooks):
    arr = np.array([0, 128, 255], np.uint8).reshape(1, 1, 3)
    assert hooks.numpy_to_f32(arr) == [0.0, 128.0, 255.0]
    with pytest.raises(ValueError, match="^expected 3 channels, got 1$"):
        hooks.numpy_to_f32(np.zeros((1, 3, 1), np.uint8))
    with pytest.raises(ValueError) as info:
        hooks.numpy_to_f32(np.zeros((2, 4, 3), np.uint8)[:, ::2])
    assert str(info.value) == CONTIG.format("numpy array")


@pytest.mark.parametrize("readonly", [False, True])
def test_float_view_over_foreign_memory(hooks, readonly):
    owner = np.empty((1, 2, 3), np.float32)
    owner[...] = np.arange(6).reshape(1, 2, 3)
    count = sys.getrefcount(owner)
    view = hooks.view_f32(owner, readonly)
    assert view.base is owner and view.flags.writeable is (not readonly)
    np.testing.assert_array_equal(view, owner)
    assert sys.getrefcount(owner) == count + 1
    del view
    assert sys.getrefcount(owner) == count


def test_drop_without_the_lock_releases_the_owner_later(hooks):
    arr = np.zeros((2, 2, 3), np.uint8)
    count = sys.getrefcount(arr)
    for _ in range(3):
        hooks.drop_without_gil(arr)
    assert sys.getrefcount(arr) == count


# ---- small converters ----------------------------------------------------------

@pytest.mark.parametrize("dims, item, result", [
    ([1080, 1920, 3], 4, 1080 * 1920 * 3),
    ([0, 5], 8, 0),
    ([2 ** 61, 2], 4, None),
    ([2 ** 62, 2], 4, None),
    ([2 ** 32, 2 ** 32], 1, None),
    ([2 ** 63 - 1], 1, 2 ** 63 - 1),
    ([2 ** 63], 1, None),
    ([2 ** 64 - 1, 0, 3], 1, None),
])
def test_checked_numel(hooks, dims, item, result):
    if result is None:
        shown = "[" + ", ".join(str(d) for d in dims) + "]"
        with pytest.raises(OverflowError) as info:
            hooks.checked_numel(dims, item)
        assert str(info.value) == f"array dimensions {shown} are too large"
    else:
        assert hooks.checked_numel(dims, item) == result


def test_c_slice(hooks):
    arr = np.arange(6, dtype=np.float64).reshape(2, 3)
    assert hooks.slice_f64(arr, "points") == list(range(6))
    assert hooks.slice_f64(np.zeros((0, 3)), "points") == []
    with pytest.raises(ValueError) as info:
        hooks.slice_f64(np.asfortranarray(np.eye(3)), "matrix")
    assert str(info.value) == CONTIG.format("matrix")
    with pytest.raises(ValueError) as info:
        hooks.slice_f64(misaligned(np.float64, (3, 3), 4), "matrix")
    assert str(info.value) == ALIGN.format("matrix", 8)


def test_points_and_matrices(hooks):
    pts = np.array([[1.0, 2.0], [3.5, -4.0]])
    assert hooks.unpack_pts(pts) == [(1.0, 2.0), (3.5, -4.0)]
    assert hooks.unpack_pts(np.zeros((0, 2))) == []
    with pytest.raises(ValueError, match=r"^expected \(N, 2\) float64 points, got \(5, 3\)$"):
        hooks.unpack_pts(np.zeros((5, 3)))

    m = np.arange(1, 10, dtype=np.float64).reshape(3, 3)
    stored, back = hooks.mat3(m)
    assert stored[:3] == [1.0, 4.0, 7.0]
    assert stored == list(m.T.ravel())
    np.testing.assert_array_equal(back, m)
    assert back.dtype == np.float64 and back.flags.c_contiguous
    with pytest.raises(ValueError, match=r"^expected \(3, 3\) float64 matrix, got \(2, 3\)$"):
        hooks.mat3(np.zeros((2, 3)))


def test_mask_to_py(hooks):
    out = hooks.mask_to_py(b"\x00\x01\xff")
    assert out.dtype == np.uint8 and out.ndim == 1 and list(out) == [0, 1, 255]
    assert hooks.mask_to_py(b"").shape == (0,)


@pytest.mark.parametrize("text, mode", [
    ("bilinear", 0), ("Bilinear", 0), ("NEAREST", 1), ("LanCzos", 2), ("bicubic", 3), ("BICUBIC", 3),
    ("linear", None), (" bilinear", None), ("bilinear ", None), ("", None), ("cubic", None),
])
def test_parse_interpolation(hooks, text, mode):
    if mode is None:
        with pytest.raises(ValueError, match="^Invalid interpolation mode$"):
            hooks.parse_interpolation(text)
    else:
        assert hooks.parse_interpolation(text) == mode


@pytest.mark.parametrize("text, code", [
    ("B", 0), ("u8", 0), ("|u1", 0), ("uint8", 0),
    ("H", 1), ("u16", 1), ("<u2", 1), ("=u2", 1), ("uint16", 1),
    ("f", 2), ("f32", 2), ("<f4", 2), ("=f4", 2), ("float32", 2),
    ("i", 3), ("i32", 3), ("<i4", 3), ("=i4", 3), ("int32", 3),
    (">u2", None), ("float64", None), ("UINT8", None), ("uint8 ", None), ('a"b\n', None),
])
def test_dtype_names(hooks, text, code):
    if code is None:
        with pytest.raises(ValueError) as info:
            hooks.dtype_from_str(text)
        escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
        assert str(info.value) == f'unsupported dtype "{escaped}"; expected uint8, uint16, or float32'
    else:
        assert hooks.dtype_from_str(text) == code


# ---- owned buffers ---------------------------------------------------------------

def test_aligned_buffers(hooks):
    assert hooks.aligned_zeroed(0) == (0, 1, 0, 0)
    assert hooks.aligned_zeroed(100) == (100, 100, 0, 0)
    n = 2 ** 63 - 63
    with pytest.raises(MemoryError, match=f"^cannot allocate an image buffer of {n} bytes$"):
        hooks.aligned_zeroed(n)
    assert hooks.owned_output("float32", 3, 5, 2) == 120
    with pytest.raises(OverflowError, match=r"^array dimensions \[4294967296, 4294967296, 3\] are too large$"):
        hooks.owned_output("uint8", 3, 2 ** 32, 2 ** 32)


def test_failed_owned_allocation(hooks):
    n = 2 ** 62
    with pytest.raises(MemoryError, match=f"^out of memory allocating an image buffer of {n} bytes$"):
        hooks.aligned_zeroed(n)


# ---- error mapping ---------------------------------------------------------------

@pytest.mark.parametrize("kind, exc, text", [
    ("image_error", Exception, "Unsupported channel count 2"),
    ("internal", RuntimeError, "broken invariant for a test"),
    # Failed allocations carry a text; a C++ library's own text never reaches Python.
    ("bad_alloc", MemoryError, "out of memory"),
    ("length_error", MemoryError, "out of memory"),
    ("std_exception", RuntimeError, "unexpected C++ exception"),
    ("value_err_from", ValueError, "KeyError: 'missing'"),
])
def test_error_mapping(hooks, kind, exc, text):
    with pytest.raises(exc) as info:
        hooks.fail(kind)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert info.value.__cause__ is None


# ---- argument conversion -----------------------------------------------------------

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize("kind, value, result", [
    ("u8", 255, 255), ("u8", True, 1), ("u8", Index(7), 7), ("u8", np.int64(3), 3),
    ("u32", 2 ** 32 - 1, 2 ** 32 - 1), ("u64", 2 ** 64 - 1, 2 ** 64 - 1), ("i32", -2 ** 31, -2 ** 31),
    ("bool", True, True), ("bool", False, False),
    ("f32", 0.1, float(np.float32(0.1))), ("f64", 3, 3.0), ("f64", Floaty(), 2.5),
    ("str", "héllo", "héllo"),
    ("opt_u8", None, None), ("opt_u8", 4, 4),
    ("size", (3, 4), (3, 4)),
    ("seq3", [1, 2, 3], (1.0, 2.0, 3.0)), ("seq3", (0.5, 1, 2), (0.5, 1.0, 2.0)),
    ("vec", [1, -2], [1, -2]), ("vec", (), []),
    ("color_space", ColorSpace.Lab, ColorSpace.Lab),
])
def test_conversions(hooks, kind, value, result):
    assert hooks.convert(kind, value) == result


@pytest.mark.parametrize("kind, value, exc, text", [
    ("u8", 256, OverflowError, "out of range integral type conversion attempted"),
    ("u8", -1, OverflowError, "out of range integral type conversion attempted"),
    ("u32", 2 ** 32, OverflowError, None),
    ("u64", -1, OverflowError, "can't convert negative int to unsigned"),
    ("u64", 2 ** 64, OverflowError, None),
    ("i32", 2 ** 31, OverflowError, None),
    ("u8", "3", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ("u64", 1.5, TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    ("bool", 1, TypeError, "argument 'value': 'int' object is not an instance of 'bool'"),
    ("bool", None, TypeError, "argument 'value': 'NoneType' object is not an instance of 'bool'"),
    ("f32", "1.0", TypeError, "argument 'value': must be real number, not str"),
    ("str", b"x", TypeError, "argument 'value': 'bytes' object is not an instance of 'str'"),
    ("opt_u8", "x", TypeError, "argument 'value': 'str' object cannot be interpreted as an integer"),
    ("size", [3, 4], TypeError, "argument 'value': 'list' object is not an instance of 'tuple'"),
    ("size", (3, 4, 5), ValueError, "expected a sequence of length 2 (got 3)"),
    ("size", (3, -4), OverflowError, "can't convert negative int to unsigned"),
    ("seq3", [1, 2], ValueError, "expected a sequence of length 3 (got 2)"),
    ("seq3", 5, TypeError, "argument 'value': 'int' object is not an instance of 'Sequence'"),
    ("seq3", [1, "a", 3], TypeError, "argument 'value': must be real number, not str"),
    ("vec", "12", TypeError, "argument 'value': Can't extract `str` to `Vec`"),
    ("color_space", 3, TypeError, "argument 'value': 'int' object is not an instance of 'ColorSpace'"),
    ("array_u8_3d", [1], TypeError, "argument 'value': 'list' object is not an instance of 'ndarray[uint8, 3D]'"),
    ("array_u8_3d", np.zeros((2, 2, 3), np.float32), TypeError,
     "argument 'value': 'ndarray' object is not an instance of 'ndarray[uint8, 3D]'"),
    ("array_u8_3d", np.zeros((2, 2), np.uint8), TypeError,
     "argument 'value': 'ndarray' object is not an instance of 'ndarray[uint8, 3D]'"),
])
def test_conversion_errors(hooks, kind, value, exc, text):
    with pytest.raises(exc) as info:
        hooks.convert(kind, value)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value) == text
    if exc is TypeError:
        assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize("call, text", [
    (lambda f: f(), "convert() missing 2 required positional arguments: 'kind' and 'value'"),
    (lambda f: f("u8"), "convert() missing 1 required positional argument: 'value'"),
    (lambda f: f("u8", 1, 2), "convert() takes 2 positional arguments but 3 were given"),
    (lambda f: f("u8", 1, other=2), "convert() got an unexpected keyword argument 'other'"),
    (lambda f: f("u8", 1, kind="u8"), "convert() got multiple values for argument 'kind'"),
])
def test_binding_errors(hooks, call, text):
    with pytest.raises(TypeError) as info:
        call(hooks.convert)
    assert str(info.value) == text


def test_keywords_bind_by_name(hooks):
    assert hooks.convert(value=7, kind="u8") == 7
    assert hooks.alloc_output("uint8", 1, height=2, width=3, zeroed=True).shape == (2, 3, 1)


def test_image_pixels_are_not_written_when_read_only(hooks):
    data = bytearray(12)
    arr = np.frombuffer(bytes(data), np.uint8).reshape(2, 2, 3)
    img = Image(arr)
    with pytest.raises(ValueError):
        hooks.fill_image(img, 1)
