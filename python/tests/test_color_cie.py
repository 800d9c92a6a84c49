"""sRGB transfer, CIE XYZ, L*a*b* and L*u*v* conversions of zorvane.imgproc."""

import inspect

import cv2
import numpy as np
import pytest

from zorvane import imgproc

F32 = np.float32

# name, docstring text
FUNCTIONS = [
    ("linear_rgb_from_rgb", "sRGB f32 → linear-RGB f32 (gamma expand)."),
    ("rgb_from_linear_rgb", "linear-RGB f32 → sRGB f32 (gamma compress)."),
    ("xyz_from_rgb", "RGB f32 → CIE XYZ f32 (D65)."),
    ("rgb_from_xyz", "CIE XYZ f32 → RGB f32."),
    ("lab_from_rgb", "RGB f32 → CIE L*a*b* f32."),
    ("rgb_from_lab", "CIE L*a*b* f32 → RGB f32."),
    ("luv_from_rgb", "RGB f32 → CIE L*u*v* f32."),
    ("rgb_from_luv", "CIE L*u*v* f32 → RGB f32."),
]
NAMES = [n for n, _ in FUNCTIONS]


def rgb01(h, w, seed=0):
    return np.random.default_rng(seed).uniform(0, 1, (h, w, 3)).astype(F32)


def rgb_grid(steps=33):
    """Every RGB on a steps^3 grid of [0, 1], as one (steps^2, steps, 3) image."""
    v = np.linspace(0, 1, steps, dtype=F32)
    g = np.stack(np.meshgrid(v, v, v, indexing="ij"), axis=-1)
    return np.ascontiguousarray(g.reshape(steps * steps, steps, 3))


def pixel(fn, values):
    """One pixel through fn: a 1x1 image takes the exact per-pixel definition."""
    return fn(np.array([[values]], dtype=F32))[0, 0]


# ---------------------------------------------------------------- surface


@pytest.mark.parametrize("name,doc", FUNCTIONS)
def test_signature_and_docstring(name, doc):
    fn = getattr(imgproc, name)
    assert name in imgproc.__all__
    assert fn.__doc__ == doc
    assert fn.__text_signature__ == "(image)"
    assert list(inspect.signature(fn).parameters) == ["image"]


@pytest.mark.parametrize("name", NAMES)
def test_result_is_new_float32_array_by_position_or_keyword(name):
    fn = getattr(imgproc, name)
    a = rgb01(5, 7)
    before = a.copy()
    out = fn(a)
    assert isinstance(out, np.ndarray) and out.dtype == F32 and out.shape == (5, 7, 3)
    assert not np.shares_memory(out, a)
    np.testing.assert_array_equal(a, before)
    np.testing.assert_array_equal(fn(image=a), out)
    assert fn(np.zeros((0, 4, 3), F32)).shape == (0, 4, 3)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("dtype", [np.uint8, np.float64, np.uint16])
def test_non_float32_input_is_refused_with_the_function_name(name, dtype):
    fn = getattr(imgproc, name)
    with pytest.raises(ValueError) as e:
        fn(np.zeros((2, 2, 3), dtype))
    assert str(e.value) == (
        f"{name}: host path supports float32 only (got dtype={np.dtype(dtype).name}); "
        "there is currently no uint8 kernel for this conversion in mivra-imgproc")


@pytest.mark.parametrize("name", NAMES)
def test_array_layout_errors(name):
    fn = getattr(imgproc, name)
    a = rgb01(4, 6)
    with pytest.raises(ValueError) as e:
        fn(a[:, ::2])
    assert str(e.value) == ("numpy array must be a C-contiguous array (got a strided/broadcast view; "
                            "pass np.ascontiguousarray(...))")
    fn(np.ascontiguousarray(a[:, ::2]))
    with pytest.raises(ValueError) as e:
        fn(np.zeros((2, 2, 4), F32))
    assert str(e.value) == "expected 3 channels, got 4"
    raw = np.zeros(2 * 2 * 3 * 4 + 2, np.uint8)
    misaligned = raw[2:].view(F32).reshape(2, 2, 3)
    with pytest.raises(ValueError) as e:
        fn(misaligned)
    assert "aligned to 4 bytes" in str(e.value)
    with pytest.raises(TypeError):
        fn(np.zeros((2, 3), F32))
    with pytest.raises(TypeError):
        fn()


# ------------------------------------------------------ definitions in tables


def test_srgb_transfer_values():
    # (input, expansion, compression); one ulp of the C library's powf.
    rows = [(0.0, 0.0, 0.0), (-0.3, 0.0, 0.0), (0.04045, 0.003130805, None), (0.0031308, None, 0.040449936),
            (0.5, 0.21404116, 0.7353569), (1.0, 1.0, 0.99999994), (2.0, 4.9538465, 1.353256)]
    for x, expand, compress in rows:
        if expand is not None:
            np.testing.assert_array_max_ulp(pixel(imgproc.linear_rgb_from_rgb, [x] * 3), np.full(3, expand, F32), 1)
        if compress is not None:
            np.testing.assert_array_max_ulp(pixel(imgproc.rgb_from_linear_rgb, [x] * 3), np.full(3, compress, F32), 1)


def test_srgb_transfer_against_float64_curve():
    x = rgb_grid(41)
    xd = x.astype(np.float64)
    lin = np.where(xd <= 0.04045, xd / 12.92, ((xd + 0.055) / 1.055) ** 2.4)
    enc = np.where(xd <= 0.0031308, xd * 12.92, 1.055 * xd ** (1 / 2.4) - 0.055)
    assert np.abs(imgproc.linear_rgb_from_rgb(x) - lin).max() <= 4e-4
    assert np.abs(imgproc.rgb_from_linear_rgb(x) - enc).max() <= 2e-4


# Per-pixel values of the definitions: (function, input, expected, tolerance);
# tolerance None means one ulp.
PIXELS = [
    ("xyz_from_rgb", (1, 1, 1), (0.950456, 1.0, 1.088754), None),
    ("xyz_from_rgb", (-0.5, 2.0, 0), (0.5089335, 1.3239845, 0.228719), None),
    ("xyz_from_rgb", (0.5, 0.5, 0.5), (0.475228, 0.5, 0.544377), None),
    ("rgb_from_xyz", (0.950456, 1.0, 1.088754), (1.0000007, 1.0, 0.9999996), None),
    ("rgb_from_xyz", (0.5, 0.2, 0.1), (1.262956, -0.1052742, 0.0927465), 5e-8),
    ("lab_from_rgb", (0, 0, 0), (0, 0, 0), None),
    ("lab_from_rgb", (1, 1, 1), (100, 0, 0), 1e-4),
    ("lab_from_rgb", (1, 0, 0), (53.2406, 80.0942, 67.2015), 1e-4),
    ("lab_from_rgb", (0, 1, 0), (87.7351, -86.1813, 83.1775), 1e-4),
    ("lab_from_rgb", (0, 0, 1), (32.2957, 79.1870, -107.8618), 1e-4),
    ("lab_from_rgb", (0.5, 0.5, 0.5), (53.3890, 0, 0), 1e-4),
    ("lab_from_rgb", (0.02, 0.02, 0.02), (1.39829, 0, 0), 1e-5),
    ("rgb_from_lab", (100, 0, 0), (1.0000002, 0.99999994, 0.9999997), None),
    ("rgb_from_lab", (50, 0, 0), (0.466327, 0.466327, 0.466326), 1e-6),
    ("rgb_from_lab", (100, 128, -128), (1.40228, 0.53733, 2.00424), 1e-5),
    ("luv_from_rgb", (1, 1, 1), (100, -0.1300, 0.0407), 1e-4),
    ("luv_from_rgb", (1, 0, 0), (53.2406, 174.9455, 37.7738), 1e-4),
    ("luv_from_rgb", (0, 1, 0), (87.7351, -83.1915, 107.4280), 1e-4),
    ("luv_from_rgb", (0, 0, 1), (32.2957, -9.4467, -130.3264), 1e-4),
    ("luv_from_rgb", (0.02, 0.02, 0.02), (1.3982972, -0.00182, 0.00057), 1e-5),
    ("rgb_from_luv", (0, 10, 10), (0, 0, 0), None),
    ("rgb_from_luv", (-5, 0, 0), (0, 0, 0), None),
    ("rgb_from_luv", (100, 0, 0), (1.00072, 0.99977, 1.00013), 1e-5),
    ("rgb_from_luv", (5, 0, 0), (0.066113, 0.066004, 0.066045), 1e-6),
]


@pytest.mark.parametrize("name,inp,expected,tol", PIXELS)
def test_definition_values(name, inp, expected, tol):
    got = pixel(getattr(imgproc, name), inp)
    if tol is None:
        np.testing.assert_array_max_ulp(got, np.array(expected, F32), 1)
    else:
        np.testing.assert_allclose(got, expected, rtol=0, atol=tol)


def test_luv_black_keeps_negative_zero_chromaticity():
    out = pixel(imgproc.luv_from_rgb, (0, 0, 0))
    assert list(np.signbit(out)) == [False, True, True] and not out.any()


# ------------------------------------------------ vector paths against oracles


def test_vector_paths_within_bounds_of_the_definition():
    # Whole images take the vector blocks; single pixels take the definition.
    grid = rgb_grid(33)
    pairs = [("linear_rgb_from_rgb", grid, (4e-4,) * 3), ("rgb_from_linear_rgb", grid, (2e-4,) * 3),
             ("lab_from_rgb", grid, (0.015, 0.035, 0.035)), ("luv_from_rgb", grid, (0.015, 0.06, 0.06)),
             ("rgb_from_lab", imgproc.lab_from_rgb(grid), (2e-4,) * 3),
             ("rgb_from_luv", imgproc.luv_from_rgb(grid), (2e-4,) * 3),
             ("xyz_from_rgb", grid, (1e-6,) * 3), ("rgb_from_xyz", imgproc.xyz_from_rgb(grid), (1e-6,) * 3)]
    for name, src, bound in pairs:
        fn = getattr(imgproc, name)
        fast = fn(src)
        # A sample of the same pixels one at a time: the exact definition.
        flat = src.reshape(-1, 3)
        idx = np.random.default_rng(5).choice(len(flat), 2000, replace=False)
        exact = np.stack([fn(flat[i].reshape(1, 1, 3))[0, 0] for i in idx])
        err = np.abs(fast.reshape(-1, 3)[idx] - exact).max(axis=0)
        assert (err <= bound).all(), (name, err)


def test_short_images_equal_the_definition():
    src = rgb01(1, 3, seed=9)
    for name in NAMES:
        fn = getattr(imgproc, name)
        whole = fn(src)
        for i in range(3):
            np.testing.assert_array_equal(whole[0, i], fn(src[:, i:i + 1].copy())[0, 0])


@pytest.mark.parametrize("name,code,atol", [
    ("xyz_from_rgb", cv2.COLOR_RGB2XYZ, 1e-6),
    ("rgb_from_xyz", cv2.COLOR_XYZ2RGB, 2e-6),
    ("lab_from_rgb", cv2.COLOR_RGB2Lab, 0.05),
    ("luv_from_rgb", cv2.COLOR_RGB2Luv, (0.02, 0.2, 0.2)),
])
def test_against_opencv(name, code, atol):
    src = rgb_grid(33)
    if name == "rgb_from_xyz":
        src = cv2.cvtColor(src, cv2.COLOR_RGB2XYZ)
    ours = getattr(imgproc, name)(src)
    theirs = cv2.cvtColor(src, code)
    err = np.abs(ours - theirs).reshape(-1, 3).max(axis=0)
    assert (err <= np.asarray(atol, np.float64)).all(), err


@pytest.mark.parametrize("forward,inverse", [("lab_from_rgb", "rgb_from_lab"), ("luv_from_rgb", "rgb_from_luv")])
def test_vector_round_trip(forward, inverse):
    src = rgb_grid(33)
    back = getattr(imgproc, inverse)(getattr(imgproc, forward)(src))
    # The forward vector path may move L by up to 0.015, about 1e-3 in RGB.
    assert np.abs(back - src).max() <= 2e-3


def test_lab_inverse_against_opencv():
    # cv2's float Luv2RGB strays by up to 0.03 from its own forward
    # conversion's inverse on this grid, so only Lab2RGB serves as an oracle.
    lab = imgproc.lab_from_rgb(rgb_grid(33))
    assert np.abs(imgproc.rgb_from_lab(lab) - cv2.cvtColor(lab, cv2.COLOR_Lab2RGB)).max() <= 5e-4


def test_serial_and_strip_sizes_agree():
    # 2^20 - 1 and 2^20 pixels: the vector blocks cover the same pixels, only the
    # per-pixel tails differ.
    big = rgb01(1024, 1024, seed=4)
    small = np.ascontiguousarray(big.reshape(-1, 3)[:-1].reshape(1, -1, 3))
    for name in ("lab_from_rgb", "rgb_from_linear_rgb", "luv_from_rgb"):
        fn = getattr(imgproc, name)
        a = fn(big).reshape(-1, 3)
        b = fn(small).reshape(-1, 3)
        np.testing.assert_array_equal(a[:-4], b[:-3])


def test_image_in_gives_image_out():
    from zorvane.image import Image

    a = rgb01(4, 5, seed=2)
    for name in NAMES:
        fn = getattr(imgproc, name)
        out = fn(Image(a))
        assert isinstance(out, Image)
        np.testing.assert_array_equal(out.numpy(), fn(a))
    with pytest.raises(ValueError, match=r"^lab_from_rgb: host path supports float32 only \(got dtype=uint8\)"):
        imgproc.lab_from_rgb(Image(np.zeros((2, 2, 3), np.uint8)))


def test_objects_without_a_dtype_are_refused():
    with pytest.raises(TypeError, match="^argument 'image': 'list' object is not an instance of 'ndarray'$"):
        imgproc.xyz_from_rgb([[[0.0, 0.0, 0.0]]])
