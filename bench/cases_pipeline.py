"""Preprocessing cases: zorvane.pipeline and the camera Preprocessor against
OpenCV's resize / copyMakeBorder / blobFromImage chain on the same frame."""

import cv2
import numpy as np

import zorvane
from harness import Case
from zorvane import pipeline


def cases():
    rng = np.random.default_rng(0)
    hd = rng.integers(0, 256, (1080, 1920, 3), dtype=np.uint8)
    hd_rgba = rng.integers(0, 256, (1080, 1920, 4), dtype=np.uint8)
    flat, flat_rgba = hd.reshape(-1), hd_rgba.reshape(-1)
    mean = np.array(zorvane.IMAGENET_MEAN, np.float32)
    std = np.array(zorvane.IMAGENET_STD, np.float32)
    mean255 = tuple(float(m) * 255.0 for m in mean)
    inv_std = (1.0 / std).reshape(1, 3, 1, 1).astype(np.float32)

    def blob(img, size):
        b = cv2.dnn.blobFromImage(img, 1.0 / 255.0, size, mean255, swapRB=False)
        b *= inv_std
        return b

    def letterbox(img):
        small = cv2.resize(img, (640, 360), interpolation=cv2.INTER_LINEAR)
        padded = cv2.copyMakeBorder(small, 140, 140, 0, 0, cv2.BORDER_CONSTANT, value=(114, 114, 114))
        return blob(padded, (640, 640))

    def letterbox_rgba(img):
        return letterbox(cv2.cvtColor(img, cv2.COLOR_RGBA2RGB))

    kw = dict(mean=zorvane.IMAGENET_MEAN, std=zorvane.IMAGENET_STD)
    camera = zorvane.Preprocessor(**kw)
    camera16 = zorvane.Preprocessor(f16=True, **kw)
    camera_rgba = zorvane.Preprocessor(format="rgba", **kw)
    reused = pipeline.Preprocessor((1080, 1920), (640, 640), zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)
    m, s = zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD

    return [
        Case("pipeline resize_normalize_to_tensor 1920x1080 -> 3x640x640",
             lambda: pipeline.resize_normalize_to_tensor(hd, (640, 640), m, s), {
                 "cv2.dnn.blobFromImage (+ /std)": lambda: blob(hd, (640, 640)),
             }),
        Case("pipeline resize_normalize_to_tensor 1920x1080 -> 3x540x960 (2x box)",
             lambda: pipeline.resize_normalize_to_tensor(hd, (540, 960), m, s), {
                 "cv2.dnn.blobFromImage (+ /std)": lambda: blob(hd, (960, 540)),
             }),
        Case("pipeline.Preprocessor 1920x1080 -> 3x640x640 (reused output)", lambda: reused(hd), {
            "cv2.dnn.blobFromImage (+ /std)": lambda: blob(hd, (640, 640)),
        }),
        Case("Preprocessor letterbox rgb 1920x1080 -> 1x3x640x640 f32",
             lambda: camera.run(flat, 1920, 1080, 640, 640), {
                 "cv2 resize+copyMakeBorder+blobFromImage": lambda: letterbox(hd),
             }),
        Case("Preprocessor letterbox rgb 1920x1080 -> 1x3x640x640 f16",
             lambda: camera16.run(flat, 1920, 1080, 640, 640), {
                 "cv2 chain + astype(float16)": lambda: letterbox(hd).astype(np.float16),
             }),
        Case("Preprocessor letterbox rgba 1920x1080 -> 1x3x640x640 f32",
             lambda: camera_rgba.run(flat_rgba, 1920, 1080, 640, 640), {
                 "cv2 cvtColor+resize+copyMakeBorder+blobFromImage": lambda: letterbox_rgba(hd_rgba),
             }),
    ]
