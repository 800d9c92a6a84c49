"""zorvane.imgproc.add_weighted and adjust_brightness against NumPy float32
models in the defined order (truncation, saturation)."""
import numpy as np
import pytest

import zorvane.imgproc as ip


def noise(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, shape, dtype=np.uint8)


def add_weighted_model(a, alpha, b, beta, gamma):
    f32 = np.float32
    t = f32(gamma) + ((f32(alpha) * a.astype(f32)) + (f32(beta) * b.astype(f32)))
    with np.errstate(invalid="ignore"):
        return np.where(np.isnan(t), 0, np.clip(np.trunc(t), 0, 255)).astype(np.uint8)


@pytest.mark.parametrize("alpha,beta,gamma", [(0.5, 0.5, 0.0), (0.3, 0.7, 12.25), (1.7, -0.4, -3.0),
                                              (0.1, 0.1, 1e9), (float("nan"), 1.0, 0.0), (1 / 3, 2 / 3, 0.5)])
def test_add_weighted_matches_the_model(alpha, beta, gamma):
    a, b = noise((31, 45, 3), 1), noise((31, 45, 3), 2)
    np.testing.assert_array_equal(ip.add_weighted(a, alpha, b, beta, gamma),
                                  add_weighted_model(a, alpha, b, beta, gamma))


def test_add_weighted_examples_and_errors():
    one, two = np.full((2, 2, 3), 1, np.uint8), np.full((2, 2, 3), 2, np.uint8)
    assert (ip.add_weighted(one, 0.5, two, 0.5, 0) == 1).all()  # 1.5 truncates
    zero = np.zeros((2, 2, 3), np.uint8)
    assert (ip.add_weighted(zero, 1.0, zero, 1.0, -10.0) == 0).all()
    assert (ip.add_weighted(np.full((2, 2, 3), 200, np.uint8), 2, zero, 0, 0) == 255).all()
    with pytest.raises(Exception) as e:
        ip.add_weighted(np.zeros((4, 4, 3), np.uint8), 1.0, np.zeros((5, 4, 3), np.uint8), 1.0, 0.0)
    assert type(e.value) is Exception and str(e.value) == "Invalid image size (4, 4) mismatch (4, 5)"
    with pytest.raises(ValueError, match=r"^expected 3 channels, got 1$"):
        ip.add_weighted(np.zeros((4, 4, 1), np.uint8), 1.0, zero, 1.0, 0.0)
    with pytest.raises(ValueError, match="^numpy array must be a C-contiguous array"):
        ip.add_weighted(noise((4, 8, 3))[:, ::2], 1.0, noise((4, 4, 3)), 1.0, 0.0)
    for args, name in (((zero.astype(np.float32), 1, zero, 1, 0), "src1"), ((zero, "x", zero, 1, 0), "alpha"),
                       ((zero, 1, [1], 1, 0), "src2"), ((zero, 1, zero, None, 0), "beta"),
                       ((zero, 1, zero, 1, "g"), "gamma")):
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            ip.add_weighted(*args)


def brightness_model(img, factor):
    delta = np.float32(factor) * np.float32(255.0)
    d = 0 if np.isnan(delta) else int(np.clip(np.sign(delta) * np.floor(abs(delta) + 0.5), -32768, 32767))
    return np.clip(img.astype(np.int64) + d, 0, 255).astype(np.uint8)


@pytest.mark.parametrize("factor", [0.0, 0.5, -0.25, 0.1, 1 / 255 * 0.5, -1.0, 2.0, 1e30, float("nan"),
                                    float("-inf")])
@pytest.mark.parametrize("channels", [1, 3, 4, 2])
def test_adjust_brightness_matches_the_model(factor, channels):
    img = noise((9, 13, channels), channels)
    out = ip.adjust_brightness(img, factor)
    assert out.shape == img.shape and out is not img
    np.testing.assert_array_equal(out, brightness_model(img, factor))


def test_adjust_brightness_examples_and_errors():
    img = noise((3, 3, 3))
    assert ip.adjust_brightness(np.zeros((1, 1, 1), np.uint8), 0.5).item() == 128  # 127.5 rounds away
    assert not ip.adjust_brightness(img, -1).any()
    assert (ip.adjust_brightness(img, 2) == 255).all()
    assert ip.adjust_brightness(np.zeros((0, 4, 3), np.uint8), 0.3).shape == (0, 4, 3)
    with pytest.raises(ValueError, match="^image must be a C-contiguous array"):
        ip.adjust_brightness(noise((4, 6, 3)).transpose(1, 0, 2), 0.1)
    with pytest.raises(TypeError, match="^argument 'image'"):
        ip.adjust_brightness(img[..., 0], 0.1)
    with pytest.raises(TypeError, match="^argument 'factor'"):
        ip.adjust_brightness(img, "bright")
