"""Image class cases: wrapping and viewing arrays (fixed cost, timed per 1000
calls, so the ms column reads as microseconds per call), copies and pickling
against NumPy, and the Image pipelines against PIL and OpenCV."""

import functools
import pickle

import numpy as np

from harness import Case
from zorvane.image import Image

REPEAT = 1000


def _times(fn):
    def run():
        for _ in range(REPEAT):
            fn()
    return run


def cases():
    rng = np.random.default_rng(0)
    hd = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    tiny = hd[:2, :2].copy()
    owned = Image.from_numpy(hd, copy=True)
    borrowed = Image(hd)
    pickled = pickle.dumps(owned, protocol=pickle.HIGHEST_PROTOCOL)
    pickled_array = pickle.dumps(hd, protocol=pickle.HIGHEST_PROTOCOL)

    return pipeline_cases() + [
        Case("Image(array) 1920x1080x3, x1000 (us/call)", _times(lambda: Image(hd)), {
            "np.asarray(view) x1000": _times(lambda: np.asarray(hd[:])),
        }),
        Case("Image(array) 2x2x3, x1000 (us/call)", _times(lambda: Image(tiny)), {
            "np.asarray(view) x1000": _times(lambda: np.asarray(tiny[:])),
        }),
        Case("img.numpy() borrowed 1920x1080x3, x1000 (us/call)", _times(borrowed.numpy), {
            "ndarray.view() x1000": _times(hd.view),
        }),
        # A borrowed image hands back the array it holds, no new object: the
        # like-for-like peer is a call that returns its array argument.
        Case("img.numpy() borrowed, the array itself, x1000 (us/call)", _times(borrowed.numpy), {
            "np.asarray(ndarray) x1000": _times(functools.partial(np.asarray, hd)),
        }),
        Case("img.numpy() owned 1920x1080x3, x1000 (us/call)", _times(owned.numpy), {
            "ndarray.view() x1000": _times(hd.view),
        }),
        Case("Image.from_numpy(copy=True) 1920x1080x3", lambda: Image.from_numpy(hd, copy=True), {
            "np.array(copy=True)": lambda: np.array(hd, copy=True),
        }),
        Case("pickle.dumps Image 1920x1080x3", lambda: pickle.dumps(owned, protocol=pickle.HIGHEST_PROTOCOL), {
            "pickle.dumps ndarray": lambda: pickle.dumps(hd, protocol=pickle.HIGHEST_PROTOCOL),
        }),
        Case("pickle.loads Image 1920x1080x3", lambda: pickle.loads(pickled), {
            "pickle.loads ndarray": lambda: pickle.loads(pickled_array),
        }),
    ]


def _photo(width, height):
    """A photo-like test picture: smooth shading, edges and mild noise."""
    rng = np.random.default_rng(1)
    ys, xs = np.mgrid[0:height, 0:width].astype(np.float32)
    r = 128 + 100 * np.sin(xs / 97.0) * np.cos(ys / 131.0)
    g = 128 + 90 * np.cos((xs + ys) / 173.0)
    b = np.where((xs // 250 + ys // 250) % 2 == 0, 200, 60).astype(np.float32)
    photo = np.stack([r, g, b], axis=-1) + rng.normal(0, 6, (height, width, 3))
    return np.clip(photo, 0, 255).astype(np.uint8)


def pipeline_cases():
    import os
    import tempfile

    import cv2
    from PIL import Image as PILImage
    from PIL import ImageEnhance

    photo = _photo(4000, 3000)
    path = os.path.join(tempfile.mkdtemp(prefix="zorvane-bench-"), "photo.jpg")
    PILImage.fromarray(photo).save(path, quality=90)
    hd = _photo(1920, 1080)
    hd_img = Image(hd)
    hd_pil = PILImage.fromarray(hd)
    saturation = ImageEnhance.Color(hd_pil)
    contrast = ImageEnhance.Contrast(hd_pil)
    owned = Image.from_numpy(hd, copy=True)
    mean, std = (0.485, 0.456, 0.406), (0.229, 0.224, 0.225)
    # The per-channel map the method applies: x * (1/std / 255) + (-mean/std).
    inv = np.float32(1) / np.array(std, np.float32)
    scale = inv * np.float32(0.003921569)
    bias = -(np.array(mean, np.float32) * inv)
    scale4, bias4 = (*map(float, scale), 0.0), (*map(float, bias), 0.0)

    def numpy_normalize():
        out = np.multiply(hd, scale, dtype=np.float32)
        out += bias
        return out

    def cv2_normalize():
        out = cv2.multiply(hd, scale4, dtype=cv2.CV_32F)
        return cv2.add(out, bias4, dst=out)

    return [
        Case("img.normalize(mean, std) 1920x1080x3 -> float32", lambda: hd_img.normalize(mean, std), {
            "np.multiply(dtype=float32) += bias": numpy_normalize,
            "cv2.multiply(CV_32F) + cv2.add": cv2_normalize,
        }),
        Case("Image.open(jpeg 4000x3000).resize(640, 360)", lambda: Image.open(path).resize(640, 360), {
            "PIL open+resize BILINEAR": lambda: PILImage.open(path).resize((640, 360), PILImage.BILINEAR),
            "cv2 imread+resize": lambda: cv2.resize(cv2.imread(path), (640, 360), interpolation=cv2.INTER_LINEAR),
        }),
        Case("img.rotate(30) 1920x1080x3", lambda: hd_img.rotate(30), {
            "PIL rotate(30) NEAREST": lambda: hd_pil.rotate(30),
            "PIL rotate(30) BILINEAR": lambda: hd_pil.rotate(30, PILImage.BILINEAR),
        }),
        Case("img.adjust_saturation(1.5) 1920x1080x3", lambda: hd_img.adjust_saturation(1.5), {
            "PIL ImageEnhance.Color": lambda: saturation.enhance(1.5),
        }),
        Case("img.adjust_contrast(1.5) 1920x1080x3", lambda: hd_img.adjust_contrast(1.5), {
            "PIL ImageEnhance.Contrast": lambda: contrast.enhance(1.5),
        }),
        Case("np.from_dlpack(img) 1920x1080x3, x1000 (us/call)", _times(lambda: np.from_dlpack(owned)), {
            "np.from_dlpack(ndarray) x1000": _times(lambda: np.from_dlpack(hd)),
        }),
    ]
