"""Decoders commit memory only for pixels a file holds.

Each file below is under 1 KB and claims an image of 32,768 x 32,768 pixels
(WebP: 16,384 x 16,384, the most its header can state); its payload is cut
short or broken. Every decoding function must refuse it with a Python
exception while the process's peak resident size stays small: output
buffers are zero pages that only the decoder's own writes commit, and an
uncompressed TIFF whose samples cannot be in the file is refused before
anything is allocated. Each call runs in a child process, so that its peak
size is its own and a regression cannot take the test run down.

Also: Image.load and Image.open give an owned image whose pixels are 64-byte
aligned, the decoder's buffer itself rather than a copy of it."""
import io as pyio
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest
from PIL import Image as PILImage

import zorvane.io as zio
from zorvane.image import Image

SIDE = 32768
WEBP_SIDE = 16384
PEAK_LIMIT_KIB = 100 * 1024
# The address sanitizer keeps shadow bytes for every block it hands out, so
# peak sizes mean nothing under it; the errors are still checked.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


# ---- crafted files -----------------------------------------------------------

def tiff(compression, payload):
    """Little-endian RGB8 TIFF of SIDE x SIDE in one strip holding `payload`."""
    entries = []
    extra = bytearray()
    n_entries = 9
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * n_entries + 4

    def entry(tag, typ, count, value):
        entries.append(struct.pack("<HHII", tag, typ, count, value))

    bps_at = extra_at + len(extra)
    extra += struct.pack("<HHH", 8, 8, 8)
    data_at = extra_at + len(extra)
    entry(256, 4, 1, SIDE)
    entry(257, 4, 1, SIDE)
    entry(258, 3, 3, bps_at)
    entry(259, 3, 1, compression)
    entry(262, 3, 1, 2)
    entry(273, 4, 1, data_at)
    entry(277, 3, 1, 3)
    entry(278, 4, 1, SIDE)
    entry(279, 4, 1, SIDE * SIDE * 3 if compression == 1 else len(payload))
    head = b"II*\x00" + struct.pack("<I", ifd_at) + struct.pack("<H", n_entries) + b"".join(entries)
    return head + struct.pack("<I", 0) + bytes(extra) + payload


def png(bit_depth):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    row = b"\x00" + b"\x00" * (SIDE * 3 * bit_depth // 8)
    ihdr = struct.pack(">IIBBBBB", SIDE, SIDE, bit_depth, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(row * 2, 9)) + chunk(b"IEND", b"")


def jpeg(progressive):
    """A real 16 x 16 stream whose frame header is set to SIDE x SIDE, cut
    short a few bytes into its scan data."""
    out = pyio.BytesIO()
    rgb = (np.arange(16 * 16 * 3) % 251).astype(np.uint8).reshape(16, 16, 3)
    PILImage.fromarray(rgb).save(out, "JPEG", quality=90, progressive=progressive)
    data = bytearray(out.getvalue())
    sof = data.find(b"\xff\xc2" if progressive else b"\xff\xc0")
    struct.pack_into(">HH", data, sof + 5, SIDE, SIDE)
    sos = data.find(b"\xff\xda")
    return bytes(data[:sos + 2 + struct.unpack_from(">H", data, sos + 2)[0] + 24])


def riff(chunk_kind, body):
    if len(body) % 2:
        body += b"\x00"
    chunk = chunk_kind + struct.pack("<I", len(body)) + body
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def webp_lossless():
    bits = (WEBP_SIDE - 1) | (WEBP_SIDE - 1) << 14
    return riff(b"VP8L", b"\x2f" + struct.pack("<I", bits) + bytes(range(7, 40)))


def webp_lossy():
    body = bytes(range(64)) * 3
    tag = 0 | 0 << 1 | 1 << 4 | len(body) << 5
    side = WEBP_SIDE - 1
    head = struct.pack("<I", tag)[:3] + b"\x9d\x01\x2a" + struct.pack("<HH", side, side)
    return riff(b"VP8 ", head + body)


FILES = {
    "tiff-raw": (".tif", lambda: tiff(1, bytes(100))),
    "tiff-deflate": (".tif", lambda: tiff(8, zlib.compress(bytes(100000), 9)[:400])),
    "png-8": (".png", lambda: png(8)),
    "png-16": (".png", lambda: png(16)),
    "jpeg-baseline": (".jpg", lambda: jpeg(False)),
    "jpeg-progressive": (".jpg", lambda: jpeg(True)),
    "webp-lossless": (".webp", webp_lossless),
    "webp-lossy": (".webp", webp_lossy),
}

# (file, call); `data` is the file's bytes and `path` its path.
CALLS = [
    *[(f, "Image.decode(data)") for f in FILES],
    *[(f, "Image.load(path)") for f in FILES],
    *[(f, "zio.read_image(path)") for f in FILES],
    ("tiff-raw", "Image.decode(data, 'L')"),
    ("webp-lossless", "Image.decode(data, 'L')"),
    ("webp-lossy", "Image.decode(data, 'L')"),
    ("jpeg-baseline", "Image.decode(data, 'L')"),
    ("jpeg-baseline", "Image.open(data)"),
    ("tiff-raw", "zio.read_image_tiff_u8(path, 'rgb')"),
    ("tiff-deflate", "zio.read_image_tiff_u8(path, 'rgb')"),
    ("png-8", "zio.read_image_png_u8(path, 'rgb')"),
    ("png-8", f"zio.decode_image_png_u8(data, ({SIDE}, {SIDE}), 'rgb')"),
    ("png-16", "zio.read_image_png_u16(path, 'rgb')"),
    ("png-16", f"zio.decode_image_png_u16(data, ({SIDE}, {SIDE}), 'rgb')"),
    ("jpeg-baseline", "zio.decode_image_jpegturbo(data, 'rgb')"),
    ("jpeg-progressive", "zio.decode_image_jpegturbo(data, 'mono')"),
    ("jpeg-baseline", "zio.read_image_jpegturbo(path)"),
    ("jpeg-progressive", "zio.ImageDecoder().decode(data)"),
    ("jpeg-baseline", "zio.ImageDecoder().decode_gray8(data)"),
    ("jpeg-baseline", "zio.decode_image_jpeg(data)"),
    ("jpeg-progressive", "zio.read_image_jpeg(path, 'rgb')"),
]

# The child reports its peak resident size as VmHWM, the high-water mark of
# its own address space. ru_maxrss would not do: Linux carries it over from
# the parent's address space through fork and exec.
CHILD = """
import zorvane.io as zio
from zorvane.image import Image

path = {path!r}
data = open(path, "rb").read()
try:
    {call}
except Exception as e:
    print("raised", type(e).__name__, str(e)[:200])
else:
    print("decoded")
with open("/proc/self/status") as status:
    print("peak", next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


@pytest.fixture(scope="module")
def crafted(tmp_path_factory):
    root = tmp_path_factory.mktemp("crafted")
    paths = {}
    for name, (ext, make) in FILES.items():
        data = make()
        assert len(data) < 1024, name
        paths[name] = root / (name + ext)
        paths[name].write_bytes(data)
    return paths


@pytest.mark.parametrize("name, call", CALLS)
def test_a_tiny_file_claiming_a_huge_image_raises_without_committing_it(crafted, name, call):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = textwrap.dedent(CHILD).format(path=str(crafted[name]), call=call)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("raised "), lines
    peak_kib = int(lines[-1].split()[1])
    if not UNDER_ASAN:
        assert peak_kib < PEAK_LIMIT_KIB, f"{call} on {name}: peak {peak_kib} KiB ({lines[0]})"


def test_an_uncompressed_tiff_larger_than_its_file_is_refused_by_the_probe(crafted):
    data = crafted["tiff-raw"].read_bytes()
    text = (f"format error: uncompressed image data of {SIDE}x{SIDE} pixels does not fit in a file of "
            f"{len(data)} bytes")
    with pytest.raises(ValueError) as e:
        Image.decode(data)
    assert str(e.value) == "decode: invalid TIFF: " + text
    with pytest.raises(Exception) as e:
        zio.read_image(str(crafted["tiff-raw"]))
    assert str(e.value) == text


def test_a_complete_uncompressed_tiff_still_decodes(tmp_path):
    rgb = (np.arange(7 * 5 * 3) % 256).astype(np.uint8).reshape(7, 5, 3)
    path = tmp_path / "a.tif"
    zio.write_image_tiff_u8(str(path), rgb, "rgb")
    assert np.array_equal(zio.read_image(str(path)), rgb)
    # One byte short of the samples: refused before decoding.
    short = path.read_bytes()
    cut = tmp_path / "b.tif"
    cut.write_bytes(short[:8 + rgb.nbytes - 1])
    with pytest.raises(Exception):
        zio.read_image(str(cut))


# ---- owned, aligned results --------------------------------------------------

def _sample_files(tmp_path):
    rgb = (np.arange(9 * 13 * 3) * 7 % 256).astype(np.uint8).reshape(9, 13, 3)
    files = {}
    for ext in ("png", "tif", "webp"):
        path = tmp_path / f"s.{ext}"
        Image(rgb).save(str(path))
        files[ext] = (path, rgb)
    wide = (np.arange(9 * 13) * 501 % 65536).astype(np.uint16).reshape(9, 13, 1)
    path = tmp_path / "w.png"
    Image(wide).save(str(path))
    files["png16"] = (path, wide)
    path = tmp_path / "s.jpg"
    Image(rgb).save(str(path), quality=100)
    files["jpg"] = (path, None)
    return files


def test_load_and_open_give_an_owned_aligned_image_without_a_copy(tmp_path):
    for kind, (path, expected) in _sample_files(tmp_path).items():
        mode = "L" if kind == "png16" else "RGB"
        for img in (Image.load(str(path)), Image.open(str(path)), Image.decode(path.read_bytes(), mode),
                    Image.open(path.read_bytes(), mode)):
            view = img.numpy()
            # An owned image's view is over its own buffer and keeps the image
            # alive; a borrowed one would hand back the decoder's array.
            assert view.base is img, kind
            assert view.ctypes.data % 64 == 0, kind
            if expected is not None and img.channels == expected.shape[2]:
                assert np.array_equal(view, expected), kind


def test_arrays_of_the_io_decoders_are_aligned_and_own_their_buffer(tmp_path):
    files = _sample_files(tmp_path)
    arrays = [zio.read_image(str(path)) for path, _ in files.values()]
    arrays.append(zio.decode_image_png_u8(files["png"][0].read_bytes(), (9, 13), "rgb"))
    arrays.append(zio.decode_image_jpegturbo(files["jpg"][0].read_bytes(), "rgb"))
    arrays.append(zio.ImageDecoder().decode(files["jpg"][0].read_bytes()))
    for arr in arrays:
        assert arr.ctypes.data % 64 == 0 and arr.flags.writeable and arr.flags.c_contiguous
    # The buffer lives as long as any view of the array does.
    view = arrays[0][2:5]
    del arrays
    assert view.sum() >= 0
