"""Warps, crop, flips and normalisation against OpenCV and NumPy."""
import cv2
import numpy as np

import zorvane.imgproc as ip
from harness import Case


def _frame(h, w, seed=0):
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (h // 8 + 2, w // 8 + 2, 3), dtype=np.uint8)
    return cv2.resize(coarse, (w, h), interpolation=cv2.INTER_CUBIC)


def cases():
    hd = _frame(1080, 1920)
    size = (1080, 1920)
    rot = cv2.getRotationMatrix2D((960, 540), 15, 0.9).astype(np.float32)
    hom = np.float32([[1.1, 0.05, -30], [0.02, 0.95, 20], [1e-4, 5e-5, 1]])
    m6, m9 = rot.ravel().tolist(), hom.ravel().tolist()
    mean, std = (123.675, 116.28, 103.53), (58.395, 57.12, 57.375)
    mean32, std32 = np.float32(mean), np.float32(std)
    return [
        Case("warp_affine u8 1920x1080x3 (15 deg, x0.9)",
             lambda: ip.warp_affine(hd, m6, size, "bilinear"),
             {"cv2.warpAffine": lambda: cv2.warpAffine(hd, rot, (1920, 1080), flags=cv2.INTER_LINEAR)}),
        Case("warp_perspective u8 1920x1080x3",
             lambda: ip.warp_perspective(hd, m9, size, "bilinear"),
             {"cv2.warpPerspective": lambda: cv2.warpPerspective(hd, hom, (1920, 1080), flags=cv2.INTER_LINEAR)}),
        Case("crop u8 1920x1080x3 -> 1280x720",
             lambda: ip.crop(hd, 320, 180, 1280, 720),
             {"numpy slice copy": lambda: hd[180:900, 320:1600].copy()}),
        Case("crop u8 1920x1080x3 -> 640x360",
             lambda: ip.crop(hd, 100, 100, 640, 360),
             {"numpy slice copy": lambda: hd[100:460, 100:740].copy()}),
        Case("horizontal_flip u8 1920x1080x3",
             lambda: ip.horizontal_flip(hd),
             {"numpy a[:, ::-1].copy()": lambda: hd[:, ::-1].copy(), "cv2.flip(a, 1)": lambda: cv2.flip(hd, 1)}),
        Case("vertical_flip u8 1920x1080x3",
             lambda: ip.vertical_flip(hd),
             {"numpy a[::-1].copy()": lambda: hd[::-1].copy(), "cv2.flip(a, 0)": lambda: cv2.flip(hd, 0)}),
        Case("normalize_mean_std u8 1920x1080x3",
             lambda: ip.normalize_mean_std(hd, mean, std),
             {"numpy float32 formula": lambda: (hd.astype(np.float32) - mean32) / std32}),
    ]
