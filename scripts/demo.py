"""make demo: a short tour of what the library does on this machine."""

import sys
import time

import numpy as np

try:
    import zorvane
    from zorvane import imgproc
    from zorvane.image import Image
except ImportError as exc:  # the extension is built by `make build`
    sys.exit(f"zorvane is not built: {exc}")


def timed(label, call):
    out = call()  # the first call also starts the thread pool and touches fresh pages
    ms = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        call()
        ms = min(ms, (time.perf_counter() - start) * 1e3)
    shape = getattr(out, "shape", None) or (out.height, out.width, out.channels)
    kind = type(out).__name__
    print(f"  {label:<44} -> {kind} {tuple(shape)} {ms:7.2f} ms")
    return out


print(f"zorvane {zorvane.__version__}")
print("cpu:", zorvane.cpu.cpu_features())

rng = np.random.default_rng(0)
ys, xs = np.mgrid[0:1080, 0:1920]
frame = np.stack([xs * 255 // 1919, ys * 255 // 1079, (xs + ys) % 256], axis=-1).astype(np.uint8)
print(f"input frame: {frame.shape} {frame.dtype}")

print("resampling and geometry:")
timed("resize to 640x360, bilinear", lambda: imgproc.resize(frame, (360, 640), "bilinear"))
timed("resize to 640x360, lanczos (antialiased)", lambda: imgproc.resize(frame, (360, 640), "lanczos"))
timed("pyrdown", lambda: imgproc.pyrdown(frame))
levels = imgproc.build_pyramid(frame, 4)
print(f"  build_pyramid(max_level=4): {[lvl.shape[:2] for lvl in levels]}")
angle = np.deg2rad(15)
m = (np.cos(angle), -np.sin(angle), 200.0, np.sin(angle), np.cos(angle), -100.0)  # row-major 2x3
timed("warp_affine, 15 degrees", lambda: imgproc.warp_affine(frame, m, (1080, 1920), "bilinear"))
timed("crop 640x480 at (100, 50)", lambda: imgproc.crop(frame, 100, 50, 640, 480))
timed("horizontal_flip", lambda: imgproc.horizontal_flip(frame))

print("colour:")
gray = timed("gray_from_rgb", lambda: imgproc.gray_from_rgb(frame))
timed("apply_colormap 'jet' on gray", lambda: imgproc.apply_colormap(gray, "jet"))
as_float = frame.astype(np.float32) / 255
timed("lab_from_rgb (float)", lambda: imgproc.lab_from_rgb(as_float))
timed("hsv_from_rgb (float, 0..255)", lambda: imgproc.hsv_from_rgb(as_float * 255))
nv12 = imgproc.nv12_from_rgb(frame)
print(f"  nv12_from_rgb -> {nv12.shape} {nv12.dtype} bytes")
timed("rgb_from_nv12", lambda: imgproc.rgb_from_nv12(nv12, 1920, 1080))

print("Image objects:")
img = Image(frame)
print(f"  {img!r}")
small = imgproc.resize(img, (270, 480), "bicubic")
print(f"  resize(Image) -> {small!r}")

print("image files (written under build/demo/):")
import pathlib  # noqa: E402

from zorvane import io as zio  # noqa: E402

out_dir = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo"
out_dir.mkdir(parents=True, exist_ok=True)
scene = frame.copy()
yy, xx = np.mgrid[0:1080, 0:1920]
for cx, cy, r, colour in ((480, 540, 300, (250, 200, 40)), (1300, 400, 220, (40, 160, 250)),
                          (1500, 820, 160, (230, 60, 90))):
    scene[(xx - cx) ** 2 + (yy - cy) ** 2 < r * r] = colour
written = {
    "scene.png": (zio.write_image_png_u8, scene, "rgb"),
    "scene_small_lanczos.png": (zio.write_image_png_u8, imgproc.resize(scene, (270, 480), "lanczos"), "rgb"),
    "scene_gray.png": (zio.write_image_png_u8, imgproc.gray_from_rgb(scene), "mono"),
    "scene_jet.jpg": (zio.write_image_jpeg, imgproc.apply_colormap(imgproc.gray_from_rgb(scene), "jet"), "rgb"),
    "scene_rotated.jpg": (zio.write_image_jpeg, imgproc.warp_affine(scene, m, (1080, 1920), "bilinear"), "rgb"),
}
for name, (write, pixels, mode) in written.items():
    path = out_dir / name
    if write is zio.write_image_jpeg:
        write(str(path), pixels, mode, 90)
    else:
        write(str(path), pixels, mode)
    back = zio.read_image_png_u8(str(path), mode) if name.endswith(".png") else zio.read_image_jpeg(str(path), mode)
    print(f"  {path}  {back.shape[1]}x{back.shape[0]}  {path.stat().st_size // 1024} KiB")
