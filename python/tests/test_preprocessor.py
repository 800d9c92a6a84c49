"""The camera Preprocessor and its Tensor result: placement, normalisation and
sampling against NumPy/PIL models, the exact float16 rounding, zero-copy
NumPy and DLPack exports (legacy and versioned capsules read with ctypes, the
deleter run exactly once), the exception type and text of every refusal with
the check order, and the zorvane.cuda names this build keeps."""
import ctypes
import gc
import inspect
import sys
import threading

import numpy as np
import pytest
from PIL import Image as PILImage

import zorvane
import zorvane.imgproc as ip
import zorvane.pipeline as pl
from test_dlpack import DELETER, DLManagedTensor, DLManagedTensorVersioned
from test_pipeline import resampled
from zorvane import Preprocessor, Tensor
from zorvane.cuda import Stream
from zorvane.image import Image

F = np.float32
CUDA = "CUDA support is not compiled in (build zorvane with the 'cuda' feature)"
ZERO = "source/destination shape has zero extent"
HUGE = 2**62


def noise(h, w, c=3, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, c), dtype=np.uint8)


def constants(mean=(0, 0, 0), std=(1, 1, 1), pad=114):
    inv = F(1) / np.asarray(std, F)
    scale = inv / F(255)
    bias = -(np.asarray(mean, F) * inv)
    return scale, bias, bias + scale * F(pad)


def normalised(values, mean=(0, 0, 0), std=(1, 1, 1)):
    """(h, w, 3) samples -> (1, 3, h, w) with the preprocessor's constants."""
    scale, bias, _ = constants(mean, std)
    return (bias + scale * values.astype(F)).transpose(2, 0, 1)[None]


def nearest_samples(src, h, w):
    def axis(n, m):
        return np.clip(np.floor((np.arange(m) + 0.5) * (n / m)).astype(np.int64), 0, n - 1)

    return src[axis(src.shape[0], h)][:, axis(src.shape[1], w)]


def run(frame, out_h, out_w, **kwargs):
    h, w = frame.shape[:2]
    return Preprocessor(**kwargs).run(np.ascontiguousarray(frame).reshape(-1), w, h, out_h, out_w)


# ---- results ------------------------------------------------------------------------

def test_defaults_and_tensor_properties():
    t = run(noise(480, 640), 480, 640)
    assert isinstance(t, Tensor)
    assert t.shape == (1, 3, 480, 640) and t.dtype == "float32" and t.device == "cpu"
    assert t.__dlpack_device__() == (1, 0)
    a = t.numpy()
    assert a.dtype == np.float32 and a.shape == (1, 3, 480, 640) and a.flags.c_contiguous
    assert t.data_ptr == a.ctypes.data
    # No normalisation: v / 255 (bilinear at equal size reproduces the source).
    np.testing.assert_allclose(a, normalised(noise(480, 640)), rtol=0, atol=1e-7)
    assert not hasattr(t, "__cuda_array_interface__")
    with pytest.raises(AttributeError, match="^__cuda_array_interface__ is only present on a device Tensor$"):
        t.__cuda_array_interface__
    with pytest.raises(TypeError):
        Tensor()


@pytest.mark.parametrize("mean, std", [((0, 0, 0), (1, 1, 1)), (zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)])
def test_letterbox_1080p_into_640(mean, std):
    src = noise(1080, 1920, seed=1)
    t = run(src, 640, 640, mean=mean, std=std).numpy()
    _, _, pad = constants(mean, std)
    for c in range(3):
        assert (t[0, c, :140] == pad[c]).all() and (t[0, c, 500:] == pad[c]).all()
    np.testing.assert_allclose(t[:, :, 140:500], normalised(resampled(src, 360, 640), mean, std), rtol=0, atol=1e-5)
    if mean == (0, 0, 0):
        assert t[0, 0, 0, 0] == F(114) * (F(1) / F(255))
        assert abs(t[0, 0, 0, 0] - 0.447058856) < 1e-8


def test_stretch_fills_every_row():
    src = noise(1080, 1920, seed=2)
    t = run(src, 640, 640, mode="stretch").numpy()
    np.testing.assert_allclose(t, normalised(resampled(src, 640, 640)), rtol=0, atol=1e-5)


@pytest.mark.parametrize("src_size, out_size, window", [
    ((1, 2), (3, 3), (0, 2, 0, 3)),          # s = 1.5: two rows, the extra pad row last
    ((5, 4), (4, 9), (0, 4, 3, 6)),          # pillarbox: s = 0.8, 3 columns with 3 of pad on each side
    ((3, 7), (8, 8), (2, 5, 0, 8)),          # round(8/7 * 3) = 3 rows, pad 2 above and 3 below
])
def test_letterbox_placement(src_size, out_size, window):
    src = noise(*src_size, seed=3)
    t = run(src, *out_size, sampling="nearest").numpy()[0]
    y0, y1, x0, x1 = window
    _, _, pad = constants()
    mask = np.ones(out_size, bool)
    mask[y0:y1, x0:x1] = False
    assert (t[:, mask] == pad[:, None]).all()
    np.testing.assert_array_equal(t[None, :, y0:y1, x0:x1], normalised(nearest_samples(src, y1 - y0, x1 - x0)))


@pytest.mark.parametrize("fmt", ["rgb", "bgra"])
@pytest.mark.parametrize("mode", ["letterbox", "stretch"])
def test_nearest_is_exact(fmt, mode):
    src = noise(37, 53, 4 if fmt == "bgra" else 3, seed=4)
    t = run(src, 64, 64, format=fmt, mode=mode, sampling="nearest", mean=(0.5, 0.4, 0.3), std=(0.2, 0.3, 0.4))
    h = 64 if mode == "stretch" else round(64 / 53 * 37)
    top = (64 - h) // 2
    expect = normalised(nearest_samples(src, h, 64)[..., :3], (0.5, 0.4, 0.3), (0.2, 0.3, 0.4))
    np.testing.assert_array_equal(t.numpy()[:, :, top:top + h], expect)


def test_four_channels_resize_in_8_bit_then_normalise():
    rgba = noise(61, 83, 4, seed=5)
    rgb = np.ascontiguousarray(rgba[..., :3])
    for sampling, interp in [("bilinear", "bilinear"), ("lanczos", "lanczos")]:
        t = run(rgba, 40, 50, format="rgba", mode="stretch", sampling=sampling).numpy()
        np.testing.assert_array_equal(t, normalised(ip.resize(rgb, (40, 50), interp)))


def test_lanczos_matches_pil_within_one_level():
    # Smooth content away from 0 and 255: PIL clamps its ringing, the float output does not.
    coarse = np.random.default_rng(6).integers(40, 216, (14, 18, 3), dtype=np.uint8)
    src = np.asarray(PILImage.fromarray(coarse).resize((128, 96), PILImage.BICUBIC))
    t = run(src, 40, 70, mode="stretch", sampling="lanczos").numpy()[0].transpose(1, 2, 0)
    ref = np.asarray(PILImage.fromarray(src).resize((70, 40), PILImage.LANCZOS), F) / F(255)
    assert np.abs(t - ref).max() <= 1.01 / 255


def test_bgr_keeps_the_channel_order():
    frame = np.tile(np.array([10, 20, 30], np.uint8), (4, 6, 1))
    t = run(frame, 4, 6, format="BGR").numpy()[0]
    for c, v in enumerate((10, 20, 30)):
        assert (t[c] == F(0) + (F(1) / F(255)) * F(v)).all()


def test_float16_output_is_the_rounded_float32_result():
    src = noise(300, 200, seed=7)
    kwargs = dict(mean=zorvane.IMAGENET_MEAN, std=zorvane.IMAGENET_STD)
    full = run(src, 256, 320, **kwargs).numpy()
    half = run(src, 256, 320, f16=True, **kwargs)
    assert half.dtype == "float16" and half.shape == (1, 3, 256, 320)
    a = half.numpy()
    assert a.dtype == np.float32
    np.testing.assert_array_equal(a, full.astype(np.float16).astype(np.float32))
    a[...] = 7
    assert (half.numpy() != 7).any()
    # Out-of-range and subnormal values: a std of 1e-6 scales far beyond 65504.
    big = run(src, 8, 8, f16=True, std=(1e-6, 1.0, 1e-6)).numpy()
    ref = run(src, 8, 8, std=(1e-6, 1.0, 1e-6)).numpy()
    with np.errstate(over="ignore"):
        np.testing.assert_array_equal(big, ref.astype(np.float16).astype(np.float32))
    assert np.isinf(big[0, 0]).any()


def test_numpy_view_shares_the_tensor_and_keeps_it_alive():
    t = run(noise(16, 16), 8, 8)
    a = t.numpy()
    a[0, 1, 2, 3] = 1.0
    assert t.numpy()[0, 1, 2, 3] == 1.0
    assert a.base is t
    expect = a.copy()
    del t
    gc.collect()
    np.testing.assert_array_equal(a, expect)


def test_zero_extent_outputs_of_stretch():
    t = run(noise(4, 4), 0, 640, mode="stretch")
    assert t.shape == (1, 3, 0, 640) and t.numpy().shape == (1, 3, 0, 640)
    assert np.from_dlpack(t).shape == (1, 3, 0, 640)
    assert run(noise(4, 4), 0, 0, mode="stretch", f16=True).numpy().size == 0


# ---- DLPack -----------------------------------------------------------------------------

api = ctypes.pythonapi
api.PyCapsule_GetName.restype = ctypes.c_char_p
api.PyCapsule_GetName.argtypes = [ctypes.py_object]
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_SetName.restype = ctypes.c_int
api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]


def managed(capsule):
    name = api.PyCapsule_GetName(capsule)
    record = DLManagedTensorVersioned if name == b"dltensor_versioned" else DLManagedTensor
    return name, record.from_address(api.PyCapsule_GetPointer(capsule, name))


@pytest.mark.parametrize("f16", [False, True])
@pytest.mark.parametrize("kwargs, name", [
    ({}, b"dltensor"),
    ({"max_version": None}, b"dltensor"),
    ({"max_version": (0, 8)}, b"dltensor"),
    ({"max_version": (1, 0)}, b"dltensor_versioned"),
    ({"max_version": (2, 5), "stream": -1, "dl_device": "anything", "copy": False}, b"dltensor_versioned"),
])
def test_capsule_records(kwargs, name, f16):
    t = run(noise(10, 12), 6, 7, mode="stretch", f16=f16)
    capsule = t.__dlpack__(**kwargs)
    got, rec = managed(capsule)
    assert got == name
    if name == b"dltensor_versioned":
        assert (rec.major, rec.minor, rec.flags) == (1, 0, 0)
    dl = rec.dl_tensor
    assert dl.data == t.data_ptr and (dl.device.device_type, dl.device.device_id) == (1, 0)
    assert dl.ndim == 4 and [dl.shape[i] for i in range(4)] == [1, 3, 6, 7]
    assert not dl.strides and dl.byte_offset == 0
    assert (dl.dtype.code, dl.dtype.bits, dl.dtype.lanes) == (2, 16 if f16 else 32, 1)


def test_from_dlpack_shares_memory_and_outlives_the_tensor():
    t = run(noise(20, 30), 10, 15)
    a = np.from_dlpack(t)
    assert np.shares_memory(a, t.numpy())
    expect = a.copy()
    del t
    gc.collect()
    np.testing.assert_array_equal(a, expect)


class Producer:
    """Hands out one capsule whose deleter is wrapped to count its calls."""

    def __init__(self, tensor, **kwargs):
        self.capsule = tensor.__dlpack__(**kwargs)
        _, self.record = managed(self.capsule)
        self.original = DELETER(ctypes.cast(self.record.deleter, ctypes.c_void_p).value)
        self.calls = 0

        def counting(ptr):
            self.calls += 1
            self.original(ptr)

        self.hook = DELETER(counting)
        self.record.deleter = self.hook

    def __dlpack__(self, stream=None):
        capsule, self.capsule = self.capsule, None
        return capsule

    def __dlpack_device__(self):
        return (1, 0)


@pytest.mark.parametrize("kwargs", [{}, {"max_version": (1, 0)}])
def test_an_unconsumed_capsule_runs_the_deleter_once(kwargs):
    t = run(noise(8, 8), 4, 4)
    p = Producer(t, **kwargs)
    p.capsule = None
    gc.collect()
    assert p.calls == 1


@pytest.mark.parametrize("kwargs, used", [({}, b"used_dltensor"), ({"max_version": (1, 0)}, b"used_dltensor_versioned")])
def test_a_consumed_capsule_leaves_the_deleter_to_the_consumer(kwargs, used):
    t = run(noise(8, 8), 4, 4)
    p = Producer(t, **kwargs)
    address = api.PyCapsule_GetPointer(p.capsule, api.PyCapsule_GetName(p.capsule))
    assert api.PyCapsule_SetName(p.capsule, used) == 0
    p.capsule = None
    gc.collect()
    assert p.calls == 0
    p.hook(address)
    assert p.calls == 1


def test_numpy_consumer_calls_the_deleter_once_when_done():
    t = run(noise(8, 8), 4, 4)
    p = Producer(t)
    a = np.from_dlpack(p)
    expect = t.numpy().copy()
    del t
    gc.collect()
    assert p.calls == 0
    np.testing.assert_array_equal(a, expect)
    del a
    gc.collect()
    assert p.calls == 1


@pytest.mark.parametrize("call, exc, text", [
    (lambda t: t.__dlpack__(copy=True), ValueError, "copy=True is not supported"),
    (lambda t: t.__dlpack__(None), TypeError, "__dlpack__() takes 0 positional arguments but 1 was given"),
    (lambda t: t.__dlpack__(max_version=[1, 0]), TypeError, "argument 'max_version': "),
    (lambda t: t.__dlpack__(max_version=(1,)), ValueError, "expected a sequence of length 2 (got 1)"),
    (lambda t: t.__dlpack__(max_version=(2**32, 0)), OverflowError, None),
    (lambda t: t.__dlpack__(max_version=(1, -1)), OverflowError, None),
    (lambda t: t.__dlpack__(stream="x"), TypeError, "argument 'stream': "),
    (lambda t: t.__dlpack__(stream=2**63), OverflowError, None),
    (lambda t: t.__dlpack__(copy=1), TypeError, "argument 'copy': "),
    (lambda t: t.__dlpack__(max_version=(1, 0), copy=True), ValueError, "copy=True is not supported"),
])
def test_dlpack_argument_errors(call, exc, text):
    t = run(noise(4, 4), 4, 4)
    with pytest.raises(exc) as info:
        call(t)
    if text is not None:
        assert str(info.value).startswith(text)


# ---- construction -----------------------------------------------------------------------

def test_names_are_case_insensitive_and_signatures():
    a = run(noise(9, 13), 8, 8, mode="LetterBox", format="RGB8", sampling="NEAREST").numpy()
    np.testing.assert_array_equal(a, run(noise(9, 13), 8, 8, sampling="nearest").numpy())
    assert str(inspect.signature(Preprocessor)) == ("(mode='letterbox', format='rgb', sampling='bilinear', f16=False, "
                                                    "mean=None, std=None, pad_value=114, stream=None)")
    # On the class the instance comes first; bound, only the arguments remain.
    assert str(inspect.signature(Preprocessor.run)) == (
        "(self, /, frame, width, height, out_height, out_width, out=None, consumer_stream=None)")
    p = Preprocessor()
    assert str(inspect.signature(p.run)) == (
        "(frame, width, height, out_height, out_width, out=None, consumer_stream=None)")
    assert str(inspect.signature(p.alloc_output)) == "(out_height, out_width, batch=1)"
    t = run(noise(9, 13), 8, 8)
    assert str(inspect.signature(t.__dlpack__)) == "(*, stream=None, max_version=None, dl_device=None, copy=None)"
    assert Preprocessor.__module__ == "zorvane" and Tensor.__module__ == "zorvane"
    assert Preprocessor is not pl.Preprocessor


def test_a_mean_alone_normalises_with_std_one():
    src = noise(6, 6)
    a = run(src, 6, 6, mean=(0.5, 0.25, 0.0)).numpy()
    np.testing.assert_array_equal(a, normalised(src, (0.5, 0.25, 0.0)))
    b = run(src, 6, 6, std=(0.5, 0.25, 2.0)).numpy()
    np.testing.assert_array_equal(b, normalised(src, (0, 0, 0), (0.5, 0.25, 2.0)))


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"mode": "Fill"}, ValueError, "unknown mode 'fill'"),
    ({"mode": ""}, ValueError, "unknown mode ''"),
    ({"format": "XYZ"}, ValueError, "unknown source format 'XYZ'"),
    ({"format": ""}, ValueError, "unknown source format ''"),
    ({"sampling": "cubic"}, ValueError, "Invalid interpolation mode"),
    ({"sampling": "Bicubic"}, RuntimeError,
     "unsupported sampling mode Bicubic (expected Nearest, Bilinear, or Lanczos)"),
    ({"std": (1, 0, 1)}, RuntimeError,
     "invalid normalize: mean [0.0, 0.0, 0.0] must be finite, std [1.0, 0.0, 1.0] must be finite and > 0"),
    ({"mean": (float("nan"), 0.5, float("inf"))}, RuntimeError,
     "invalid normalize: mean [NaN, 0.5, inf] must be finite, std [1.0, 1.0, 1.0] must be finite and > 0"),
    ({"mean": (0.485, 0, 0), "std": (-1, 1, 1e-5)}, RuntimeError,
     "invalid normalize: mean [0.485, 0.0, 0.0] must be finite, std [-1.0, 1.0, 1e-5] must be finite and > 0"),
    ({"pad_value": 256}, OverflowError, None),
    ({"pad_value": -1}, OverflowError, None),
    ({"pad_value": 1.5}, TypeError, "argument 'pad_value': "),
    ({"f16": 1}, TypeError, "argument 'f16': "),
    ({"mode": 1}, TypeError, "argument 'mode': "),
    ({"mean": (1, 2)}, ValueError, "expected a sequence of length 3 (got 2)"),
    ({"stream": object()}, TypeError, "argument 'stream': 'object' object is not an instance of 'Stream'"),
    # Order: conversions, format, mode, sampling, then the settings' own checks.
    ({"mode": "bad", "format": "bad", "f16": "x"}, TypeError, "argument 'f16': "),
    ({"mode": "bad", "format": "bad"}, ValueError, "unknown source format 'bad'"),
    ({"mode": "bad", "sampling": "bad"}, ValueError, "unknown mode 'bad'"),
    ({"sampling": "cubic", "std": (0, 0, 0)}, ValueError, "Invalid interpolation mode"),
    ({"sampling": "bicubic", "std": (0, 0, 0)}, RuntimeError, "unsupported sampling mode Bicubic"),
])
def test_construction_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        Preprocessor(**kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)


# ---- run refusals -----------------------------------------------------------------------

FRAME = noise(4, 6).reshape(-1)
RGB = Preprocessor()


def a_tensor():
    return run(noise(2, 2), 2, 2)


@pytest.mark.parametrize("call, exc, text", [
    (lambda: Preprocessor(format="nv12").run(FRAME, 6, 4, 4, 4), ValueError,
     "run: CPU Preprocessor (stream=None) has no kernel for format Nv12; construct with stream=<Stream> for GPU, "
     "or an rgb/bgr/rgba/bgra format"),
    (lambda: RGB.run(FRAME[:-1], 6, 4, 4, 4), ValueError, "run: frame too small: got 71 bytes, need >= 72 (4x6x3)"),
    (lambda: Preprocessor(format="rgba").run(FRAME, 6, 4, 4, 4), ValueError,
     "run: frame too small: got 72 bytes, need >= 96 (4x6x4)"),
    (lambda: RGB.run(FRAME, 6, 4, 4, 4, out=a_tensor()), RuntimeError, CUDA),
    (lambda: RGB.run([FRAME], 6, 4, 4, 4, out=a_tensor()), ValueError,
     "run: out= only supports a single-frame frame argument, not a batch list"),
    (lambda: RGB.run([FRAME, FRAME], 6, 4, 4, 4), RuntimeError, CUDA),
    (lambda: RGB.run([], 6, 4, 4, 4), RuntimeError, CUDA),
    (lambda: RGB.run(noise(4, 6), 6, 4, 4, 4), ValueError, "run: frame must be a 1-D uint8 numpy array"),
    (lambda: RGB.run([FRAME, FRAME.astype(np.int8)], 6, 4, 4, 4), ValueError, "run: frame must be a 1-D uint8"),
    (lambda: RGB.run(FRAME.astype(np.float32), 6, 4, 4, 4), ValueError, "run: frame must be a 1-D uint8"),
    (lambda: RGB.run("abc", 6, 4, 4, 4), ValueError, "run: frame must be a 1-D uint8"),
    (lambda: RGB.run(5, 6, 4, 4, 4), ValueError,
     "run: frame must be a 1-D uint8 numpy array (single frame), a list of them (batch), or an interleaved Image"),
    (lambda: RGB.run(np.zeros(200, np.uint8)[::2], 6, 4, 4, 4), TypeError,
     "The given array is not contiguous or is misaligned."),
    (lambda: RGB.run(FRAME, 6, 4, 4, 4, out="x"), TypeError, "argument 'out': 'str' object is not an instance of 'Tensor'"),
    (lambda: RGB.run(FRAME, 6, 4, 4, 4, consumer_stream=1), TypeError, "argument 'consumer_stream': "),
    (lambda: RGB.run(FRAME, -1, 4, 4, 4), OverflowError, None),
    (lambda: RGB.run(FRAME, 6, 4, 4, "4"), TypeError, "argument 'out_width': "),
    (lambda: RGB.run(FRAME, HUGE, HUGE, 4, 4), OverflowError, f"array dimensions [{HUGE}, {HUGE}, 3] are too large"),
    (lambda: RGB.run(FRAME, 2**62, 2, 4, 4), OverflowError, f"array dimensions [2, {2**62}, 3] are too large"),
    (lambda: RGB.run(FRAME, 2**64 - 1, 0, 4, 4), ValueError, ZERO),
    (lambda: RGB.run(FRAME, 6, 4, HUGE, HUGE), OverflowError, f"array dimensions [1, 3, {HUGE}, {HUGE}] are too large"),
    (lambda: RGB.run(FRAME, 6, 4, 2**61, 1), OverflowError, f"array dimensions [1, 3, {2**61}, 1] are too large"),
    (lambda: RGB.run(FRAME, 6, 4, 2**40, 2**10), MemoryError, None),
    (lambda: RGB.run(FRAME, 6, 4, 0, 4), ValueError, ZERO),
    (lambda: RGB.run(FRAME, 6, 4, 4, 0), ValueError, ZERO),
    (lambda: RGB.run(FRAME, 0, 4, 4, 4), ValueError, ZERO),
    (lambda: Preprocessor(mode="stretch").run(FRAME, 6, 0, 4, 4), ValueError, ZERO),
    (lambda: Preprocessor(format="rgba", sampling="nearest").run(FRAME, 0, 5, 4, 4), RuntimeError,
     "Invalid image size (0, 5) mismatch (1, 1)"),
    (lambda: Preprocessor(format="rgba").run(FRAME, 1, 5, 4, 4), RuntimeError,
     "Invalid image size (1, 5) mismatch (2, 2)"),
    (lambda: RGB.alloc_output(640, 640), RuntimeError, CUDA),
    (lambda: RGB.alloc_output(640, 640, batch=4), RuntimeError, CUDA),
    (lambda: RGB.alloc_output(-1, 640), OverflowError, None),
    (lambda: RGB.alloc_output(640, "x"), TypeError, "argument 'out_width': "),
    (lambda: RGB.alloc_output(640, 640, -1), OverflowError, None),
])
def test_run_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)


class Endless:
    """A sequence whose items (plain integers) never run out; the bound only
    keeps a reader that stores every item from running forever."""

    def __init__(self):
        self.reads = 0

    def __len__(self):
        return 1

    def __getitem__(self, i):
        self.reads += 1
        if self.reads > 100_000:
            raise IndexError(i)
        return i


def test_the_batch_check_stops_at_the_first_item_that_is_not_a_frame():
    endless = Endless()
    with pytest.raises(ValueError, match="^run: frame must be a 1-D uint8 numpy array"):
        RGB.run(endless, 6, 4, 4, 4)
    assert endless.reads == 1


def test_frames_longer_than_needed_and_rgba_nearest_width_one():
    src = noise(5, 7, seed=8)
    longer = np.concatenate([src.reshape(-1), np.full(11, 255, np.uint8)])
    np.testing.assert_array_equal(RGB.run(longer, 7, 5, 6, 6).numpy(), run(src, 6, 6).numpy())
    column = noise(5, 1, 4, seed=9)
    t = Preprocessor(format="rgba", sampling="nearest").run(column.reshape(-1), 1, 5, 10, 2)
    assert t.shape == (1, 3, 10, 2)


# ---- Image frames ---------------------------------------------------------------------

def test_image_frames_match_arrays():
    src = noise(30, 40, 4, seed=10)
    p = Preprocessor(format="bgra", sampling="lanczos")
    img = Image(src)
    expect = p.run(src.reshape(-1), 40, 30, 16, 16).numpy()
    out = a_tensor()
    before = out.numpy().copy()
    t = p.run(img, 40, 30, 16, 16, out=out)
    assert t is not out
    np.testing.assert_array_equal(t.numpy(), expect)
    np.testing.assert_array_equal(out.numpy(), before)


@pytest.mark.parametrize("fmt, image, exc, text", [
    ("rgb", Image(noise(30, 40, 4)), ValueError,
     "run: Image is 30x40x4 but run(width=40, height=30) with format Rgb8 expects 30x40x3"),
    ("rgba", Image(noise(40, 30, 4)), ValueError,
     "run: Image is 40x30x4 but run(width=40, height=30) with format Rgba8 expects 30x40x4"),
    ("gray", Image(noise(30, 40, 3)), ValueError,
     "run: an Image input is only supported for rgb/bgr/rgba/bgra formats, not Gray8; pass raw bytes for "
     "gray/nv12/yuyv"),
    ("yuyv", Image(noise(30, 40, 3)), ValueError, "run: an Image input is only supported for rgb/bgr/rgba/bgra "
     "formats, not Yuyv"),
    ("rgb", Image(np.zeros((30, 40, 3), np.float32)), ValueError,
     "run: host Image must be uint8 for the fused preprocessor input"),
])
def test_image_frame_errors(fmt, image, exc, text):
    with pytest.raises(exc) as info:
        Preprocessor(format=fmt).run(image, 40, 30, 8, 8)
    assert str(info.value).startswith(text)


def test_device_image_frames_are_refused():
    from test_dlpack import HandMade

    producer = HandMade(noise(30, 40), device=(2, 1))
    img = Image.from_dlpack(producer)
    with pytest.raises(ValueError) as info:
        RGB.run(img, 40, 30, 8, 8)
    assert str(info.value) == (
        "operation requires a host (CPU) image; this image is on device (device_type=2); move it to the host first "
        "by calling .cpu() on this image before this operation")
    # The shape is checked first.
    with pytest.raises(ValueError, match="^run: Image is 30x40x3 but run"):
        RGB.run(img, 41, 30, 8, 8)


# ---- threads and the package -----------------------------------------------------------

def test_one_preprocessor_serves_many_threads():
    p = Preprocessor(mean=zorvane.IMAGENET_MEAN, std=zorvane.IMAGENET_STD)
    frames = [noise(270, 480, seed=s).reshape(-1) for s in range(4)]
    expect = [p.run(f, 480, 270, 224, 224).numpy() for f in frames]
    results = {}

    def work(i):
        results[i] = [p.run(frames[i % 4], 480, 270, 224, 224).numpy() for _ in range(5)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, outs in results.items():
        for out in outs:
            np.testing.assert_array_equal(out, expect[i % 4])


def test_registration_order_and_cuda_names():
    names = list(sys.modules["zorvane.zorvane"].__all__)
    assert names[-5:] == ["IMAGENET_MEAN", "IMAGENET_STD", "Tensor", "Preprocessor", "cuda"]
    assert zorvane.pipeline.__all__ == ["resize_normalize_to_tensor", "resize_normalize_to_tensor_batch",
                                        "Preprocessor"]
    assert zorvane.cuda.__name__ == "cuda" and sys.modules["zorvane.cuda"] is zorvane.cuda
    assert str(inspect.signature(Stream.new)) == "(device=0)"
    assert str(inspect.signature(Stream.from_handle)) == "(handle)"
    assert str(inspect.signature(Stream.synchronize)) == "(self, /)"
    assert str(inspect.signature(zorvane.cuda.is_available)) == "()"


@pytest.mark.parametrize("call, exc", [
    (lambda: Stream.new(2**31), OverflowError),
    (lambda: Stream.default(device=-2**31 - 1), OverflowError),
    (lambda: Stream.default(device="0"), TypeError),
    (lambda: Stream.from_handle(2**64), OverflowError),
    (lambda: Stream.from_handle(), TypeError),
    (lambda: Stream.new(-1), RuntimeError),
    (lambda: Stream.from_handle(2**64 - 1), RuntimeError),
])
def test_stream_factories_convert_then_refuse(call, exc):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if exc is RuntimeError:
        assert str(info.value) == CUDA
