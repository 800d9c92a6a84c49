"""Resize cases: ours against OpenCV and PIL on the same input."""

import ctypes

import cv2
import numpy as np
from PIL import Image

from harness import Case, bench_lib
from zorvane import imgproc


def _bench_lib():
    lib = bench_lib()
    size = ctypes.c_size_t
    ptr = ctypes.c_void_p
    lib.mivra_bench_resize_normalize_bilinear.argtypes = [ptr, size, size, ptr, size, size, ptr, ptr]
    return lib


def cases():
    lib = _bench_lib()
    resize = imgproc.resize
    rng = np.random.default_rng(0)
    hd = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    uhd = rng.integers(0, 256, (2160, 3840, 3), dtype=np.uint8)
    vga = rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)
    hd_pil, vga_pil = Image.fromarray(hd), Image.fromarray(vga)

    mean = np.array([0.485, 0.456, 0.406], np.float32)
    std = np.array([0.229, 0.224, 0.225], np.float32)
    scale = (1.0 / (255.0 * std)).astype(np.float32)
    bias = (-mean / std).astype(np.float32)
    planes = np.empty((3, 640, 640), np.float32)

    def fused():
        rc = lib.mivra_bench_resize_normalize_bilinear(hd.ctypes.data, 1920, 1080, planes.ctypes.data, 640, 640,
                                                       scale.ctypes.data, bias.ctypes.data)
        if rc != 0:
            raise RuntimeError("resize + normalise failed")
        return planes

    def blob():
        b = cv2.dnn.blobFromImage(hd, 1.0 / 255.0, (640, 640), (123.675, 116.28, 103.53), swapRB=False)
        return b / std.reshape(1, 3, 1, 1)

    return [
        Case("resize 1920x1080x3 -> 640x360 bilinear", lambda: resize(hd, (360, 640), "bilinear"), {
            "cv2 INTER_LINEAR": lambda: cv2.resize(hd, (640, 360), interpolation=cv2.INTER_LINEAR),
            "PIL BILINEAR": lambda: hd_pil.resize((640, 360), Image.BILINEAR),
        }),
        Case("resize 1920x1080x3 -> 640x360 lanczos aa", lambda: resize(hd, (360, 640), "lanczos"), {
            "PIL LANCZOS": lambda: hd_pil.resize((640, 360), Image.LANCZOS),
            "cv2 INTER_AREA": lambda: cv2.resize(hd, (640, 360), interpolation=cv2.INTER_AREA),
        }),
        Case("resize 3840x2160x3 -> 1920x1080 bilinear (2x box)", lambda: resize(uhd, (1080, 1920), "bilinear"), {
            "cv2 INTER_AREA": lambda: cv2.resize(uhd, (1920, 1080), interpolation=cv2.INTER_AREA),
            "cv2 INTER_LINEAR": lambda: cv2.resize(uhd, (1920, 1080), interpolation=cv2.INTER_LINEAR),
        }),
        Case("resize 640x480x3 -> 1920x1440 bicubic", lambda: resize(vga, (1440, 1920), "bicubic"), {
            "cv2 INTER_CUBIC": lambda: cv2.resize(vga, (1920, 1440), interpolation=cv2.INTER_CUBIC),
            "PIL BICUBIC": lambda: vga_pil.resize((1920, 1440), Image.BICUBIC),
        }),
        Case("resize+normalise 1920x1080x3 -> 3x640x640 f32 bilinear", fused, {
            "cv2.dnn.blobFromImage (+ /std)": blob,
        }),
    ]
