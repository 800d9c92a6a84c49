"""The deprecated top-level functions: old argument types, the warning, then
the successor's result."""

import warnings

import numpy as np
import pytest

import zorvane
import zorvane.imgproc as ip

RGB = np.random.default_rng(0).integers(0, 256, (6, 8, 3), dtype=np.uint8)
RGBA = np.random.default_rng(1).integers(0, 256, (6, 8, 4), dtype=np.uint8)
GRAY = RGB[:, :, :1].copy()

SHIMS = [
    ("rgb_from_gray", (GRAY,), lambda: ip.rgb_from_gray(GRAY)),
    ("rgb_from_rgba", (RGBA, (1, 2, 3)), lambda: ip.rgb_from_rgba(RGBA, (1, 2, 3))),
    ("rgb_from_bgra", (RGBA,), lambda: ip.rgb_from_bgra(RGBA)),
    ("bgr_from_rgb", (RGB,), lambda: ip.bgr_from_rgb(RGB)),
    ("gray_from_rgb", (RGB,), lambda: ip.gray_from_rgb(RGB)),
    ("add_weighted", (RGB, 0.3, RGB, 0.7, 1.0), lambda: ip.add_weighted(RGB, 0.3, RGB, 0.7, 1.0)),
    ("compute_histogram", (GRAY, 8), lambda: ip.compute_histogram(GRAY, 8)),
    ("resize", (RGB, (3, 4), "bilinear"), lambda: ip.resize(RGB, (3, 4), "bilinear")),
    ("warp_affine", (RGB, [1, 0, 1, 0, 1, 0], (6, 8), "bilinear"),
     lambda: ip.warp_affine(RGB, [1, 0, 1, 0, 1, 0], (6, 8), "bilinear")),
    ("warp_perspective", (RGB, [1, 0, 0, 0, 1, 0, 0, 0, 1], (6, 8), "bilinear"),
     lambda: ip.warp_perspective(RGB, [1, 0, 0, 0, 1, 0, 0, 0, 1], (6, 8), "bilinear")),
]


@pytest.mark.parametrize("name, args, successor", SHIMS, ids=[s[0] for s in SHIMS])
def test_shim_warns_then_forwards(name, args, successor):
    with pytest.warns(DeprecationWarning) as record:
        got = getattr(zorvane, name)(*args)
    assert str(record[0].message) == f"zorvane.{name} is deprecated. Use zorvane.imgproc.{name}."
    want = successor()
    if isinstance(want, list):
        assert got == want
    else:
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name, args, successor", SHIMS, ids=[s[0] for s in SHIMS])
def test_shim_runs_the_successor_body_not_the_rebound_attribute(monkeypatch, name, args, successor):
    want = successor()

    def replaced(*a, **k):
        raise AssertionError("the rebound attribute was called")

    monkeypatch.setattr(ip, name, replaced)
    with pytest.warns(DeprecationWarning):
        got = getattr(zorvane, name)(*args)
    if isinstance(want, list):
        assert got == want
    else:
        np.testing.assert_array_equal(got, want)


def test_old_argument_types_fail_before_the_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="argument 'image'"):
            zorvane.bgr_from_rgb(zorvane.image.Image(RGB))
        with pytest.raises(TypeError, match="argument 'new_size'"):
            zorvane.resize(RGB, [3, 4], "bilinear")
        with pytest.raises(OverflowError):
            zorvane.rgb_from_rgba(RGBA, (1, 2, 300))
        # A warning turned into an error stops the call before the body.
        with pytest.raises(DeprecationWarning):
            zorvane.resize(RGB, (3, 4), "no-such-mode")


def test_root_registration_order():
    names = zorvane.__all__
    assert names[:20] == ["__version__", "rgb_from_gray", "rgb_from_rgba", "rgb_from_bgra", "bgr_from_rgb",
                          "gray_from_rgb", "add_weighted", "compute_histogram", "icp_vanilla", "read_image",
                          "read_image_any", "read_image_jpeg", "write_image_jpeg", "read_image_png_u8",
                          "write_image_png_u8", "resize", "warp_affine", "warp_perspective",
                          "ICPConvergenceCriteria", "ICPResult"]
