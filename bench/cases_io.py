"""Codec cases: JPEG (TurboJPEG path) and PNG against OpenCV and PIL on the same
generated photo-like pictures."""

import io as pyio
import os
import tempfile

import cv2
import numpy as np
from PIL import Image

import ctypes

import tifffile

from harness import Case, bench_lib
from zorvane import io
from zorvane.image import Image as ZImage

TMP = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()


def _tmp(name):
    return os.path.join(TMP, f"zorvane_bench_{os.getpid()}_{name}")


def photo_like(h, w, seed=0):
    """Smooth shading, a few hard-edged shapes and sensor-like noise."""
    rng = np.random.default_rng(seed)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.empty((h, w, 3), np.float32)
    for c in range(3):
        fx, fy = rng.uniform(1, 4, 2)
        img[..., c] = 128 + 60 * np.sin(xs / w * fx * np.pi + c) * np.cos(ys / h * fy * np.pi)
    for _ in range(12):
        cx, cy, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0.03, 0.15) * min(h, w)
        img[(xs - cx) ** 2 + (ys - cy) ** 2 < r * r] += rng.uniform(-60, 60, 3)
    img += rng.normal(0, 3, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def _jpeg_cases(label, arr):
    buf = pyio.BytesIO()
    Image.fromarray(arr).save(buf, "JPEG", quality=95)
    data = buf.getvalue()
    bgr = np.ascontiguousarray(arr[..., ::-1])
    pil = Image.fromarray(arr)

    def pil_decode():
        im = Image.open(pyio.BytesIO(data))
        im.load()
        return im

    def pil_encode():
        out = pyio.BytesIO()
        pil.save(out, "JPEG", quality=95)
        return out

    return [
        Case(f"JPEG decode {label} (turbo)", lambda: io.decode_image_jpegturbo(data, "rgb"), {
            "PIL load": pil_decode,
            "cv2.imdecode": lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR),
        }),
        Case(f"JPEG encode {label} q95 4:2:0", lambda: io.encode_image_jpegturbo(arr, 95, "4:2:0"), {
            "PIL save": pil_encode,
            "cv2.imencode": lambda: cv2.imencode(".jpg", bgr, [cv2.IMWRITE_JPEG_QUALITY, 95]),
        }),
    ]


def _png_cases(label, arr):
    h, w, _ = arr.shape
    bgr = np.ascontiguousarray(arr[..., ::-1])
    ok, enc = cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 6])
    assert ok
    data = enc.tobytes()
    path = _tmp(f"{w}.png")
    img = ZImage(arr)
    return [
        Case(f"PNG encode {label} level 6 (to tmpfs file)", lambda: io.write_image_png_u8(path, arr, "rgb"), {
            "cv2.imencode": lambda: cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 6]),
        }),
        Case(f"PNG encode {label} level 1 (fast mode, bytes)", lambda: img.encode("png", compress_level=1), {
            "cv2.imencode": lambda: cv2.imencode(".png", bgr, [cv2.IMWRITE_PNG_COMPRESSION, 1]),
        }),
        Case(f"PNG decode {label}", lambda: io.decode_image_png_u8(data, (h, w), "rgb"), {
            "cv2.imdecode": lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED),
        }),
    ]


def _tiff_cases(arr):
    ours_path, peer_path = _tmp("ours.tif"), _tmp("peer.tif")
    io.write_image_tiff_u8(ours_path, arr, "rgb")
    tifffile.imwrite(peer_path, arr, photometric="rgb")
    bgr = np.ascontiguousarray(arr[..., ::-1])
    ok, enc = cv2.imencode(".tiff", bgr)
    assert ok
    data = enc.tobytes()
    return [
        Case("TIFF write 4000x3000 u8 RGB (tmpfs file)", lambda: io.write_image_tiff_u8(ours_path, arr, "rgb"), {
            "tifffile.imwrite": lambda: tifffile.imwrite(peer_path, arr, photometric="rgb"),
            "cv2.imencode .tiff": lambda: cv2.imencode(".tiff", bgr),
        }),
        Case("TIFF read 4000x3000 u8 RGB (tmpfs file)", lambda: io.read_image_tiff_u8(ours_path, "rgb"), {
            "tifffile.imread": lambda: tifffile.imread(peer_path),
            "cv2.imdecode .tiff": lambda: cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_UNCHANGED),
        }),
    ]


def _webp_cases(arr):
    lib = bench_lib()
    lib.mivra_bench_webp_encode_rgb.restype = ctypes.c_size_t
    lib.mivra_bench_webp_encode_rgb.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p,
                                                ctypes.c_size_t]
    h, w, _ = arr.shape
    out = np.empty(w * h * 4 + 4096, np.uint8)

    def ours_encode():
        n = lib.mivra_bench_webp_encode_rgb(arr.ctypes.data, w, h, out.ctypes.data, out.size)
        if n == 0:
            raise RuntimeError("WebP encode failed")
        return n

    pil = Image.fromarray(arr)

    def pil_encode():
        buf = pyio.BytesIO()
        pil.save(buf, "WEBP", lossless=True)
        return buf

    path = _tmp("a.webp")
    pil.save(path, "WEBP", lossless=True)

    def pil_decode():
        im = Image.open(path)
        im.load()
        return im

    return [
        Case("WebP lossless encode 1920x1080", ours_encode, {"PIL save lossless": pil_encode}),
        Case("WebP lossless decode 1920x1080 (read_image)", lambda: io.read_image(path), {"PIL open+load": pil_decode}),
    ]


def _read_image_case(arr):
    path = _tmp("photo.jpg")
    Image.fromarray(arr).save(path, "JPEG", quality=95)
    return [Case("read_image 4000x3000 JPEG (tmpfs file)", lambda: io.read_image(path), {
        "cv2.imread": lambda: cv2.imread(path),
    })]


def cases():
    big = photo_like(3000, 4000)
    hd = photo_like(1080, 1920, seed=1)
    out = []
    for label, arr in (("4000x3000", big), ("1920x1080", hd)):
        out += _jpeg_cases(label, arr)
        out += _png_cases(label, arr)
    out += _tiff_cases(big)
    out += _webp_cases(hd)
    out += _read_image_case(big)
    return out
