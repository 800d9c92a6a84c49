"""Filters on a generated picture: blurs, edges, morphology, histogram
equalisation and connected components, saved side by side.

    python examples/filters.py [output directory]
"""

import pathlib
import sys
import tempfile

import numpy as np

from zorvane import imgproc, io

import drawing
import scenes

out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="zorvane-filters-"))
out_dir.mkdir(parents=True, exist_ok=True)

rgb = scenes.textured(240, 320, seed=1)  # uint8 (H, W, 3)
gray = imgproc.gray_from_rgb(rgb)  # uint8 (H, W, 1)

blurred = imgproc.gaussian_blur(rgb, (7, 7), (2.0, 2.0))
median = imgproc.median_blur(rgb, 5)
smooth = imgproc.bilateral_filter(gray, d=7, sigma_color=40.0, sigma_space=5.0)
gradient = imgproc.sobel(gray.astype(np.float32))  # float32 magnitude
edges = imgproc.canny(gray, 60.0, 140.0)  # 255 on edges
closed = imgproc.erode(imgproc.dilate(edges, "ellipse", (5, 5)), "ellipse", (5, 5))
n, labels = imgproc.connected_components(closed, connectivity=8)
equalised = imgproc.equalize_hist(gray)
local = imgproc.clahe(gray, clip_limit=3.0, grid_size=(8, 8))

print(f"gradient magnitude: max {gradient.max():.0f}, mean {gradient.mean():.1f}")
print(f"edge pixels: {int((edges > 0).sum())}; after closing: {n - 1} connected regions")
print(f"contrast (std of gray): {gray.std():.1f} -> equalised {equalised.std():.1f}, CLAHE {local.std():.1f}")

gradient_u8 = np.clip(gradient / gradient.max() * 255, 0, 255).astype(np.uint8)
regions = imgproc.apply_colormap((labels * 37 % 255).astype(np.uint8), "turbo") * (labels > 0)
tiles = [drawing.titled(drawing.rgb(img), name) for img, name in (
    (rgb, "input"), (blurred, "gaussian_blur"), (median, "median_blur"), (smooth, "bilateral_filter"),
    (gradient_u8, "sobel"), (edges, "canny"), (regions.astype(np.uint8), "connected_components"),
    (local, "clahe"))]
path = out_dir / "filters.png"
io.write_image_png_u8(str(path), drawing.grid(tiles, 4), "rgb")
print(f"wrote {path}")
