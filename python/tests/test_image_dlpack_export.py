"""Image.__dlpack__ and __dlpack_device__ (legacy and versioned capsules),
the device queries and the placement methods of a build without device
support."""
import ctypes
import gc
import sys

import numpy as np
import pytest

from zorvane.image import Image

PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_GetName.argtypes = [ctypes.py_object]
PyCapsule_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
PyCapsule_GetPointer.restype = ctypes.c_void_p
PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

CUDA_TEXT = "CUDA support is not compiled in (build zorvane with the 'cuda' feature)"


class Producer:
    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, **kwargs):
        return self.capsule


def read_only_image():
    arr = np.arange(24, dtype=np.uint8).reshape(2, 4, 3)
    arr.flags.writeable = False
    return Image(arr)


def versioned_flags(capsule):
    ptr = PyCapsule_GetPointer(capsule, b"dltensor_versioned")
    # version (8 bytes), manager_ctx, deleter, then the flags.
    return ctypes.c_uint64.from_address(ptr + 24).value


def test_numpy_round_trip_through_a_legacy_capsule():
    for dtype, c in ((np.uint8, 3), (np.uint16, 1), (np.float32, 4), (np.int32, 2)):
        src = np.arange(5 * 6 * c, dtype=dtype).reshape(5, 6, c)
        img = Image.from_numpy(src, copy=True)
        arr = np.from_dlpack(img)
        assert arr.shape == (5, 6, c) and arr.dtype == dtype
        assert arr.ctypes.data == img.data_ptr
        np.testing.assert_array_equal(arr, src)


def test_capsule_names_by_max_version():
    img = Image(np.zeros((2, 3, 1), np.uint8))
    assert PyCapsule_GetName(img.__dlpack__()) == b"dltensor"
    assert PyCapsule_GetName(img.__dlpack__(max_version=(0, 9))) == b"dltensor"
    assert PyCapsule_GetName(img.__dlpack__(max_version=(1, 0))) == b"dltensor_versioned"
    assert PyCapsule_GetName(img.__dlpack__(max_version=(2, 5), stream=7)) == b"dltensor_versioned"
    assert versioned_flags(img.__dlpack__(max_version=(1, 0))) == 0
    with pytest.raises(TypeError, match="argument 'max_version'"):
        img.__dlpack__(max_version=[1, 0])
    with pytest.raises(TypeError):
        img.__dlpack__(None)


def test_read_only_images_need_a_versioned_capsule():
    img = read_only_image()
    with pytest.raises(BufferError, match="cannot export a read-only Image via the legacy"):
        img.__dlpack__()
    capsule = img.__dlpack__(max_version=(1, 0))
    assert versioned_flags(capsule) == 1
    back = Image.from_dlpack(Producer(capsule))
    assert PyCapsule_GetName(capsule) == b"used_dltensor_versioned"
    assert not back.numpy().flags.writeable
    np.testing.assert_array_equal(back.numpy(), img.numpy())
    copy = Image.from_dlpack(img)  # asks for a versioned capsule itself
    assert copy.data_ptr == img.data_ptr and not copy.numpy().flags.writeable


def test_image_to_image_shares_memory_and_renames_the_capsule():
    img = Image.from_numpy(np.arange(12, dtype=np.uint8).reshape(2, 2, 3), copy=True)
    capsule = img.__dlpack__()
    other = Image.from_dlpack(Producer(capsule))
    assert PyCapsule_GetName(capsule) == b"used_dltensor"
    assert other.data_ptr == img.data_ptr and other == img
    with pytest.raises(ValueError, match="unexpected capsule name \"used_dltensor\""):
        Image.from_dlpack(Producer(capsule))


def test_capsules_keep_the_image_alive_until_both_are_gone():
    img = Image.from_numpy(np.zeros((4, 4, 3), np.uint8), copy=True)
    base = sys.getrefcount(img)
    capsule = img.__dlpack__()
    assert sys.getrefcount(img) == base + 1
    del capsule
    gc.collect()
    assert sys.getrefcount(img) == base
    arr = np.from_dlpack(img)
    imported = Image.from_dlpack(Producer(img.__dlpack__(max_version=(1, 0))))
    assert sys.getrefcount(img) == base + 2
    del arr, imported
    gc.collect()
    assert sys.getrefcount(img) == base


def test_device_checks_and_copy():
    img = Image(np.zeros((2, 2, 3), np.uint8))
    assert img.__dlpack_device__() == (1, 0)
    assert img.device == "cpu"
    assert PyCapsule_GetName(img.__dlpack__(dl_device=(1, 0))) == b"dltensor"
    with pytest.raises(BufferError, match=r"image is on device \(1, 0\) but \(2, 0\) was requested"):
        img.__dlpack__(dl_device=(2, 0))
    with pytest.raises(NotImplementedError, match="copy=True is not yet supported; call img.copy\\(\\) first"):
        img.__dlpack__(copy=True)
    assert PyCapsule_GetName(img.__dlpack__(copy=False)) == b"dltensor"
    with pytest.raises(TypeError, match="argument 'copy'"):
        img.__dlpack__(copy=1)


def test_placement_without_device_support():
    src = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    img = Image(src)
    host = img.cpu()
    assert host == img and host.data_ptr != img.data_ptr
    with pytest.raises(RuntimeError) as err:
        img.to_cuda()
    assert str(err.value) == CUDA_TEXT
    with pytest.raises(TypeError, match="argument 'stream'"):
        img.cpu(stream=3)
    assert img.cpu(stream=None) == img
    assert not hasattr(img, "__cuda_array_interface__")
    with pytest.raises(AttributeError, match="__cuda_array_interface__ is only available on CUDA device images"):
        img.__cuda_array_interface__


DEVICE_TEXT = "operation requires a host (CPU) image; this image is on device (device_type=2)"


def test_device_images_keep_their_device_and_refuse_host_work():
    from test_dlpack import HandMade

    producer = HandMade(np.zeros((2, 3, 3), np.uint8), device=(2, 1))
    img = Image.from_dlpack(producer)
    assert img.device == "cuda:1" and img.__dlpack_device__() == (2, 1)
    capsule = img.__dlpack__(max_version=(1, 0), dl_device=(2, 1))
    assert PyCapsule_GetName(capsule) == b"dltensor_versioned"
    with pytest.raises(RuntimeError, match="CUDA support is not compiled in"):
        img.cpu()
    calls = [lambda: img.encode("png"), lambda: img.convert("L"), lambda: img.to_float(), lambda: img.resize(1, 1),
             lambda: img.rotate(0), lambda: img.flip_vertical(), lambda: img.crop(0, 0, 1, 1),
             lambda: img.cvt_color(img.color_space), lambda: img.gaussian_blur(), lambda: img.adjust_hue(0.0),
             lambda: img.normalize((0.0,) * 3, (1.0,) * 3)]
    for call in calls:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith(DEVICE_TEXT)
    del capsule, img
    gc.collect()
    assert producer.deleted == 1


def test_exports_stay_apart_whatever_order_they_end_in():
    # Freed exports are reused for later ones: each live export, legacy or
    # versioned, consumed or not, keeps its own image, shape and flags, and
    # every image reference it took is given back once.
    imgs = [Image.from_numpy(np.arange((i + 1) * 2 * (1, 3, 4)[i % 3], dtype=np.uint8).reshape(i + 1, 2, -1),
                             copy=True) for i in range(7)]
    ro = read_only_image()
    counts = [sys.getrefcount(img) for img in imgs + [ro]]
    for _ in range(3):
        arrays = [np.from_dlpack(img) for img in imgs]
        legacy = [img.__dlpack__() for img in imgs]
        versioned = [img.__dlpack__(max_version=(1, 0)) for img in imgs] + [ro.__dlpack__(max_version=(1, 0))]
        del legacy[::2]  # dropped unconsumed, between live ones
        arrays[1:5] = []
        assert [versioned_flags(c) for c in versioned] == [0] * len(imgs) + [1]
        back = [Image.from_dlpack(Producer(c)) for c in versioned]
        for img, b in zip(imgs + [ro], back):
            assert b == img and b.data_ptr == img.data_ptr and b.numpy().flags.writeable == (img is not ro)
        more = [np.from_dlpack(img) for img in reversed(imgs)]
        for img, a in zip(reversed(imgs), more):
            assert a.shape == img.shape and a.ctypes.data == img.data_ptr
        del arrays, legacy, versioned, back, more, img, a, b
        gc.collect()
        assert [sys.getrefcount(img) for img in imgs + [ro]] == counts


def test_an_array_outlives_its_image_and_later_exports():
    src = np.arange(5 * 4 * 3, dtype=np.uint8).reshape(5, 4, 3)
    arr = np.from_dlpack(Image.from_numpy(src, copy=True))  # the export holds the only reference
    others = [np.from_dlpack(Image.from_numpy(src[::-1], copy=True)) for _ in range(6)]
    del others
    gc.collect()
    np.testing.assert_array_equal(arr, src)


def test_an_array_dropped_on_another_thread_gives_its_image_back():
    import threading

    img = Image.from_numpy(np.ones((3, 3, 3), np.uint8), copy=True)
    count = sys.getrefcount(img)
    box = [np.from_dlpack(img) for _ in range(6)]
    worker = threading.Thread(target=box.clear)
    worker.start()
    worker.join()
    assert sys.getrefcount(img) == count
    assert np.from_dlpack(img).sum() == 27
