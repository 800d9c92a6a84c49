"""zorvane.imgproc.clahe: exact against a NumPy model of the tiling, clipping,
tables and the fused blend; within 1 of cv2.createCLAHE (OpenCV 4.6 blends
without fused multiply-adds, and the same model with an unfused blend equals
it exactly); out= handling and the errors."""
import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image

f32 = np.float32


def fma32(a, b, c):
    """Single-rounded a * b + c of float32 values: the float64 product and sum
    are exact for the magnitudes here, so one rounding to float32 remains."""
    return (a.astype(np.float64) * b.astype(np.float64) + c.astype(np.float64)).astype(f32)


def reflect101(p, n):
    if n == 1:
        return np.zeros_like(p)
    period = 2 * n - 2
    m = p % period
    return np.where(m < n, m, period - m)


def clahe_model(img, clip_limit, tiles, fused=True):
    tx, ty = tiles
    h, w = img.shape
    pw, ph = (w, h) if (w % tx == 0 and h % ty == 0) else (w + tx - w % tx, h + ty - h % ty)
    tw, th = pw // tx, ph // ty
    padded = img[reflect101(np.arange(ph), h)][:, reflect101(np.arange(pw), w)]
    area = tw * th
    clip = max(1, int(clip_limit * area / 256)) if clip_limit > 0 else 0
    scale = f32(255.0) / f32(area)
    luts = np.zeros((ty, tx, 256), np.uint8)
    for j in range(ty):
        for i in range(tx):
            hist = np.bincount(padded[j * th:(j + 1) * th, i * tw:(i + 1) * tw].ravel(), minlength=256)
            if clip > 0:
                clipped = int(np.maximum(hist - clip, 0).sum())
                hist = np.minimum(hist, clip) + clipped // 256
                residual = clipped - 256 * (clipped // 256)
                if residual > 0:
                    step = max(256 // residual, 1)
                    for k in range(0, 256, step):
                        if residual == 0:
                            break
                        hist[k] += 1
                        residual -= 1
            luts[j, i] = np.clip(np.rint(np.cumsum(hist).astype(f32) * scale), 0, 255)

    def axis(n, size, count):
        inv = f32(1.0) / f32(size)
        if fused:
            pos = fma32(np.arange(n, dtype=f32), np.full(n, inv), np.full(n, f32(-0.5)))
        else:
            pos = (np.arange(n, dtype=f32) * inv - f32(0.5)).astype(f32)
        t1 = np.floor(pos).astype(np.int64)
        wgt = (pos - t1.astype(f32)).astype(f32)
        return np.maximum(t1, 0), np.minimum(t1 + 1, count - 1), wgt, (f32(1.0) - wgt).astype(f32)

    c1, c2, xa, xa1 = axis(w, tw, tx)
    r1, r2, ya, ya1 = axis(h, th, ty)
    r1, r2, ya, ya1 = r1[:, None], r2[:, None], ya[:, None], ya1[:, None]
    a = luts[r1, c1, img].astype(f32)
    b = luts[r1, c2, img].astype(f32)
    c = luts[r2, c1, img].astype(f32)
    d = luts[r2, c2, img].astype(f32)
    if fused:
        top = fma32(a, xa1, (xa * b).astype(f32))
        bottom = fma32(c, xa1, (xa * d).astype(f32))
        res = fma32(top, ya1 + np.zeros_like(top), (ya * bottom).astype(f32))
    else:
        top = (a * xa1 + b * xa).astype(f32)
        bottom = (c * xa1 + d * xa).astype(f32)
        res = (top * ya1 + bottom * ya).astype(f32)
    return np.clip(np.rint(res), 0, 255).astype(np.uint8)


def blurred(h, w, seed=0, sigma=2.0):
    return cv2.GaussianBlur(np.random.default_rng(seed).integers(0, 256, (h, w), dtype=np.uint8), (0, 0), sigma)


CASES = [((100, 100), 40.0, (8, 8)), ((60, 64), 40.0, (8, 8)), ((240, 321), 2.0, (3, 5)), ((33, 47), 0.0, (8, 8)),
         ((7, 300), 40.0, (16, 2)), ((300, 1), 3.0, (4, 4)), ((1, 1), 40.0, (8, 8)), ((64, 64), -1.0, (1, 1)),
         ((20, 30), 4.0, (25, 40)), ((128, 128), 0.01, (4, 4))]


@pytest.mark.parametrize("shape,clip,grid", CASES)
def test_exact_against_the_model_and_within_one_of_opencv(shape, clip, grid):
    img = blurred(*shape, seed=shape[0] * shape[1])
    got = ip.clahe(img[..., None], clip, grid)
    assert got.shape == shape + (1,)
    np.testing.assert_array_equal(got[..., 0], clahe_model(img, clip, grid))
    if clip >= 0:  # cv2 takes a negative clip as "no clipping" as well, but check the documented range
        want = cv2.createCLAHE(clip, grid).apply(img)
        assert np.abs(got[..., 0].astype(int) - want).max() <= 1
        np.testing.assert_array_equal(clahe_model(img, clip, grid, fused=False), want)


def test_examples():
    const = np.full((40, 50, 1), 93, np.uint8)
    out = ip.clahe(const)
    assert (out == out[0, 0, 0]).all()
    np.testing.assert_array_equal(ip.clahe(const, 0.0), ip.clahe(const, -5.0))
    img = blurred(50, 40)[..., None]
    np.testing.assert_array_equal(ip.clahe(img, float("nan")), ip.clahe(img, 0.0))
    np.testing.assert_array_equal(ip.clahe(img), ip.clahe(img, 40.0, (8, 8)))
    res = ip.clahe(Image(img))
    assert isinstance(res, Image)


def test_out_array():
    img = blurred(30, 40)[..., None]
    out = np.zeros_like(img)
    assert ip.clahe(img, out=out) is out
    np.testing.assert_array_equal(out, ip.clahe(img))
    res = ip.clahe(Image(img), out=out)
    assert isinstance(res, Image)
    with pytest.raises(ValueError) as e:
        ip.clahe(img, out=img)
    assert str(e.value) == "clahe: out must not share memory with the input image"
    with pytest.raises(ValueError) as e:
        ip.clahe(img, out=np.zeros((30, 40, 3), np.uint8))
    assert str(e.value) == "clahe: out shape [30, 40, 3] must be [30, 40, 1]"
    ro = np.zeros_like(img)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match=r"^clahe: out is read-only; pass a writeable array$"):
        ip.clahe(img, out=ro)
    with pytest.raises(ValueError, match=r"^clahe: out must be a C-contiguous array"):
        ip.clahe(img, out=np.zeros((40, 30, 1), np.uint8).transpose(1, 0, 2))
    with pytest.raises(TypeError, match="^argument 'out'"):
        ip.clahe(img, out=np.zeros((30, 40), np.uint8))


def test_errors():
    img = blurred(10, 12)[..., None]
    with pytest.raises(Exception) as e:
        ip.clahe(img, 40.0, (0, 8))
    assert type(e.value) is Exception and str(e.value) == "Invalid image size (0, 8) mismatch (1, 1)"
    with pytest.raises(Exception) as e:
        ip.clahe(np.zeros((5, 0, 1), np.uint8))
    assert str(e.value) == "Invalid image size (0, 5) mismatch (1, 1)"
    for grid in ((2**31, 1), (1, 2**31), (2**40, 2**40)):  # refused before any table is allocated
        with pytest.raises(Exception) as e:
            ip.clahe(img, 40.0, grid)
        assert type(e.value) is Exception
        assert str(e.value) == f"Invalid image size ({grid[0]}, {grid[1]}) mismatch (1, 1)"
    with pytest.raises(MemoryError):  # 2^48 bytes of tables: sized, but not allocatable
        ip.clahe(img, 40.0, (2**20, 2**20))
    with pytest.raises(ValueError, match=r"^expected 1 channels, got 3$"):
        ip.clahe(np.zeros((4, 4, 3), np.uint8))
    with pytest.raises(TypeError, match="^argument 'grid_size'"):
        ip.clahe("image", 40.0, [8, 8])
    with pytest.raises(TypeError, match="^argument 'clip_limit'"):
        ip.clahe(img, "high")
    with pytest.raises(TypeError):
        ip.clahe(np.zeros((4, 4, 1), np.float32))
