"""zorvane.segmentation.mask_to_rle and rle_to_mask: column-major counts,
background first, against a NumPy model; round trips; the errors."""
import numpy as np
import pytest

from zorvane import segmentation as seg


def rle_model(mask):
    flat = (mask.flatten(order="F") != 0).astype(np.int8)
    if flat.size == 0:
        return [0]
    change = np.flatnonzero(np.diff(flat)) + 1
    bounds = np.concatenate(([0], change, [flat.size]))
    runs = np.diff(bounds).tolist()
    return ([0] + runs) if flat[0] else runs


@pytest.mark.parametrize("shape,density", [((7, 5), 0.5), ((64, 33), 0.1), ((1, 100), 0.9), ((100, 1), 0.5),
                                           ((17, 19), 0.0), ((8, 8), 1.0), ((40, 27), 0.5), ((16, 8), 0.3)])
def test_encode_matches_the_model_and_round_trips(shape, density):
    rng = np.random.default_rng(shape[0] * shape[1])
    mask = (rng.random(shape) < density).astype(np.uint8) * rng.integers(1, 256, shape, dtype=np.uint8)
    mask[rng.random(shape) < density * 0.1] = 255
    counts = seg.mask_to_rle(mask)
    assert counts == rle_model(mask) and sum(counts) == mask.size
    back = seg.rle_to_mask(counts, shape)
    assert back.dtype == np.uint8 and back.shape == shape
    np.testing.assert_array_equal(back, (mask != 0).astype(np.uint8))


def test_examples():
    assert seg.mask_to_rle(np.array([[0, 1], [0, 1]], np.uint8)) == [2, 2]
    assert seg.mask_to_rle(np.array([[1]], np.uint8)) == [0, 1]
    assert seg.mask_to_rle(np.zeros((3, 4), np.uint8)) == [12]
    assert seg.mask_to_rle(np.zeros((0, 5), np.uint8)) == [0]
    np.testing.assert_array_equal(seg.rle_to_mask([2, 2], (2, 2)), [[0, 1], [0, 1]])
    np.testing.assert_array_equal(seg.rle_to_mask([0, 1], (1, 1)), [[1]])
    np.testing.assert_array_equal(seg.rle_to_mask([], (2, 3)), np.zeros((2, 3)))
    np.testing.assert_array_equal(seg.rle_to_mask([1, 1], (2, 2)), [[0, 0], [1, 0]])
    np.testing.assert_array_equal(seg.rle_to_mask((0, 3, 0, 0), (3, 1)), [[1], [1], [1]])
    np.testing.assert_array_equal(seg.rle_to_mask(np.array([1, 2], np.int64), (3, 1)), [[0], [1], [1]])


def test_errors():
    with pytest.raises(TypeError, match="^argument 'mask'"):
        seg.mask_to_rle(np.zeros((2, 2, 1), np.uint8))
    with pytest.raises(ValueError, match="^mask must be a C-contiguous array"):
        seg.mask_to_rle(np.zeros((4, 6), np.uint8)[:, ::2])
    with pytest.raises(ValueError) as e:
        seg.rle_to_mask([3, 2], (2, 2))
    assert str(e.value) == "rle_to_mask: RLE counts sum to 5, more than the 2x2 = 4 mask pixels"
    for shape in ((0, 3), (3, 0)):
        with pytest.raises(ValueError, match=r"^shape dimensions must be > 0$"):
            seg.rle_to_mask([], shape)
    with pytest.raises(TypeError, match="^argument 'rle'"):
        seg.rle_to_mask("12", (2, 2))
    with pytest.raises(TypeError, match="^argument 'rle'"):
        seg.rle_to_mask(5, (2, 2))
    with pytest.raises(OverflowError):
        seg.rle_to_mask([2**32], (2, 2))
    with pytest.raises(TypeError, match="^argument 'shape'"):
        seg.rle_to_mask([1], [1, 1])
    with pytest.raises(OverflowError, match=r"^array dimensions \[4294967296, 4294967296\] are too large$"):
        seg.rle_to_mask([1], (2**32, 2**32))
    with pytest.raises(MemoryError, match=r"^cannot allocate a buffer of \d+ x 1-byte elements$"):
        seg.rle_to_mask([1], (2**31, 2**31))
