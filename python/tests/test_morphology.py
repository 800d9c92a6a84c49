"""zorvane.imgproc.erode / dilate: a NumPy model (np.pad in the five modes,
then min/max over the element's cells), cv2.erode/dilate with the same mask for
the modes OpenCV has, the element shapes, the argument checks and their order,
Image in / Image out."""
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest

import zorvane.imgproc as ip
from zorvane.image import Image

NP_MODES = {"constant": "constant", "replicate": "edge", "reflect101": "reflect", "reflect": "symmetric",
            "wrap": "wrap"}
CV_MODES = {"constant": cv2.BORDER_CONSTANT, "replicate": cv2.BORDER_REPLICATE,
            "reflect101": cv2.BORDER_REFLECT_101, "reflect": cv2.BORDER_REFLECT}


def noise(h, w, c, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (h, w, c), dtype=np.uint8)


def ellipse_mask(h, w):
    """The f32 ellipse rule with centre (w / 2, h / 2)."""
    a, b = np.float32(w / 2), np.float32(h / 2)
    i = np.arange(h, dtype=np.float32)[:, None]
    j = np.arange(w, dtype=np.float32)[None, :]
    t = (i - b) * (i - b) / (b * b)
    u = (j - a) * (j - a) / (a * a)
    with np.errstate(invalid="ignore", divide="ignore"):
        return ((t + u) <= np.float32(1.0)).astype(np.uint8)


def element(kind, size):
    h, w = size
    if kind == "box":
        return np.ones((h, w), np.uint8)
    if kind == "cross":
        m = np.zeros((h, w), np.uint8)
        if h:
            m[h // 2, :] = 1
            m[:, w // 2] = 1
        return m
    return ellipse_mask(h, w)


def model(img, mask, border, value, dilate):
    kh, kw = mask.shape
    if kh == 0 or kw == 0 or not mask.any():
        return np.zeros_like(img)
    pads = ((kh // 2, kh // 2), (kw // 2, kw // 2), (0, 0))
    kwargs = {"constant_values": value} if border == "constant" else {}
    padded = np.pad(img, pads, mode=NP_MODES[border], **kwargs)
    h, w = img.shape[:2]
    cells = [padded[ky:ky + h, kx:kx + w] for ky, kx in zip(*np.nonzero(mask))]
    return (np.max if dilate else np.min)(np.stack(cells), axis=0)


CASES = [  # (shape, kind, size)
    ((40, 53, 3), "box", (3, 3)), ((40, 53, 1), "box", (15, 15)), ((17, 9, 4), "box", (2, 2)),
    ((33, 31, 3), "cross", (5, 5)), ((33, 31, 1), "cross", (4, 4)), ((21, 30, 3), "ellipse", (3, 5)),
    ((29, 26, 4), "ellipse", (7, 7)), ((25, 25, 1), "ellipse", (6, 9)), ((5, 4, 3), "box", (9, 9)),
    ((1, 7, 1), "ellipse", (4, 4)),
]


@pytest.mark.parametrize("shape,kind,size", CASES)
@pytest.mark.parametrize("border", list(NP_MODES))
def test_matches_the_numpy_model(shape, kind, size, border):
    img = noise(*shape, seed=sum(shape))
    mask = element(kind, size)
    for fn, dil in ((ip.erode, False), (ip.dilate, True)):
        got = fn(img, kind, size, border, 91)
        assert got.shape == img.shape and got.dtype == np.uint8
        np.testing.assert_array_equal(got, model(img, mask, border, 91, dil))


@pytest.mark.parametrize("kind,size", [("box", (3, 3)), ("box", (15, 15)), ("cross", (5, 5)), ("ellipse", (5, 7)),
                                       ("box", (4, 4))])
@pytest.mark.parametrize("border", list(CV_MODES))
def test_matches_opencv_with_the_same_mask(kind, size, border):
    img = noise(61, 77, 3, seed=3)
    mask = element(kind, size)
    anchor = (size[1] // 2, size[0] // 2)
    for fn, cvfn in ((ip.erode, cv2.erode), (ip.dilate, cv2.dilate)):
        want = cvfn(img, mask, anchor=anchor, borderType=CV_MODES[border], borderValue=(13, 13, 13, 13))
        np.testing.assert_array_equal(fn(img, kind, size, border, 13), want)


def test_spec_examples():
    dot = np.zeros((7, 7, 1), np.uint8)
    dot[3, 3] = 255
    assert not ip.erode(dot).any()
    grown = ip.dilate(dot)
    assert (grown[2:5, 2:5] == 255).all() and grown.sum() == 9 * 255
    white = np.full((6, 8, 1), 255, np.uint8)
    dark = ip.erode(white, border="constant", constant_value=0)
    assert (dark[0] == 0).all() and (dark[:, 0] == 0).all() and (dark[1:-1, 1:-1] == 255).all()
    assert (ip.erode(white, border="constant", constant_value=255) == 255).all()
    black4 = np.zeros((5, 6, 4), np.uint8)
    band = ip.dilate(black4, border="constant", constant_value=7)
    assert (band[0] == 7).all() and (band[:, -1] == 7).all() and not band[1:-1, 1:-1].any()
    # size (2, 2) box: the pixel and its upper, left and upper-left neighbours
    img = np.zeros((4, 4, 1), np.uint8)
    img[1, 1] = 9
    assert np.argwhere(ip.dilate(img, "box", (2, 2))[..., 0]).tolist() == [[1, 1], [1, 2], [2, 1], [2, 2]]
    # (3, 3) ellipse: the pixel, its right, lower and lower-right neighbours
    assert np.argwhere(ip.dilate(img, "ellipse", (3, 3))[..., 0]).tolist() == [[0, 0], [0, 1], [1, 0], [1, 1]]
    for kind, size in (("ellipse", (1, 1)), ("box", (0, 0)), ("cross", (0, 0)), ("ellipse", (0, 4))):
        assert not ip.dilate(np.full((3, 3, 1), 200, np.uint8), kind, size).any()


def test_image_in_image_out_and_empty_images():
    img = noise(9, 11, 3)
    out = ip.dilate(Image(img), "cross", (3, 3))
    assert isinstance(out, Image)
    np.testing.assert_array_equal(np.asarray(out.numpy()), ip.dilate(img, "cross", (3, 3)))
    arr_out = ip.erode(img)
    assert arr_out is not img
    for shape in ((0, 5, 3), (4, 0, 1)):
        assert ip.erode(np.zeros(shape, np.uint8), "box", (5, 5), "reflect").shape == shape


def test_errors_and_their_order():
    img = noise(4, 4, 3)
    with pytest.raises(ValueError, match="^box kernel requires a square size$"):
        ip.erode(img, "box", (3, 5))
    with pytest.raises(ValueError, match="^cross kernel requires a square size$"):
        ip.dilate(img, "cross", (3, 5))
    assert ip.erode(img, "ellipse", (3, 5)).shape == img.shape
    with pytest.raises(ValueError) as e:
        ip.erode("not an image", "disk")  # the kernel name is checked before the image
    assert str(e.value) == "unknown kernel shape 'disk' (expected 'box', 'cross', or 'ellipse')"
    with pytest.raises(ValueError) as e:
        ip.erode(img, border="Replicate")
    assert str(e.value) == ("unknown border mode 'Replicate' (expected 'constant', 'replicate', 'reflect101', "
                            "'reflect', or 'wrap')")
    with pytest.raises(ValueError, match=r"^morphology supports 1, 3, or 4 channels; got 2$"):
        ip.erode(noise(4, 4, 2))
    with pytest.raises(ValueError, match="^numpy array must be a C-contiguous array"):
        ip.erode(np.ascontiguousarray(noise(4, 6, 3))[:, ::2])
    with pytest.raises(TypeError):
        ip.erode(img.astype(np.float32))
    with pytest.raises(TypeError):
        ip.erode(img[..., 0])
    for kwargs, name in (({"kernel": 3}, "kernel"), ({"size": [3, 3]}, "size"), ({"border": None}, "border")):
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            ip.erode(img, **kwargs)
    with pytest.raises(ValueError, match=r"expected a sequence of length 2 \(got 3\)"):
        ip.erode(img, size=(3, 3, 3))
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            ip.erode(img, constant_value=bad)
    with pytest.raises(OverflowError):
        ip.erode(img, size=(-1, -1))


# Elements more than twice the image's size in a side: the image reads the
# same pixels through an element folded to 2 * side + 1 cells, so the result
# is that of the whole element, built without it.
LARGE = [  # (image shape, kind, size)
    ((5, 7, 3), "box", (40, 40)), ((6, 4, 1), "cross", (33, 33)), ((5, 7, 3), "ellipse", (41, 38)),
    ((4, 9, 4), "ellipse", (60, 13)), ((7, 3, 1), "ellipse", (6, 50)), ((1, 1, 3), "ellipse", (9, 12)),
    ((2, 5, 1), "cross", (24, 24)), ((3, 3, 3), "box", (8, 8)),
]


@pytest.mark.parametrize("shape,kind,size", LARGE)
@pytest.mark.parametrize("border", list(NP_MODES))
def test_elements_larger_than_the_image_match_the_whole_element(shape, kind, size, border):
    img = noise(*shape, seed=size[0] * 7 + size[1])
    mask = element(kind, size)
    anchor = (size[1] // 2, size[0] // 2)
    for fn, cvfn, dil in ((ip.erode, cv2.erode, False), (ip.dilate, cv2.dilate, True)):
        got = fn(img, kind, size, border, 77)
        np.testing.assert_array_equal(got, model(img, mask, border, 77, dil))
        if border in CV_MODES:
            want = cvfn(img, mask, anchor=anchor, borderType=CV_MODES[border], borderValue=(77, 77, 77, 77))
            np.testing.assert_array_equal(got, want.reshape(img.shape))


@pytest.mark.parametrize("border", list(NP_MODES))
def test_sides_no_element_could_hold_give_the_result_of_what_the_image_sees(border):
    """Sides whose element would not fit in memory (2^32 x 2^32 cells, a row
    or column of 2^62 cells or more) work on what the image reads through
    them. A box that covers the image in every position gives each channel's
    extreme; so do the long thin ellipses, along their long side: in single
    precision their centre row (column) holds some 2^37 members around the
    anchor, far more than the image is wide (tall). With 'constant' the
    constant takes part."""
    img = noise(4, 5, 3, seed=9)
    c = 200 if border == "constant" else 255
    np.testing.assert_array_equal(ip.erode(img, "box", (2**32, 2**32), border, 200),
                                  np.broadcast_to(np.minimum(img.min(axis=(0, 1)), c), img.shape))
    np.testing.assert_array_equal(ip.dilate(img, "ellipse", (1, 2**62), border),
                                  np.broadcast_to(img.max(axis=1, keepdims=True), img.shape))
    np.testing.assert_array_equal(ip.erode(img, "ellipse", (2**64 - 1, 1), border, 200),
                                  np.broadcast_to(np.minimum(img.min(axis=0, keepdims=True), c), img.shape))


_THREADS_SCRIPT = """
import hashlib, os
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import numpy as np
import zorvane.imgproc as ip
img = np.random.default_rng(4).integers(0, 256, (700, 333, 3), dtype=np.uint8)
for kind, size in (("box", (15, 15)), ("ellipse", (7, 5)), ("cross", (3, 3))):
    print(hashlib.sha256(ip.erode(img, kind, size, "wrap").tobytes()).hexdigest())
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs CPU affinity and more than one CPU")
def test_one_thread_gives_the_same_bytes():
    import hashlib

    img = np.random.default_rng(4).integers(0, 256, (700, 333, 3), dtype=np.uint8)
    many = [hashlib.sha256(ip.erode(img, k, s, "wrap").tobytes()).hexdigest()
            for k, s in (("box", (15, 15)), ("ellipse", (7, 5)), ("cross", (3, 3)))]
    one = subprocess.run([sys.executable, "-c", _THREADS_SCRIPT], check=True, capture_output=True, text=True)
    assert one.stdout.split() == many
