"""make demo: a short tour of what the library does on this machine."""

import sys

import numpy as np

try:
    import zorvane
except ImportError as exc:  # the extension is built by `make build`
    sys.exit(f"zorvane is not built: {exc}")

print(f"zorvane {zorvane.__version__}")
print("cpu:", zorvane.cpu.cpu_features())
img = np.random.default_rng(0).integers(0, 256, (480, 640, 3), dtype=np.uint8)
print(f"input image: {img.shape} {img.dtype}")
imgproc = zorvane.imgproc
for name, call in [
    ("resize bilinear to 240x320", lambda: imgproc.resize(img, (240, 320), "bilinear")),
    ("gray_from_rgb", lambda: imgproc.gray_from_rgb(img)),
    ("pyrdown", lambda: imgproc.pyrdown(img)),
]:
    if hasattr(imgproc, name.split()[0]):
        out = call()
        print(f"{name}: {out.shape} {out.dtype}")
