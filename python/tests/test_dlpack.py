"""Image.from_dlpack: NumPy's legacy capsules and hand-made versioned ones."""
import ctypes
import sys

import numpy as np
import pytest

from zorvane.image import ColorSpace, Image


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32), ("dtype", DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32), ("manager_ctx", ctypes.c_void_p),
                ("deleter", DELETER), ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]


assert ctypes.sizeof(DLTensor) == 48

PyCapsule_New = ctypes.pythonapi.PyCapsule_New
PyCapsule_New.restype = ctypes.py_object
PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_GetName.argtypes = [ctypes.py_object]

VERSIONED = b"dltensor_versioned"
LEGACY = b"dltensor"


class Producer:
    """Hands out one capsule from __dlpack__ and remembers it."""

    def __init__(self, capsule):
        self.capsule = capsule
        self.calls = []

    def __dlpack__(self, **kwargs):
        self.calls.append(kwargs)
        return self.capsule


class HandMade:
    """A managed tensor over `array` whose deleter counts its calls."""

    def __init__(self, array, *, versioned=True, readonly=False, dtype=None, ndim=None, shape=None, strides=None,
                 device=(1, 0), data=None, byte_offset=0, null_shape=False, null_deleter=False, major=1):
        self.array = array
        self.deleted = 0
        self.shape = (ctypes.c_int64 * 4)(*(shape if shape is not None else array.shape))
        self.strides = None if strides is None else (ctypes.c_int64 * 4)(*strides)
        self.deleter = DELETER(self._delete)
        managed_type = DLManagedTensorVersioned if versioned else DLManagedTensor
        self.managed = managed_type()
        t = self.managed.dl_tensor
        t.data = array.ctypes.data if data is None else data
        t.device = DLDevice(*device)
        t.ndim = array.ndim if ndim is None else ndim
        kind = array.dtype.kind
        t.dtype = dtype or DLDataType({"u": 1, "f": 2, "i": 0}[kind], array.dtype.itemsize * 8, 1)
        t.shape = None if null_shape else ctypes.cast(self.shape, ctypes.POINTER(ctypes.c_int64))
        t.strides = None if self.strides is None else ctypes.cast(self.strides, ctypes.POINTER(ctypes.c_int64))
        t.byte_offset = byte_offset
        if versioned:
            self.managed.major, self.managed.minor = major, 0
            self.managed.flags = 1 if readonly else 0
        if not null_deleter:
            self.managed.deleter = self.deleter
        self.capsule = PyCapsule_New(ctypes.addressof(self.managed), VERSIONED if versioned else LEGACY, None)

    def _delete(self, _ptr):
        self.deleted += 1

    def __dlpack__(self, **kwargs):
        return self.capsule


def name_of(capsule):
    return PyCapsule_GetName(capsule).decode()


# ---- NumPy as producer (legacy capsules) -----------------------------------

@pytest.mark.parametrize("shape, dtype, mode, cs", [
    ((3, 4, 3), np.uint8, "RGB", ColorSpace.Rgb),
    ((3, 4, 4), np.uint16, "RGBA;16", ColorSpace.Rgba),
    ((3, 4, 1), np.float32, "F", ColorSpace.Gray),
    ((3, 4), np.uint8, "L", ColorSpace.Gray),
])
def test_numpy_arrays_are_shared(shape, dtype, mode, cs):
    arr = np.arange(int(np.prod(shape))).astype(dtype).reshape(shape)
    img = Image.from_dlpack(arr)
    assert (img.mode, img.color_space) == (mode, cs)
    assert img.shape == (3, 4, shape[2] if len(shape) == 3 else 1)
    assert img.numpy() is arr


def test_image_of_a_2d_producer_array_runs_image_functions():
    from zorvane import imgproc

    arr = np.arange(48, dtype=np.uint8).reshape(6, 8)
    out = imgproc.pyrdown(Image.from_dlpack(arr))
    np.testing.assert_array_equal(out.numpy(), imgproc.pyrdown(arr.reshape(6, 8, 1)))


def test_numpy_capsule_is_consumed_once_and_its_deleter_runs_once():
    arr = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    before = sys.getrefcount(arr)
    producer = Producer(arr.__dlpack__())
    assert name_of(producer.capsule) == "dltensor"
    img = Image.from_dlpack(producer)
    assert name_of(producer.capsule) == "used_dltensor"
    assert producer.calls == [{"max_version": (1, 0)}]
    np.testing.assert_array_equal(img.numpy(), arr)
    assert np.shares_memory(img.numpy(), arr)
    with pytest.raises(ValueError) as info:
        Image.from_dlpack(producer)
    assert str(info.value) == ("from_dlpack: unexpected capsule name \"used_dltensor\"; "
                               "expected 'dltensor' or 'dltensor_versioned'")
    del img
    del producer
    assert sys.getrefcount(arr) == before


# ---- hand-made versioned and legacy tensors -----------------------------------

def test_versioned_capsule_is_renamed_and_released_through_its_deleter():
    arr = np.arange(12, dtype=np.float32).reshape(2, 2, 3)
    made = HandMade(arr)
    img = Image.from_dlpack(made)
    assert name_of(made.capsule) == "used_dltensor_versioned"
    assert made.deleted == 0
    view = img.numpy()
    assert view.base is img and view.flags.writeable
    np.testing.assert_array_equal(view, arr)
    del img
    assert made.deleted == 0  # the view still holds the image
    del view
    assert made.deleted == 1


def test_read_only_flag_gives_a_read_only_image(hooks):
    arr = np.zeros((2, 2, 3), np.uint8)
    made = HandMade(arr, readonly=True)
    img = Image.from_dlpack(made)
    assert not img.numpy().flags.writeable
    with pytest.raises(ValueError):
        hooks.fill_image(img, 1)
    assert not arr.any()


def test_legacy_hand_made_tensor_and_null_deleter():
    arr = np.ones((2, 3), np.uint16)
    made = HandMade(arr, versioned=False)
    img = Image.from_dlpack(made)
    assert name_of(made.capsule) == "used_dltensor"
    assert img.mode == "I;16" and img.numpy().shape == (2, 3, 1)
    del img
    assert made.deleted == 1
    quiet = HandMade(arr, null_deleter=True)
    img = Image.from_dlpack(quiet)
    assert name_of(quiet.capsule) == "used_dltensor_versioned"
    del img
    assert quiet.deleted == 0


def test_device_tensor_is_accepted_but_not_viewed():
    arr = np.zeros((2, 2, 3), np.float32)
    made = HandMade(arr, device=(2, 1), data=arr.ctypes.data + 2)  # misaligned: not tested for device memory
    img = Image.from_dlpack(made)
    with pytest.raises(ValueError) as info:
        img.numpy()
    assert str(info.value) == (
        "operation requires a host (CPU) image; this image is on device (device_type=2); move it to the host first "
        "by calling .cpu() on this image before this operation")
    del img
    assert made.deleted == 1


def test_byte_offset_moves_the_first_pixel():
    arr = np.arange(16, dtype=np.uint8)
    made = HandMade(arr[:12].reshape(2, 2, 3), byte_offset=4)
    img = Image.from_dlpack(made)
    np.testing.assert_array_equal(img.numpy().ravel(), np.arange(4, 16))


@pytest.mark.parametrize("kwargs, text", [
    (dict(dtype=DLDataType(2, 16, 1)), "from_dlpack: unsupported DLPack dtype (code=2, bits=16, lanes=1); "
                                       "expected uint8, uint16, or float32"),
    (dict(dtype=DLDataType(1, 8, 4)), "from_dlpack: unsupported DLPack dtype (code=1, bits=8, lanes=4); "
                                      "expected uint8, uint16, or float32"),
    (dict(major=2), "from_dlpack: unsupported DLPack major version 2; expected 1"),
    (dict(ndim=1), "from_dlpack: expected a 2D or 3D tensor, got ndim=1"),
    (dict(ndim=4), "from_dlpack: expected a 2D or 3D tensor, got ndim=4"),
    (dict(null_shape=True), "from_dlpack: null shape pointer"),
    (dict(strides=(3, 6, 1)), "from_dlpack: tensor is not C-contiguous; call .contiguous() first"),
    (dict(shape=(2, 0, 3)), "from_dlpack: shape dimension 1 must be positive, got 0"),
    (dict(shape=(2, 2, 2)), "from_dlpack: channel count must be 1, 3, or 4; got 2"),
    (dict(shape=(2 ** 62, 2 ** 62, 1)), "from_dlpack: image dimensions overflow usize"),
    (dict(data=0), "from_dlpack: tensor has null data pointer"),
    (dict(byte_offset=2 ** 64 - 1), "from_dlpack: byte_offset overflow on data_ptr"),
    (dict(byte_offset=2), "from_dlpack: float32 tensor data pointer is not aligned to 4 bytes for its dtype; "
                          "pass a copy (np.ascontiguousarray(...) / .copy())"),
])
def test_validation_texts_and_capsule_left_unconsumed(kwargs, text):
    arr = np.zeros((2, 2, 3), np.float32)
    made = HandMade(arr, **kwargs)
    with pytest.raises(ValueError) as info:
        Image.from_dlpack(made)
    assert str(info.value) == text
    assert name_of(made.capsule) == "dltensor_versioned"
    assert made.deleted == 0


def test_compact_strides_including_size_one_dimensions_are_accepted():
    arr = np.zeros((2, 3, 1), np.uint8)
    img = Image.from_dlpack(HandMade(arr, strides=(3, 1, 1)))
    assert img.shape == (2, 3, 1)


class NoDlpack:
    pass


class Fallback:
    def __init__(self, arr):
        self.arr = arr
        self.calls = 0

    def __dlpack__(self, *args, **kwargs):
        self.calls += 1
        if kwargs:
            raise TypeError("no max_version here")
        return self.arr.__dlpack__()


class Broken:
    def __dlpack__(self, **kwargs):
        raise RuntimeError("producer failed")


def test_producer_protocol():
    with pytest.raises(TypeError, match=r"^from_dlpack: object does not implement __dlpack__\(\)$"):
        Image.from_dlpack(NoDlpack())
    with pytest.raises(TypeError, match=r"^from_dlpack: object does not implement __dlpack__\(\)$"):
        Image.from_dlpack(Broken())
    producer = Fallback(np.zeros((2, 2, 3), np.uint8))
    assert Image.from_dlpack(producer).shape == (2, 2, 3)
    assert producer.calls == 2
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'PyCapsule'$"):
        Image.from_dlpack(Producer(5))
    with pytest.raises(TypeError, match="^from_dlpack\\(\\) missing 1 required positional argument: 'obj'$"):
        Image.from_dlpack()
