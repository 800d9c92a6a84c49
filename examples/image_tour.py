"""A tour of zorvane.image.Image: open a picture, convert, resize, rotate, blur
and save the results, printing what was written.

    python examples/image_tour.py [picture | -] [output directory]

Without a picture (or with "-"), a generated test card is written first and
opened back.
"""

import pathlib
import sys
import tempfile

import numpy as np

from zorvane.image import ColorSpace, Image


def test_card(width=800, height=600):
    ys, xs = np.mgrid[0:height, 0:width]
    card = np.stack([xs * 255 // (width - 1), ys * 255 // (height - 1), (xs // 40 + ys // 40) % 2 * 255], axis=-1)
    return Image(card.astype(np.uint8))


def main():
    out_dir = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="zorvane-tour-"))
    out_dir.mkdir(parents=True, exist_ok=True)
    if len(sys.argv) > 1 and sys.argv[1] != "-":
        source = pathlib.Path(sys.argv[1])
    else:
        source = out_dir / "card.png"
        test_card().save(str(source))
        print(f"wrote {source} (generated test card)")

    img = Image.open(str(source))
    print(f"opened {source}: {img!r}, format {img.format}, colour space {img.color_space!r}")

    def save(result, name, **settings):
        path = out_dir / name
        result.save(str(path), **settings)
        print(f"wrote {path}: {result!r}")

    rgb = img.convert("RGB") if img.mode != "RGB" else img
    save(rgb.convert("L"), "gray.png")
    small = rgb.resize(rgb.width // 2, rgb.height // 2, "lanczos")
    save(small, "half.jpg", quality=90)
    save(rgb.rotate(90), "quarter_turn.png")
    save(rgb.rotate(30), "tilted.png")
    save(rgb.gaussian_blur(9, 3.0), "blurred.png")
    save(rgb.adjust_saturation(1.6).adjust_contrast(1.2), "vivid.jpg")
    save(rgb.flip_horizontal().crop((0, 0, rgb.width // 2, rgb.height // 2)), "mirrored_corner.png")
    save(rgb.convert("L").colormap("viridis"), "viridis.png")
    lab = rgb.to_float().cvt_color(ColorSpace.Lab)
    print(f"L*a*b* of the centre pixel: {lab.numpy()[lab.height // 2, lab.width // 2]}")
    tensor = rgb.resize_normalize_to_tensor(224, 224, (0.485, 0.456, 0.406), (0.229, 0.224, 0.225))
    print(f"network input tensor: shape {tensor.shape}, dtype {tensor.dtype}")


if __name__ == "__main__":
    main()
