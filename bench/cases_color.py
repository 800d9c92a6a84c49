"""Colour conversions: gray, channel order, alpha, HSV/HLS against cv2.cvtColor.

Each case also times the copy floor: a NumPy copy of the source bytes (of the
4-channel image where one side has four channels, so the floor moves at least
the bytes the conversion moves), the least any conversion that reads the whole
image can cost.
"""

import cv2
import numpy as np

from harness import Case
from zorvane import imgproc


def _rgb_u8(h, w, channels=3):
    return np.random.default_rng(1).integers(0, 256, (h, w, channels), dtype=np.uint8)


def _rgb_f32(h, w):
    return np.random.default_rng(2).uniform(0, 255, (h, w, 3)).astype(np.float32)


def cases():
    out = []
    for h, w in ((2160, 3840), (480, 640)):
        rgb = _rgb_u8(h, w)
        out.append(Case(f"gray_from_rgb u8 {w}x{h}", lambda a=rgb: imgproc.gray_from_rgb(a), {
            "cv2.cvtColor RGB2GRAY": lambda a=rgb: cv2.cvtColor(a, cv2.COLOR_RGB2GRAY),
            "copy floor (np copy)": lambda a=rgb: a.copy(),
        }))

    rgb = _rgb_u8(1080, 1920)
    rgba = _rgb_u8(1080, 1920, 4)
    out.append(Case("bgr_from_rgb u8 1920x1080", lambda: imgproc.bgr_from_rgb(rgb), {
        "cv2.cvtColor RGB2BGR": lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR),
        "copy floor (np copy)": lambda: rgb.copy(),
    }))
    out.append(Case("rgba_from_rgb u8 1920x1080", lambda: imgproc.rgba_from_rgb(rgb), {
        "cv2.cvtColor RGB2RGBA": lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2RGBA),
        "copy floor (np copy of RGBA)": lambda: rgba.copy(),
    }))
    out.append(Case("rgb_from_rgba u8 1920x1080", lambda: imgproc.rgb_from_rgba(rgba), {
        "cv2.cvtColor RGBA2RGB": lambda: cv2.cvtColor(rgba, cv2.COLOR_RGBA2RGB),
        "copy floor (np copy)": lambda: rgba.copy(),
    }))

    f = _rgb_f32(1080, 1920)
    f01 = f / np.float32(255)
    hsv = imgproc.hsv_from_rgb(f)
    hsv_cv = cv2.cvtColor(f01, cv2.COLOR_RGB2HSV)
    hls = imgproc.hls_from_rgb(f)
    hls_cv = cv2.cvtColor(f01, cv2.COLOR_RGB2HLS)
    for name, ours, peer in (
        ("hsv_from_rgb", lambda: imgproc.hsv_from_rgb(f), lambda: cv2.cvtColor(f01, cv2.COLOR_RGB2HSV)),
        ("rgb_from_hsv", lambda: imgproc.rgb_from_hsv(hsv), lambda: cv2.cvtColor(hsv_cv, cv2.COLOR_HSV2RGB)),
        ("hls_from_rgb", lambda: imgproc.hls_from_rgb(f), lambda: cv2.cvtColor(f01, cv2.COLOR_RGB2HLS)),
        ("rgb_from_hls", lambda: imgproc.rgb_from_hls(hls), lambda: cv2.cvtColor(hls_cv, cv2.COLOR_HLS2RGB)),
    ):
        out.append(Case(f"{name} f32 1920x1080", ours, {
            "cv2.cvtColor": peer,
            "copy floor (np copy)": lambda: f.copy(),
        }))
    out.append(Case("gray_from_rgb_f32 1920x1080", lambda: imgproc.gray_from_rgb_f32(f), {
        "cv2.cvtColor RGB2GRAY": lambda: cv2.cvtColor(f, cv2.COLOR_RGB2GRAY),
    }))
    return out
