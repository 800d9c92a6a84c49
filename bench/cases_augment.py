"""Augmentation cases: ColorJitter's fused kernel against PIL ImageEnhance
(brightness, contrast, saturation) and an OpenCV HSV hue shift on the same
1920x1080 RGB input."""

import cv2
import numpy as np
from PIL import Image as PILImage
from PIL import ImageEnhance

from harness import Case
from zorvane.augmentations import ColorJitter
from zorvane.image import Image


def _hue_shift(rgb, turns):
    hsv = cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV)
    hsv[..., 0] = ((hsv[..., 0].astype(np.int16) + int(round(turns * 180))) % 180).astype(np.uint8)
    return cv2.cvtColor(hsv, cv2.COLOR_HSV2RGB)


def cases():
    rng = np.random.default_rng(0)
    hd = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    img = Image(hd)
    pil = PILImage.fromarray(hd)
    b, c, s, h = 0.1, 1.2, 0.8, 0.05
    jitter = ColorJitter()

    def params(order, **kw):
        p = {"brightness": 0.0, "contrast": 1.0, "saturation": 1.0, "hue": 0.0, "order": bytes(order)}
        p.update(kw)
        return p

    full = params([0, 1, 2, 3], brightness=b, contrast=c, saturation=s, hue=h)
    bcs = params([0, 1, 2], brightness=b, contrast=c, saturation=s)
    bc = params([0, 1], brightness=b, contrast=c)
    sat = params([2], saturation=s)
    hue = params([3], hue=h)

    def pil_bcs(im):
        im = ImageEnhance.Brightness(im).enhance(1.0 + b)
        im = ImageEnhance.Contrast(im).enhance(c)
        return ImageEnhance.Color(im).enhance(s)

    return [
        Case("ColorJitter 1920x1080x3 brightness+contrast+saturation+hue", lambda: jitter(img, full), {
            "PIL ImageEnhance x3 + cv2 HSV hue": lambda: _hue_shift(np.asarray(pil_bcs(pil)), h),
        }),
        Case("ColorJitter 1920x1080x3 brightness+contrast+saturation", lambda: jitter(img, bcs), {
            "PIL ImageEnhance x3": lambda: pil_bcs(pil),
        }),
        Case("ColorJitter 1920x1080x3 brightness+contrast (one table)", lambda: jitter(img, bc), {
            "PIL Brightness+Contrast": lambda: ImageEnhance.Contrast(ImageEnhance.Brightness(pil).enhance(1.0 + b))
            .enhance(c),
            "cv2.convertScaleAbs": lambda: cv2.convertScaleAbs(hd, alpha=c, beta=255 * b),
        }),
        Case("ColorJitter 1920x1080x3 saturation", lambda: jitter(img, sat), {
            "PIL ImageEnhance.Color": lambda: ImageEnhance.Color(pil).enhance(s),
        }),
        Case("ColorJitter 1920x1080x3 hue", lambda: jitter(img, hue), {
            "cv2 HSV hue shift": lambda: _hue_shift(hd, h),
        }),
    ]
