"""CIE colour conversions on float images against cv2.cvtColor.

RGB -> L*a*b* at 1920x1080 is the headline case; the other conversions and the
per-call overhead on a 4x4 image show where the vector paths stand. cv2 takes
float RGB on 0..1 and applies the same sRGB curve for its Lab/Luv codes.
"""

import cv2
import numpy as np

from harness import Case
from zorvane import imgproc


def _rgb01(h, w):
    return np.random.default_rng(3).uniform(0, 1, (h, w, 3)).astype(np.float32)


def cases():
    rgb = _rgb01(1080, 1920)
    lab = imgproc.lab_from_rgb(rgb)
    luv = imgproc.luv_from_rgb(rgb)
    xyz = imgproc.xyz_from_rgb(rgb)
    tiny = _rgb01(4, 4)
    out = []
    for name, ours, code, src in (
        ("lab_from_rgb f32 1920x1080", imgproc.lab_from_rgb, "RGB2Lab", rgb),
        ("rgb_from_lab f32 1920x1080", imgproc.rgb_from_lab, "Lab2RGB", lab),
        ("luv_from_rgb f32 1920x1080", imgproc.luv_from_rgb, "RGB2Luv", rgb),
        ("rgb_from_luv f32 1920x1080", imgproc.rgb_from_luv, "Luv2RGB", luv),
        ("xyz_from_rgb f32 1920x1080", imgproc.xyz_from_rgb, "RGB2XYZ", rgb),
        ("rgb_from_xyz f32 1920x1080", imgproc.rgb_from_xyz, "XYZ2RGB", xyz),
        ("lab_from_rgb f32 4x4 (call overhead)", imgproc.lab_from_rgb, "RGB2Lab", tiny),
    ):
        out.append(Case(name, lambda f=ours, a=src: f(a), {
            f"cv2.cvtColor {code}": lambda c=getattr(cv2, f"COLOR_{code}"), a=src: cv2.cvtColor(a, c),
        }))
    # No cv2 code applies the bare sRGB curve; NumPy's float32 formula is the peer.
    def np_expand(a):
        return np.where(a <= np.float32(0.04045), a / np.float32(12.92),
                        ((a + np.float32(0.055)) / np.float32(1.055)) ** np.float32(2.4))
    out.append(Case("linear_rgb_from_rgb f32 1920x1080", lambda: imgproc.linear_rgb_from_rgb(rgb), {
        "numpy float32 formula": lambda: np_expand(rgb),
    }))
    return out
