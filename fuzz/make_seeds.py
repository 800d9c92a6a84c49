"""Writes the seed corpora of the fuzz targets: small valid files of every
layout the decoders meet, made with PIL and pypng (as the tests make them).

usage: make_seeds.py OUT_DIR   (creates OUT_DIR/<target>/...)
"""

import io
import pathlib
import sys

import numpy as np
import png
from PIL import Image

rng = np.random.default_rng(7)


def arr(h, w, c, top=255, dtype=np.uint8):
    return rng.integers(0, top + 1, (h, w, c)).astype(dtype)


def pil_bytes(image, fmt, **kw):
    buf = io.BytesIO()
    image.save(buf, fmt, **kw)
    return buf.getvalue()


def pypng_bytes(a, bitdepth, **kw):
    h, w, c = a.shape
    buf = io.BytesIO()
    png.Writer(w, h, bitdepth=bitdepth, **kw).write(buf, a.reshape(h, w * c).tolist())
    return buf.getvalue()


def png_seeds():
    yield "gray8", pil_bytes(Image.fromarray(arr(9, 7, 1)[..., 0]), "PNG")
    yield "rgb8", pil_bytes(Image.fromarray(arr(6, 11, 3)), "PNG")
    yield "rgba8", pil_bytes(Image.fromarray(arr(5, 5, 4), "RGBA"), "PNG")
    yield "gray16", pypng_bytes(arr(4, 6, 1, 65535, np.uint16), 16, greyscale=True)
    yield "rgb16_interlaced", pypng_bytes(arr(9, 10, 3, 65535, np.uint16), 16, greyscale=False, interlace=True)
    yield "rgba8_interlaced", pypng_bytes(arr(12, 9, 4), 8, greyscale=False, alpha=True, interlace=True)
    yield "gray_alpha", pypng_bytes(arr(3, 4, 2), 8, greyscale=True, alpha=True)
    yield "gray1", pypng_bytes(arr(5, 13, 1, 1), 1, greyscale=True)
    pal = Image.fromarray(arr(8, 8, 1, 99)[..., 0], "P")
    pal.putpalette(list(range(256)) * 3)
    yield "palette", pil_bytes(pal, "PNG", transparency=3)


def jpeg_seeds():
    rgb = Image.fromarray(arr(17, 23, 3))
    for sub in (0, 1, 2):
        yield f"rgb_sub{sub}", pil_bytes(rgb, "JPEG", quality=80, subsampling=sub)
    yield "gray", pil_bytes(Image.fromarray(arr(16, 9, 1)[..., 0]), "JPEG")
    yield "progressive", pil_bytes(rgb, "JPEG", progressive=True)
    yield "cmyk", pil_bytes(Image.fromarray(arr(8, 8, 4), "CMYK"), "JPEG")
    yield "optimized", pil_bytes(rgb, "JPEG", optimize=True)
    full = pil_bytes(rgb, "JPEG", quality=95)
    yield "truncated", full[: len(full) // 2]


def tiff_seeds():
    import tifffile

    def tif(data, **kw):
        buf = io.BytesIO()
        tifffile.imwrite(buf, data, **kw)
        return buf.getvalue()

    yield "gray8", tif(arr(5, 7, 1)[..., 0], photometric="minisblack")
    yield "rgb8_strips", tif(arr(9, 4, 3), photometric="rgb", rowsperstrip=2)
    yield "gray16_zlib", tif(arr(6, 6, 1, 65535, np.uint16)[..., 0], photometric="minisblack", compression="zlib")
    yield "rgb_f32", tif(rng.normal(size=(4, 5, 3)).astype(np.float32), photometric="rgb")
    yield "rgba8", tif(arr(3, 3, 4), photometric="rgb", extrasamples=["unassalpha"])
    yield "planar", tif(arr(3, 4, 3).transpose(2, 0, 1).copy(), photometric="rgb", planarconfig="separate")
    yield "tiled", tif(arr(16, 16, 3), photometric="rgb", tile=(16, 16))
    yield "palette", tif(arr(4, 4, 1)[..., 0], photometric="palette", colormap=np.zeros((3, 256), np.uint16))
    yield "u32", tif(np.arange(6, dtype=np.uint32).reshape(2, 3), photometric="minisblack")
    yield "bigendian", tif(arr(4, 4, 1, 65535, np.uint16)[..., 0], photometric="minisblack", byteorder=">")


def webp_seeds():
    yield "rgb_lossless", pil_bytes(Image.fromarray(arr(9, 7, 3)), "WEBP", lossless=True)
    yield "rgb_lossy", pil_bytes(Image.fromarray(arr(9, 7, 3)), "WEBP", quality=50)
    yield "rgba_lossless", pil_bytes(Image.fromarray(arr(6, 5, 4), "RGBA"), "WEBP", lossless=True)
    yield "rgba_lossy", pil_bytes(Image.fromarray(arr(6, 5, 4), "RGBA"), "WEBP", quality=60)


def rvl_seeds():
    def rvl(w, h, nibbles):
        return b"RVL1" + w.to_bytes(4, "little") + h.to_bytes(4, "little") + bytes(nibbles)

    yield "zeros", rvl(2, 2, [0x40])
    yield "mixed", rvl(7, 1, [0x12, 0xE1, 0x02, 0x28, 0xEF, 0xFF, 0x3B, 0xFF, 0xFF, 0x30])
    yield "long_vle", rvl(4, 1, [0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x30])


def main():
    out = pathlib.Path(sys.argv[1])
    sets = {"png": list(png_seeds()), "jpeg": list(jpeg_seeds()), "tiff": list(tiff_seeds()),
            "webp": list(webp_seeds()), "rvl": list(rvl_seeds())}
    sets["jpegturbo"] = sets["jpeg"]
    for target, seeds in sets.items():
        d = out / target
        d.mkdir(parents=True, exist_ok=True)
        for name, data in seeds:
            (d / name).write_bytes(data)


if __name__ == "__main__":
    main()
