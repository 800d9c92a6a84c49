"""zorvane.pipeline: the fused resize-normalise-to-CHW functions and the
buffer-reusing Preprocessor, against a NumPy float32 model of the bilinear
rule; argument checks with their texts and order; the reused output buffer
and its silent replacement; borrow conflicts between threads."""
import inspect
import threading

import numpy as np
import pytest

import zorvane
import zorvane.pipeline as pl

MEAN = zorvane.IMAGENET_MEAN
STD = zorvane.IMAGENET_STD
F = np.float32
CONTIG = ("input numpy array must be a C-contiguous array (got a strided/broadcast view; "
          "pass np.ascontiguousarray(...))")
ZERO = "source/destination shape has zero extent"


def noise(h, w, c=3, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, c), dtype=np.uint8)


def scale_bias(mean, std):
    mean, std = np.asarray(mean, F), np.asarray(std, F)
    return F(1) / (std * F(255)), -mean / std


def axis_taps(src_len, dst_len):
    """Left/right neighbour and weight per destination index, in float32 steps."""
    ratio = F(src_len) / F(dst_len)
    p = np.maximum(ratio * (np.arange(dst_len, dtype=F) + F(0.5)) - F(0.5), F(0))
    i0 = np.minimum(np.trunc(p).astype(np.int64), src_len - 1)
    i1 = np.minimum(i0 + 1, src_len - 1)
    return i0, i1, (p - i0.astype(F)).astype(F)


def resampled(src, h, w):
    """The (h, w, 3) float32 samples of the fused kernel: the 2x2 box mean for
    exact 2x reductions (scaling the sum by 1/4 is exact), else bilinear."""
    sh, sw = src.shape[:2]
    s = src.astype(F)
    if sh == 2 * h and sw == 2 * w:
        return (s[0::2, 0::2] + s[0::2, 1::2] + s[1::2, 0::2] + s[1::2, 1::2]) * F(0.25)
    x0, x1, fx = axis_taps(sw, w)
    y0, y1, fy = axis_taps(sh, h)
    fx, fy = fx[None, :, None], fy[:, None, None]
    top = s[y0][:, x0] + fx * (s[y0][:, x1] - s[y0][:, x0])
    bottom = s[y1][:, x0] + fx * (s[y1][:, x1] - s[y1][:, x0])
    return top + fy * (bottom - top)


def model(src, h, w, mean, std):
    """The pipeline's result: bias + scale * sample, planar."""
    scale, bias = scale_bias(mean, std)
    return (bias + scale * resampled(src, h, w)).transpose(2, 0, 1)


SIZES = [
    ((480, 640), (240, 320)),   # exact 2x: box
    ((480, 640), (224, 224)),
    ((1080, 1920), (540, 960)),
    ((37, 53), (101, 7)),       # up on one axis, down on the other
    ((6, 1), (3, 4)),           # a 1-pixel-wide source
    ((1, 1), (5, 5)),
    ((19, 23), (19, 23)),       # equal sizes: the source values
]


@pytest.mark.parametrize("src_size, dst_size", SIZES)
def test_single_frame_matches_the_float_model(src_size, dst_size):
    src = noise(*src_size)
    out = pl.resize_normalize_to_tensor(src, dst_size, MEAN, STD)
    assert out.shape == (3, *dst_size) and out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_allclose(out, model(src, *dst_size, MEAN, STD), rtol=0, atol=1e-5)


def test_equal_size_gives_the_normalised_source():
    src = noise(9, 11, seed=3)
    out = pl.resize_normalize_to_tensor(src, (9, 11), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    np.testing.assert_allclose(out, src.transpose(2, 0, 1) / F(255), rtol=0, atol=1e-6)


def test_torch_cross_check():
    torch = pytest.importorskip("torch")
    src = noise(97, 131, seed=5)
    ref = torch.nn.functional.interpolate(torch.from_numpy(src).permute(2, 0, 1)[None].float(), size=(64, 200),
                                          mode="bilinear", align_corners=False)[0].numpy()
    mean, std = np.asarray(MEAN, F)[:, None, None], np.asarray(STD, F)[:, None, None]
    out = pl.resize_normalize_to_tensor(src, (64, 200), MEAN, STD)
    np.testing.assert_allclose(out, (ref / 255 - mean) / std, rtol=0, atol=1e-4)


def test_zero_std_gives_non_finite_values_without_error():
    out = pl.resize_normalize_to_tensor(noise(4, 4), (2, 2), (0.5, 0.5, 0.5), (1.0, 0.0, 1.0))
    assert np.isfinite(out[0]).all() and not np.isfinite(out[1]).any()


def test_batch_matches_single_frames_in_order():
    frames = [noise(48, 64, seed=s) for s in range(3)] + [noise(31, 17, seed=9)]
    outs = pl.resize_normalize_to_tensor_batch(frames, (24, 32), MEAN, STD)
    assert isinstance(outs, list) and len(outs) == 4
    for frame, out in zip(frames, outs):
        np.testing.assert_array_equal(out, pl.resize_normalize_to_tensor(frame, (24, 32), MEAN, STD))
    assert len({id(o) for o in outs}) == 4
    assert pl.resize_normalize_to_tensor_batch([], (0, 0), MEAN, STD) == []
    assert pl.resize_normalize_to_tensor_batch((frames[0],), (24, 32), MEAN, STD)[0].shape == (3, 24, 32)


GOOD = noise(8, 8)
HUGE = 2**62


@pytest.mark.parametrize("call, exc, text", [
    (lambda: pl.resize_normalize_to_tensor(noise(480, 640, 4), (2, 2), MEAN, STD), ValueError,
     "expected 3 channels, got 4"),
    (lambda: pl.resize_normalize_to_tensor(noise(8, 16)[:, ::2], (2, 2), MEAN, STD), ValueError, CONTIG),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (0, 10), MEAN, STD), ValueError, ZERO),
    (lambda: pl.resize_normalize_to_tensor(np.zeros((0, 5, 3), np.uint8), (2, 2), MEAN, STD), ValueError, ZERO),
    (lambda: pl.resize_normalize_to_tensor(GOOD, [2, 2], MEAN, STD), TypeError,
     "argument 'new_size': 'list' object is not an instance of 'tuple'"),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (2, 2, 2), MEAN, STD), ValueError,
     "expected a sequence of length 2 (got 3)"),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (2, 2), (0.5, 0.5), STD), ValueError,
     "expected a sequence of length 3 (got 2)"),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (2, 2), MEAN, [1, 2, 3, 4]), ValueError,
     "expected a sequence of length 3 (got 4)"),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (2, 2), MEAN, ("a", 1, 1)), TypeError, "argument 'std': "),
    (lambda: pl.resize_normalize_to_tensor(GOOD.astype(np.float32), (2, 2), MEAN, STD), TypeError,
     "argument 'image': 'ndarray' object is not an instance of 'ndarray[uint8, 3D]'"),
    (lambda: pl.resize_normalize_to_tensor(GOOD[..., 0], (2, 2), MEAN, STD), TypeError, "argument 'image': "),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (-1, 2), MEAN, STD), OverflowError, None),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (HUGE, HUGE), MEAN, STD), OverflowError,
     f"array dimensions [3, {HUGE}, {HUGE}] are too large"),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (1, HUGE), MEAN, STD), OverflowError,
     f"array dimensions [3, 1, {HUGE}] are too large"),
    # Check order: image before new_size, channels before contiguity before zero extent.
    (lambda: pl.resize_normalize_to_tensor("x", [1], None, None), TypeError, "argument 'image': "),
    (lambda: pl.resize_normalize_to_tensor(GOOD, [1], None, None), TypeError, "argument 'new_size': "),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (1, 1), None, None), TypeError, "argument 'mean': "),
    (lambda: pl.resize_normalize_to_tensor(noise(8, 16, 4)[:, ::2], (0, 1), MEAN, STD), ValueError,
     "expected 3 channels, got 4"),
    (lambda: pl.resize_normalize_to_tensor(noise(8, 16)[:, ::2], (0, 1), MEAN, STD), ValueError, CONTIG),
    (lambda: pl.resize_normalize_to_tensor(GOOD, (0, HUGE), MEAN, STD), ValueError, ZERO),
    (lambda: pl.resize_normalize_to_tensor(GOOD), TypeError,
     "resize_normalize_to_tensor() missing 3 required positional arguments: 'new_size', 'mean', and 'std'"),
    # Batch.
    (lambda: pl.resize_normalize_to_tensor_batch("abc", (2, 2), MEAN, STD), TypeError,
     "argument 'images': Can't extract `str` to `Vec`"),
    (lambda: pl.resize_normalize_to_tensor_batch(GOOD[0, 0, 0], (2, 2), MEAN, STD), TypeError,
     "argument 'images': "),
    (lambda: pl.resize_normalize_to_tensor_batch([GOOD, [1]], (2, 2), MEAN, STD), TypeError,
     "argument 'images': 'list' object is not an instance of 'ndarray[uint8, 3D]'"),
    (lambda: pl.resize_normalize_to_tensor_batch([GOOD, GOOD, noise(4, 4, 4)], (2, 2), MEAN, STD), ValueError,
     "expected 3 channels, got 4"),
    (lambda: pl.resize_normalize_to_tensor_batch([noise(4, 4, 4), GOOD], (0, 2), MEAN, STD), ValueError,
     "expected 3 channels, got 4"),
    (lambda: pl.resize_normalize_to_tensor_batch([GOOD, noise(4, 4, 4)], (0, 2), MEAN, STD), ValueError, ZERO),
    (lambda: pl.resize_normalize_to_tensor_batch([GOOD, np.zeros((3, 0, 3), np.uint8)], (2, 2), MEAN, STD),
     ValueError, ZERO),
    (lambda: pl.resize_normalize_to_tensor_batch([GOOD], (HUGE, HUGE), MEAN, STD), OverflowError,
     f"array dimensions [3, {HUGE}, {HUGE}] are too large"),
    (lambda: pl.resize_normalize_to_tensor_batch([], [0, 0], MEAN, STD), TypeError, "argument 'new_size': "),
    (lambda: pl.resize_normalize_to_tensor_batch([], (0, 0), MEAN, (1, 1)), ValueError,
     "expected a sequence of length 3 (got 2)"),
    # Preprocessor construction.
    (lambda: pl.Preprocessor((480, 640), (0, 320), MEAN, STD), ValueError, ZERO),
    (lambda: pl.Preprocessor((0, 640), (240, 320), MEAN, STD), ValueError, ZERO),
    (lambda: pl.Preprocessor([480, 640], (240, 320), MEAN, STD), TypeError, "argument 'src_size': "),
    (lambda: pl.Preprocessor((480, 640), (240, 320), MEAN, (1, 2)), ValueError,
     "expected a sequence of length 3 (got 2)"),
    (lambda: pl.Preprocessor((HUGE, 4), (2, 2), MEAN, STD), OverflowError,
     f"array dimensions [{HUGE}, 4, 3] are too large"),
    (lambda: pl.Preprocessor((4, 4), (HUGE, 2), MEAN, STD), OverflowError,
     f"array dimensions [3, {HUGE}, 2] are too large"),
])
def test_errors_and_their_order(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)


def test_text_signatures():
    assert str(inspect.signature(pl.resize_normalize_to_tensor)) == "(image, new_size, mean, std)"
    assert str(inspect.signature(pl.resize_normalize_to_tensor_batch)) == "(images, new_size, mean, std)"
    assert str(inspect.signature(pl.Preprocessor)) == "(src_size, dst_size, mean, std)"
    assert pl.Preprocessor.__module__ == "zorvane.pipeline"
    assert pl.resize_normalize_to_tensor.__module__ == "pipeline"


# ---- Preprocessor ------------------------------------------------------------------

def test_preprocessor_reuses_its_output():
    p = pl.Preprocessor((480, 640), (240, 320), MEAN, STD)
    assert p.input_shape == (480, 640, 3) and p.output_shape == (3, 240, 320)
    a, b = noise(480, 640, seed=1), noise(480, 640, seed=2)
    first = p(a)
    np.testing.assert_allclose(first, model(a, 240, 320, MEAN, STD), rtol=0, atol=1e-5)
    second = p(image=b)
    assert second is first
    np.testing.assert_allclose(first, model(b, 240, 320, MEAN, STD), rtol=0, atol=1e-5)
    np.testing.assert_array_equal(first, pl.resize_normalize_to_tensor(b, (240, 320), MEAN, STD))


def read_only(arr):
    arr.flags.writeable = False


def reshaped(arr):
    arr.shape = (3, 320, 240)


def retyped(arr):
    arr.dtype = np.int32


@pytest.mark.parametrize("spoil", [read_only, reshaped, retyped])
def test_an_unusable_output_is_replaced_silently(spoil):
    p = pl.Preprocessor((48, 64), (240, 320), (0, 0, 0), (1, 1, 1))
    old = p(noise(48, 64, seed=1))
    kept = old.copy()
    spoil(old)
    new = p(noise(48, 64, seed=2))
    assert new is not old and new.shape == (3, 240, 320) and new.dtype == np.float32
    assert p(noise(48, 64, seed=2)) is new
    np.testing.assert_array_equal(old.view(np.float32).reshape(kept.shape), kept)
    np.testing.assert_allclose(new, model(noise(48, 64, seed=2), 240, 320, (0, 0, 0), (1, 1, 1)), atol=1e-5)


def test_a_frame_overlapping_the_output_gets_a_new_output():
    p = pl.Preprocessor((4, 8), (2, 4), (0, 0, 0), (1, 1, 1))   # 96 bytes in, 96 bytes out
    out = p(noise(4, 8, seed=3))
    frame = out.view(np.uint8).reshape(4, 8, 3)
    expect = model(frame.copy(), 2, 4, (0, 0, 0), (1, 1, 1))
    before = out.copy()
    new = p(frame)
    assert new is not out
    np.testing.assert_array_equal(out, before)
    np.testing.assert_allclose(new, expect, rtol=0, atol=1e-5)


@pytest.mark.parametrize("frame, exc, text", [
    (noise(481, 640), ValueError, "expected image shape (480, 640, 3), got (481, 640, 3)"),
    (noise(480, 640, 4), ValueError, "expected image shape (480, 640, 3), got (480, 640, 4)"),
    (noise(480, 1280)[:, ::2], ValueError, CONTIG),
    (noise(480, 640).astype(np.uint16), TypeError, "argument 'image': "),
    ([1, 2, 3], TypeError, "argument 'image': "),
])
def test_preprocessor_call_errors(frame, exc, text):
    p = pl.Preprocessor((480, 640), (240, 320), MEAN, STD)
    with pytest.raises(exc) as info:
        p(frame)
    assert str(info.value).startswith(text)


def test_concurrent_use_of_one_preprocessor_is_refused():
    p = pl.Preprocessor((1080, 1920), (1000, 1900), MEAN, STD)
    frame = noise(1080, 1920)
    stop = threading.Event()
    errors = set()

    def worker():
        while not stop.is_set():
            try:
                p(frame)
            except RuntimeError as e:
                errors.add(("call", str(e)))

    t = threading.Thread(target=worker)
    t.start()
    try:
        for _ in range(20000):
            try:
                p.input_shape
            except RuntimeError as e:
                errors.add(("read", str(e)))
            try:
                p(frame)
            except RuntimeError as e:
                errors.add(("call", str(e)))
            if len(errors) == 2:
                break
    finally:
        stop.set()
        t.join()
    assert errors == {("read", "Already mutably borrowed"), ("call", "Already borrowed")}
    # Free again afterwards.
    assert p.output_shape == (3, 1000, 1900) and p(frame).shape == (3, 1000, 1900)


def test_separate_preprocessors_are_independent():
    a = pl.Preprocessor((8, 8), (4, 4), MEAN, STD)
    b = pl.Preprocessor((8, 8), (4, 4), MEAN, STD)
    assert a(noise(8, 8, seed=1)) is not b(noise(8, 8, seed=1))


def test_a_list_argument_stops_at_its_first_bad_item():
    """Items are converted as they are read: an endless sequence whose first
    item is not a frame fails at once instead of being read to the end."""
    class Endless:
        reads = 0

        def __len__(self):
            return 1 << 40

        def __getitem__(self, i):
            Endless.reads += 1
            if Endless.reads > 100_000:
                raise IndexError
            return "not a frame"

    with pytest.raises(TypeError):
        pl.resize_normalize_to_tensor_batch(Endless(), (4, 4), (0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
    assert Endless.reads == 1
