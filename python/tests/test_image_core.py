"""The Image core: construction from arrays (borrow or copy), attributes,
numpy(), Image-in/Image-out wrapping, and the small value classes."""
import pickle
import sys

import numpy as np
import pytest

from zorvane.image import ColorSpace, Image, ImageLayout, ImageSize, PixelFormat

CS = ColorSpace


def misaligned(dtype, shape, offset):
    itemsize = np.dtype(dtype).itemsize
    count = int(np.prod(shape))
    raw = np.zeros(count * itemsize + 16, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    arr = raw[start:start + count * itemsize].view(dtype).reshape(shape)
    assert arr.ctypes.data % itemsize != 0 and arr.flags.c_contiguous
    arr[...] = np.arange(count).reshape(shape)
    return arr


@pytest.mark.parametrize("shape, dtype, mode, cs", [
    ((4, 5), np.uint8, "L", CS.Gray),
    ((4, 5, 1), np.uint8, "L", CS.Gray),
    ((4, 5, 3), np.uint8, "RGB", CS.Rgb),
    ((4, 5, 4), np.uint8, "RGBA", CS.Rgba),
    ((4, 5, 2), np.uint8, "2ch", CS.Rgb),
    ((4, 5, 5), np.uint8, "5ch", CS.Rgb),
    ((4, 5), np.uint16, "I;16", CS.Gray),
    ((4, 5, 3), np.uint16, "RGB;16", CS.Rgb),
    ((4, 5, 4), np.uint16, "RGBA;16", CS.Rgba),
    ((4, 5, 2), np.uint16, "2ch;16", CS.Rgb),
    ((4, 5), np.float32, "F", CS.Gray),
    ((4, 5, 3), np.float32, "RGBf", CS.Rgb),
    ((4, 5, 4), np.float32, "RGBAf", CS.Rgba),
    ((4, 5, 2), np.float32, "2chf", CS.Rgb),
    ((4, 5), np.int32, "F", CS.Gray),
    ((4, 5, 3), np.int32, "RGBf", CS.Rgb),
])
def test_defaults_by_dtype_and_channels(shape, dtype, mode, cs):
    arr = np.arange(int(np.prod(shape))).astype(dtype).reshape(shape)
    img = Image(arr)
    channels = shape[2] if len(shape) == 3 else 1
    assert (img.mode, img.color_space) == (mode, cs)
    assert img.color_space is cs
    assert (img.height, img.width, img.channels) == (4, 5, channels)
    assert img.shape == (4, 5, channels) and img.size == (5, 4)
    assert img.dtype == np.dtype(dtype)
    assert img.format is None
    view = img.numpy()
    assert view.shape == (4, 5, channels) and view.dtype == dtype
    assert np.shares_memory(view, arr)
    np.testing.assert_array_equal(view.reshape(shape), arr)


def test_borrowed_image_is_the_array_and_keeps_it_alive():
    arr = np.zeros((4, 5, 3), np.uint8)
    img = Image(arr)
    assert img.numpy() is arr
    arr[1, 2] = 7
    assert (img.numpy()[1, 2] == 7).all()
    base = sys.getrefcount(arr)
    del img
    assert sys.getrefcount(arr) == base - 1


def test_two_dimensional_input_keeps_its_reshaped_view():
    arr = np.arange(20, dtype=np.uint8).reshape(4, 5)
    img = Image(arr)
    del arr
    view = img.numpy()
    assert view.shape == (4, 5, 1)
    assert view[3, 4, 0] == 19


def test_non_contiguous_input_is_copied():
    base = np.arange(60, dtype=np.uint16).reshape(5, 4, 3)
    view = base.transpose(1, 0, 2)
    img = Image(view)
    out = img.numpy()
    np.testing.assert_array_equal(out, np.ascontiguousarray(view))
    assert not np.shares_memory(out, base)
    base[0, 0, 0] = 999
    assert out[0, 0, 0] == 0


@pytest.mark.parametrize("dtype", [np.float32, np.uint16, np.int32])
def test_misaligned_input_is_copied_into_an_aligned_buffer(dtype):
    arr = misaligned(dtype, (3, 4, 1), 2 if dtype != np.uint16 else 1)
    img = Image(arr)
    out = img.numpy()
    np.testing.assert_array_equal(out, arr)
    assert not np.shares_memory(out, arr)
    assert out.ctypes.data % 64 == 0


def test_read_only_array_gives_a_read_only_borrowed_image(hooks):
    arr = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    arr.flags.writeable = False
    img = Image(arr)
    assert img.numpy() is arr
    with pytest.raises(ValueError, match="^image is read-only; pass a writeable image$"):
        hooks.fill_image(img, 0)
    np.testing.assert_array_equal(arr.ravel(), np.arange(12))


def test_read_only_array_copied_when_asked_gives_a_writable_image(hooks):
    arr = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    arr.flags.writeable = False
    strided = arr[:, ::2]
    img = Image(strided)
    assert img.numpy().flags.writeable
    hooks.fill_image(img, 9)
    assert (img.numpy() == 9).all()
    np.testing.assert_array_equal(arr.ravel(), np.arange(24))


def test_owned_image_view_has_the_image_as_base_and_writes_through(hooks):
    img = Image(np.arange(24, dtype=np.float32).reshape(2, 4, 3)[:, ::2])
    view = img.numpy()
    assert view.base is img
    assert view.flags.writeable and view.flags.c_contiguous
    view[0, 0, 0] = -1.5
    assert img.numpy()[0, 0, 0] == -1.5
    del img
    assert view.base.shape == (2, 2, 3)


def test_explicit_mode_and_color_space_are_stored_unchanged():
    img = Image(np.zeros((2, 3, 3), np.uint8), "RGB", ColorSpace.Bgr)
    assert img.mode == "RGB" and img.color_space is ColorSpace.Bgr
    img = Image(np.zeros((2, 3, 3), np.float32), mode="anything", color_space=ColorSpace.Lab)
    assert img.mode == "anything" and img.color_space is ColorSpace.Lab


class FakeArray:
    def __init__(self, shape, dtype=None):
        self.shape = shape
        if dtype is not None:
            self.dtype = dtype


class FakeDtype:
    name = "uint8"


@pytest.mark.parametrize("args, exc, text", [
    ((np.zeros(5, np.uint8),), ValueError, "Expected 2D or 3D array, got 1D"),
    ((np.zeros((1, 2, 3, 4), np.uint8),), ValueError, "Expected 2D or 3D array, got 4D"),
    (([[1, 2], [3, 4]],), TypeError, "Image requires a numpy array or array-like object with .shape"),
    ((FakeArray("abc"),), TypeError, "Image requires a numpy array or array-like object with .shape"),
    ((FakeArray((2, -1, 3)),), TypeError, "Image requires a numpy array or array-like object with .shape"),
    ((np.zeros((2, 2, 3)),), ValueError, 'unsupported dtype "float64"; expected uint8, uint16, or float32'),
    ((np.zeros((2, 2, 3), np.int8),), ValueError, 'unsupported dtype "int8"; expected uint8, uint16, or float32'),
    ((FakeArray((2, 2, 3)),), ValueError, "could not read numpy array dtype"),
    ((FakeArray((2, 2, 3), FakeDtype()),), TypeError, "'FakeArray' object is not an instance of"),
    ((np.zeros((2, 2, 3), ">u2"),), TypeError, "'ndarray' object is not an instance of"),
    ((np.zeros((2, 2), np.uint8), 5), TypeError, "argument 'mode': 'int' object is not an instance of 'str'"),
    ((np.zeros((2, 2), np.uint8), None, 2), TypeError,
     "argument 'color_space': 'int' object is not an instance of 'ColorSpace'"),
    ((), TypeError, "Image() missing 1 required positional argument: 'data'"),
])
def test_construction_errors(args, exc, text):
    with pytest.raises(exc) as info:
        Image(*args)
    assert str(info.value).startswith(text)


def test_reshape_errors_propagate():
    class BadReshape(FakeArray):
        def reshape(self, shape):
            raise KeyError("no reshape")

    with pytest.raises(KeyError):
        Image(BadReshape((2, 2)))


def test_attributes_are_read_only():
    img = Image(np.zeros((2, 2), np.uint8))
    for name in ["width", "height", "channels", "mode", "color_space", "dtype", "shape", "size"]:
        with pytest.raises(AttributeError):
            setattr(img, name, 1)
    assert repr(img) == "Image(mode=L, size=2x2, dtype=uint8)"


def test_image_in_image_out_wrapping(hooks):
    src = Image(np.zeros((2, 2, 3), np.uint8), "RGB", ColorSpace.Hsv)
    result = np.ones((2, 3, 3), np.float32)
    wrapped = hooks.wrap_result_like(src, result)
    assert isinstance(wrapped, Image)
    assert (wrapped.mode, wrapped.color_space) == ("RGBf", ColorSpace.Rgb)
    assert wrapped.numpy() is result
    gray = hooks.wrap_result_like(src, np.ones((2, 3, 1), np.uint8))
    assert (gray.mode, gray.color_space) == ("L", ColorSpace.Gray)
    assert hooks.wrap_result_like(result, result) is result


def test_subclass_instances_count_as_images(hooks):
    class MyImage(Image):
        def numpy(self):
            return super().numpy()[:, :, :1].copy()

    img = MyImage(np.full((2, 2, 3), 5, np.float32))
    view, name = hooks.host_view_and_dtype(img)
    assert name == "float32" and view.shape == (2, 2, 1)
    hooks.require_f32_host(img, "f")


def test_host_view_and_dtype_and_require_f32_host(hooks):
    arr = np.zeros((2, 2, 3), np.uint8)
    view, name = hooks.host_view_and_dtype(arr)
    assert view is arr and name == "uint8"
    view, name = hooks.host_view_and_dtype(Image(arr))
    assert view is arr
    with pytest.raises(ValueError) as info:
        hooks.require_f32_host(arr, "hsv_from_rgb")
    assert str(info.value) == ("hsv_from_rgb: host path supports float32 only (got dtype=uint8); there is currently "
                               "no uint8 kernel for this conversion in mivra-imgproc")
    hooks.require_f32_host(Image(np.zeros((2, 2, 3), np.float32)), "hsv_from_rgb")
    with pytest.raises(TypeError, match="^argument 'image': 'list' object is not an instance of 'ndarray'$"):
        hooks.host_view_and_dtype([1, 2])


# ---- ColorSpace, PixelFormat, ImageSize, ImageLayout -----------------------

NAMES = ["Rgb", "Bgr", "Gray", "Rgba", "Bgra", "Hsv", "Hls", "Lab", "Luv", "Xyz", "LinearRgb", "YCbCr", "Yuv"]


def test_color_space_members():
    for value, name in enumerate(NAMES):
        member = getattr(ColorSpace, name)
        assert int(member) == value and member.to_int() == value
        assert repr(member) == str(member) == "ColorSpace." + name
        assert ColorSpace._from_int(value) is member
        assert pickle.loads(pickle.dumps(member)) is member
    assert ColorSpace.Lab.__reduce__() == (ColorSpace._from_int, (7,))


@pytest.mark.parametrize("left, right, equal", [
    (ColorSpace.Gray, 2, True),
    (ColorSpace.Gray, True, False),
    (ColorSpace.Bgr, True, True),
    (ColorSpace.Rgb, False, True),
    (ColorSpace.Rgb, 0.0, False),
    (ColorSpace.Rgb, "Rgb", False),
    (ColorSpace.Rgb, -1, False),
    (ColorSpace.Rgb, 2 ** 70, False),
    (ColorSpace.Yuv, np.int64(12), True),
    (ColorSpace.Rgb, ColorSpace.Rgb, True),
    (ColorSpace.Rgb, ColorSpace.Bgr, False),
    (2, ColorSpace.Gray, True),
])
def test_color_space_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)


def test_color_space_refuses_order_hash_and_construction():
    with pytest.raises(TypeError):
        ColorSpace.Rgb < ColorSpace.Bgr
    with pytest.raises(TypeError):
        hash(ColorSpace.Rgb)
    with pytest.raises(TypeError):
        ColorSpace()


@pytest.mark.parametrize("value, exc, text", [
    (13, ValueError, "ColorSpace._from_int: unknown discriminant 13"),
    (255, ValueError, "ColorSpace._from_int: unknown discriminant 255"),
    (-1, OverflowError, None),
    (256, OverflowError, None),
    ("3", TypeError, "argument 'v': "),
    (1.0, TypeError, "argument 'v': "),
])
def test_color_space_from_int_errors(value, exc, text):
    with pytest.raises(exc) as info:
        ColorSpace._from_int(value)
    if text:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("call, exc, text", [
    (lambda f: f(), TypeError, "_from_int() missing 1 required positional argument: 'v'"),
    (lambda f: f(1, 2), TypeError, "_from_int() takes 1 positional argument but 2 were given"),
    (lambda f: f(3, v=3), TypeError, "_from_int() got multiple values for argument 'v'"),
    (lambda f: f(x=1), TypeError, "_from_int() got an unexpected keyword argument 'x'"),
    (lambda f: f(v=None), TypeError, "argument 'v': 'NoneType' object cannot be interpreted as an integer"),
])
def test_color_space_from_int_binds_like_a_python_function(call, exc, text):
    assert ColorSpace._from_int(v=3) is ColorSpace.Rgba and ColorSpace._from_int(**{"v": 2}) is ColorSpace.Gray
    assert ColorSpace._from_int.__self__ is ColorSpace and ColorSpace._from_int.__qualname__ == "ColorSpace._from_int"
    with pytest.raises(exc) as info:
        call(ColorSpace._from_int)
    assert str(info.value) == text


def test_pixel_format():
    for value, name in enumerate(["U8", "U16", "F32"]):
        member = getattr(PixelFormat, name)
        assert int(member) == value
        assert repr(member) == str(member) == "PixelFormat." + name
    assert PixelFormat.U16 != 1
    assert PixelFormat.U8 == PixelFormat.U8
    assert len({PixelFormat.U8, PixelFormat.U8, PixelFormat.F32}) == 2


def test_image_size():
    size = ImageSize(640, 480)
    assert repr(size) == str(size) == "ImageSize(width: 640, height: 480)"
    assert (size.width, size.height) == (640, 480)
    assert ImageSize(height=2, width=1).width == 1
    assert ImageSize(2 ** 64 - 1, 0).width == 2 ** 64 - 1
    with pytest.raises(AttributeError):
        size.width = 3
    with pytest.raises(OverflowError):
        ImageSize(-1, 480)
    with pytest.raises(TypeError, match="^argument 'height': "):
        ImageSize(640, 4.5)
    assert ImageSize(1, 1) != ImageSize(1, 1)


def test_image_layout():
    layout = ImageLayout(ImageSize(2, 3), 3, PixelFormat.U8)
    assert repr(layout) == str(layout) == (
        "ImageLayout(image_size=ImageSize(width=2, height=3), channels=3, pixel_format=PixelFormat.U8)")
    assert layout.image_size is not layout.image_size
    assert (layout.image_size.width, layout.image_size.height) == (2, 3)
    assert layout.channels == 3 and layout.pixel_format is PixelFormat.U8
    with pytest.raises(OverflowError):
        ImageLayout(ImageSize(2, 3), 256, PixelFormat.U8)
    with pytest.raises(TypeError, match="^argument 'image_size': 'tuple' object is not an instance of 'ImageSize'$"):
        ImageLayout((2, 3), 3, PixelFormat.U8)
    with pytest.raises(TypeError, match="^argument 'pixel_format': 'int' object is not an instance of 'PixelFormat'$"):
        ImageLayout(ImageSize(2, 3), 3, 0)


def test_exclusively_borrowed_image_refuses_other_borrows(hooks):
    img = Image(np.zeros((2, 2, 3), np.uint8)[:, ::1].copy())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        hooks.with_exclusive_borrow(img, img.numpy)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        hooks.with_exclusive_borrow(img, lambda: hooks.host_view_and_dtype(img))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        hooks.with_exclusive_borrow(img, lambda: hooks.with_exclusive_borrow(img, lambda: None))
    assert img.numpy().shape == (2, 2, 3)
