"""zorvane.depth.sample_depth against a NumPy reference: nearest-neighbour
mask mapping, upper median, truncated mean; errors and their order."""
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import zorvane
from zorvane.depth import sample_depth


def reference(depth, mask, method):
    """Depth pixel (y, x) reads mask[min(h-1, y*h//H), min(w-1, x*w//W)]."""
    big_h, big_w = depth.shape
    h, w = mask.shape
    ys = np.minimum(h - 1, np.arange(big_h, dtype=np.int64) * h // max(big_h, 1))
    xs = np.minimum(w - 1, np.arange(big_w, dtype=np.int64) * w // max(big_w, 1))
    selected = (mask[ys][:, xs] != 0) & (depth != 0)
    values = depth[selected]
    if values.size == 0:
        return (0, False)
    if method == "median":
        return (int(np.sort(values)[values.size // 2]), True)
    return (int(values.astype(np.uint64).sum() // np.uint64(values.size)), True)


def random_depth(h, w, seed, zeros=0.2):
    rng = np.random.default_rng(seed)
    d = rng.integers(1, 65536, (h, w), dtype=np.uint16)
    d[rng.random((h, w)) < zeros] = 0
    return d


def random_mask(h, w, density, seed):
    rng = np.random.default_rng(seed)
    m = rng.integers(1, 256, (h, w), dtype=np.uint8)
    m[rng.random((h, w)) >= density] = 0
    return m


@pytest.mark.parametrize("depth_shape", [(48, 64), (37, 53), (1, 1), (5, 200), (120, 160)])
@pytest.mark.parametrize("method", ["median", "mean"])
def test_matches_the_numpy_reference(depth_shape, method):
    depth = random_depth(*depth_shape, seed=sum(depth_shape))
    h, w = depth_shape
    shapes = [(h, w), (h, w), (h, w), (1, 1), (2, 3), (2 * h + 1, w + 5), (h // 2 + 1, w // 3 + 1), (7, 1)]
    masks = [random_mask(mh, mw, density, seed=i)
             for i, ((mh, mw), density) in enumerate((s, d) for s in shapes for d in (0.0, 0.02, 0.5, 1.0))]
    got = sample_depth(depth, masks, method)
    assert got == [reference(depth, m, method) for m in masks]
    assert all(type(v) is int and type(ok) is bool for v, ok in got)


@pytest.mark.parametrize("values, median, mean", [
    ([1, 2, 3, 4], 3, 2),  # upper median; 10 // 4
    ([1, 2], 2, 1),
    ([7], 7, 7),
    ([65535, 65535, 1], 65535, 43690),
])
def test_upper_median_and_truncated_mean(values, median, mean):
    depth = np.array([values + [9]], np.uint16)
    mask = np.array([[1] * len(values) + [0]], np.uint8)
    assert sample_depth(depth, [mask]) == [(median, True)]
    assert sample_depth(depth, [mask], "median") == [(median, True)]
    assert sample_depth(depth, [mask], method="mean") == [(mean, True)]


def test_masks_without_valid_samples():
    depth = np.array([[0, 0, 5], [0, 0, 6]], np.uint16)
    empty = np.zeros((2, 3), np.uint8)
    on_zero_depth = np.array([[1, 1, 0], [1, 1, 0]], np.uint8)
    for method in ("median", "mean"):
        assert sample_depth(depth, [empty, on_zero_depth], method) == [(0, False), (0, False)]


def test_nearest_neighbour_cases():
    d = np.arange(1, 17, dtype=np.uint16).reshape(4, 4)
    top_left = np.array([[1, 0], [0, 0]], np.uint8)
    assert sample_depth(d, [top_left], "mean") == [((1 + 2 + 5 + 6) // 4, True)]
    big = np.zeros((8, 8), np.uint8)
    big[1::2, :] = 1  # odd mask rows are never read
    big[:, 1::2] = 1  # nor odd columns
    assert sample_depth(d, [big]) == [(0, False)]
    big[4, 6] = 1  # depth (2, 3)
    assert sample_depth(d, [big]) == [(12, True)]
    wide = random_depth(480, 640, seed=3)
    nonzero = wide[wide != 0]
    assert sample_depth(wide, [np.ones((1, 1), np.uint8)], "mean") == [(int(nonzero.sum(dtype=np.uint64)) // nonzero.size,
                                                                        True)]
    assert sample_depth(wide, [np.full((1, 1), 200, np.uint8)]) == [(int(np.sort(nonzero)[nonzero.size // 2]), True)]


def test_empty_inputs():
    d = random_depth(4, 4, seed=1)
    assert sample_depth(d, []) == []
    for shape in [(0, 5), (0, 0), (3, 0)]:
        assert sample_depth(np.zeros(shape, np.uint16), [np.ones((2, 2), np.uint8)] * 3) == [(0, False)] * 3
    with pytest.raises(ValueError, match="^method must be 'median' or 'mean', got 'x'$"):
        sample_depth(d, [], "x")


def test_read_only_and_list_subclass_and_keywords():
    d = random_depth(10, 12, seed=4)
    m = random_mask(10, 12, 0.5, seed=5)
    d.flags.writeable = False
    m.flags.writeable = False

    class Masks(list):
        pass

    want = [reference(d, m, "mean")]
    assert sample_depth(depth=d, masks=Masks([m]), method="mean") == want
    assert inspect.signature(sample_depth).parameters["method"].default == "median"
    assert str(inspect.signature(sample_depth)) == "(depth, masks, method='median')"
    assert sample_depth.__module__ == "depth"
    assert zorvane.depth.__all__ == ["sample_depth"]


def test_many_masks_keep_their_order():
    d = random_depth(64, 80, seed=6)
    masks = [random_mask(64, 80, 0.3, seed=i) if i % 3 else random_mask(16, 20, 0.3, seed=i) for i in range(300)]
    for method in ("median", "mean"):
        assert sample_depth(d, masks, method) == [reference(d, m, method) for m in masks]


U16 = np.ones((4, 5), np.uint16)
U8 = np.ones((4, 5), np.uint8)


def misaligned_u16(h, w):
    buf = np.zeros(h * w * 2 + 1, np.uint8)
    return np.frombuffer(buf.data, np.uint16, h * w, offset=1).reshape(h, w)


CONTIG = "{} must be a C-contiguous array (got a strided/broadcast view; pass np.ascontiguousarray(...))"
MASK_TYPE = "each mask must be a 2D uint8 numpy array (use segmentation.rle_to_mask)"


@pytest.mark.parametrize("args, kind, text", [
    ((U8, [U8]), TypeError, "argument 'depth': "),
    ((U16[None], [U8]), TypeError, "argument 'depth': "),
    ((U16.astype(">u2"), [U8]), TypeError, "argument 'depth': "),
    ((U16.tolist(), [U8]), TypeError, "argument 'depth': "),
    ((U16, (U8,)), TypeError, "argument 'masks': 'tuple' object is not an instance of 'list'"),
    ((U16, U8), TypeError, "argument 'masks': "),
    ((U16, [U8], 5), TypeError, "argument 'method': "),
    ((U16, (U8,), "bad"), TypeError, "argument 'masks': "),  # conversions come first
    ((np.ones((4, 10), np.uint16)[:, ::2], [U8]), ValueError, CONTIG.format("depth")),
    ((misaligned_u16(4, 5), [U8]), ValueError,
     "depth data pointer is not aligned to 2 bytes for its dtype; pass a copy (np.ascontiguousarray(...) / .copy())"),
    ((np.ones((4, 10), np.uint16)[:, ::2], [U8], "bad"), ValueError, CONTIG.format("depth")),
    ((U16, [U8], "Median"), ValueError, "method must be 'median' or 'mean', got 'Median'"),
    ((U16, [U8.astype(np.float32)], "Median"), ValueError, "method must be 'median' or 'mean', got 'Median'"),
    ((U16, [U8.astype(np.float32)]), ValueError, MASK_TYPE),
    ((U16, [U8.astype(bool)]), ValueError, MASK_TYPE),
    ((U16, [U8[None]]), ValueError, MASK_TYPE),
    ((U16, [U8.tolist()]), ValueError, MASK_TYPE),
    ((U16, [U8, None]), ValueError, MASK_TYPE),
    ((U16, [np.ones((5, 4), np.uint8).T]), ValueError, CONTIG.format("each mask")),
    ((U16, [np.zeros((0, 5), np.uint8)]), ValueError, "each mask must have non-zero height and width"),
    ((U16, [np.zeros((5, 0), np.uint8)]), ValueError, "each mask must have non-zero height and width"),
    # The first failing mask decides.
    ((U16, [U8, np.ones((5, 4), np.uint8).T, U8.astype(np.int8)]), ValueError, CONTIG.format("each mask")),
    ((U16, [np.zeros((0, 5), np.uint8), U8.astype(np.int8)]), ValueError,
     "each mask must have non-zero height and width"),
])
def test_errors_and_their_order(args, kind, text):
    with pytest.raises(Exception) as info:
        sample_depth(*args)
    assert type(info.value) is kind
    assert str(info.value).startswith(text)


_THREADS_SCRIPT = """
import os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
from zorvane.depth import sample_depth
rng = np.random.default_rng(7)
d = rng.integers(0, 65536, (96, 128), dtype=np.uint16)
masks = [(rng.random((96, 128) if i % 2 else (30, 50)) < 0.3).astype(np.uint8) for i in range(64)]
print(sample_depth(d, masks, "median") + sample_depth(d, masks, "mean"))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_results():
    rng = np.random.default_rng(7)
    d = rng.integers(0, 65536, (96, 128), dtype=np.uint16)
    masks = [(rng.random((96, 128) if i % 2 else (30, 50)) < 0.3).astype(np.uint8) for i in range(64)]
    many = sample_depth(d, masks, "median") + sample_depth(d, masks, "mean")
    one = subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], check=True, capture_output=True, text=True,
                         env=os.environ)
    assert one.stdout.strip() == repr(many)
