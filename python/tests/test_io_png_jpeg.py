"""zorvane.io PNG, own-JPEG and TurboJPEG functions against PIL, OpenCV and pypng."""

import io as pyio
import struct
import zlib

import cv2
import numpy as np
import png as pypng
import pytest
from PIL import Image, JpegImagePlugin

from zorvane import io

RNG = np.random.default_rng(1234)

PNG_MODES_8 = ('The following are the supported values of mode:\n  1) "rgb"  -> 8-bit RGB\n'
               '  2) "rgba" -> 8-bit RGBA\n  3) "mono" -> 8-bit Monochrome')
PNG_MODES_16 = ('The following are the supported values of mode:\n  1) "rgb"  -> 16-bit RGB\n'
                '  2) "rgba" -> 16-bit RGBA\n  3) "mono" -> 16-bit Monochrome')
JPEG_MODES = ('\\\n        The following are the supported values of mode:\n        1) "rgb" -> 8-bit RGB\n'
              '        2) "mono" -> 8-bit Monochrome\n        ')
TURBO_MODES = 'The following are the supported values of mode:\n  1) "rgb"  -> 8-bit RGB\n  2) "mono" -> 8-bit Monochrome'
TURBO_FAIL = "Something went wrong with the JPEG compressor"
CONTIG = ("numpy array must be a C-contiguous array (got a strided/broadcast view; "
          "pass np.ascontiguousarray(...))")


def test_mode_texts_have_the_documented_lengths():
    assert len(PNG_MODES_8.split("\n", 1)[1]) == 82
    assert len(PNG_MODES_16.split("\n", 1)[1]) == 85
    assert len(JPEG_MODES) == 134


def photo(h, w, c=3, dtype=np.uint8):
    """Smooth gradients plus noise: compresses like a photograph."""
    ys, xs = np.mgrid[0:h, 0:w]
    top = 255 if dtype == np.uint8 else 65535
    base = np.stack([(xs * 7 + ys * 3 + 40 * k) % (top + 1) for k in range(c)], axis=-1)
    noise = RNG.integers(0, max(2, top // 16), base.shape)
    return ((base + noise) % (top + 1)).astype(dtype)


# ---- PNG fixtures ------------------------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_bytes(width, height, depth, color, idat=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0)
    chunks = png_chunk(b"IHDR", ihdr)
    if idat:
        chunks += png_chunk(b"IDAT", idat)
    return b"\x89PNG\r\n\x1a\n" + chunks + png_chunk(b"IEND", b"")


def pypng_bytes(arr, bitdepth, interlace=False, alpha=False, greyscale=False, palette=None):
    h, w, c = arr.shape
    buf = pyio.BytesIO()
    writer = pypng.Writer(w, h, bitdepth=bitdepth, interlace=interlace, alpha=alpha, greyscale=greyscale,
                          palette=palette)
    writer.write(buf, arr.reshape(h, w * c).tolist())
    return buf.getvalue()


def chunks_of(data):
    pos, out = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        out.append((data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


def model_filters(raw, bpp):
    """The writer's heuristic: Up, Sub, Average, Paeth; smallest sum of |signed byte|,
    later ties win, a zero sum is taken at once."""
    h, n = raw.shape
    r = raw.astype(np.int32)
    chosen = []
    for y in range(h):
        cur = r[y]
        prev = r[y - 1] if y else np.zeros(n, np.int32)
        left = np.concatenate([np.zeros(bpp, np.int32), cur[:-bpp]])[:n]
        upleft = np.concatenate([np.zeros(bpp, np.int32), prev[:-bpp]])[:n]
        p = left + prev - upleft
        pa, pb, pc = np.abs(p - left), np.abs(p - prev), np.abs(p - upleft)
        pred = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, prev, upleft))
        cands = [(2, cur - prev), (1, cur - left), (3, cur - (left + prev) // 2), (4, cur - pred)]
        best, best_sum = None, None
        for ftype, vals in cands:
            s = int(np.abs((vals & 0xFF).astype(np.uint8).view(np.int8).astype(np.int32)).sum())
            if best is None or s <= best_sum:
                best, best_sum = ftype, s
                if s == 0:
                    break
        chosen.append(best)
    return chosen


# ---- PNG decoding ---------------------------------------------------------------

@pytest.mark.parametrize("mode,channels", [("L", 1), ("RGB", 3), ("RGBA", 4)])
def test_png_u8_decode_equals_pil_and_cv2(tmp_path, mode, channels):
    arr = photo(45, 67, channels)
    path = tmp_path / "a.png"
    Image.fromarray(arr[..., 0] if channels == 1 else arr, mode).save(path)
    ours = io.read_image_png_u8(str(path), {1: "mono", 3: "rgb", 4: "rgba"}[channels])
    assert ours.shape == (45, 67, channels) and ours.dtype == np.uint8
    assert np.array_equal(ours.reshape(45, 67, -1), np.asarray(Image.open(path)).reshape(45, 67, -1))
    cv = cv2.imread(str(path), cv2.IMREAD_UNCHANGED).reshape(45, 67, -1)
    if channels >= 3:
        cv = cv[..., [2, 1, 0, 3][:channels]]
    assert np.array_equal(ours, cv)
    assert np.array_equal(io.decode_image_png_u8(path.read_bytes(), (45, 67), io_mode(channels)), ours)


def io_mode(channels):
    return {1: "mono", 3: "rgb", 4: "rgba"}[channels]


@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("interlace", [False, True])
def test_png_u16_and_interlaced_decode_equal_cv2(tmp_path, channels, interlace):
    arr = photo(23, 31, channels, np.uint16)
    data = pypng_bytes(arr, 16, interlace=interlace, alpha=channels == 4, greyscale=channels == 1)
    path = tmp_path / "a.png"
    path.write_bytes(data)
    ours = io.read_image_png_u16(str(path), io_mode(channels))
    assert ours.dtype == np.uint16 and ours.shape == (23, 31, channels)
    assert np.array_equal(ours, arr)
    cv = cv2.imread(str(path), cv2.IMREAD_UNCHANGED).reshape(23, 31, -1)
    if channels >= 3:
        cv = cv[..., [2, 1, 0, 3][:channels]]
    assert np.array_equal(ours, cv)
    # 8-bit interlaced too, against its non-interlaced twin
    arr8 = photo(23, 31, channels)
    twin = [pypng_bytes(arr8, 8, interlace=i, alpha=channels == 4, greyscale=channels == 1) for i in (False, True)]
    a, b = (io.decode_image_png_u8(t, (23, 31), io_mode(channels)) for t in twin)
    assert np.array_equal(a, b) and np.array_equal(a, arr8)


def test_png_palette_gives_indices(tmp_path):
    idx = RNG.integers(0, 200, (19, 21), dtype=np.uint8)
    img = Image.fromarray(idx, "P")
    img.putpalette([i * 30 % 256 for i in range(200 * 3)])
    path = tmp_path / "p.png"
    img.save(path, transparency=2)
    ours = io.read_image_png_u8(str(path), "mono")
    assert np.array_equal(ours[..., 0], np.asarray(Image.open(path)))
    assert np.array_equal(ours[..., 0], idx)


def test_png_sixteen_bit_byte_order():
    data = pypng_bytes(np.array([[[0x1234]]], np.uint16), 16, greyscale=True)
    assert io.decode_image_png_u16(data, (1, 1), "mono")[0, 0, 0] == 0x1234


def test_png_decode_errors_and_their_order(tmp_path):
    rgb = pypng_bytes(photo(4, 6), 8)
    path = tmp_path / "rgb.png"
    path.write_bytes(rgb)
    with pytest.raises(Exception, match=r"^Image format mismatch: PNG is Rgb Eight, expected 4 channel\(s\) at Eight$"):
        io.read_image_png_u8(str(path), "rgba")
    with pytest.raises(Exception, match=r"^Image format mismatch: PNG is Rgb Eight, expected 3 channel\(s\) at Sixteen$"):
        io.read_image_png_u16(str(path), "rgb")
    with pytest.raises(ValueError) as e:
        io.read_image_png_u8(str(path), "RGB")
    assert str(e.value) == PNG_MODES_8
    with pytest.raises(ValueError) as e:
        io.decode_image_png_u16(rgb, (4, 6), "bgr")
    assert str(e.value) == PNG_MODES_16
    # The file is read and probed before the mode is looked at.
    with pytest.raises(OSError, match=r"^No such file or directory \(os error 2\)$"):
        io.read_image_png_u8(str(tmp_path / "missing.png"), "RGB")
    (tmp_path / "junk.png").write_bytes(b"not a png at all")
    with pytest.raises(Exception, match="^Failed to decode the png image. ") as e:
        io.read_image_png_u8(str(tmp_path / "junk.png"), "RGB")
    assert type(e.value) is Exception
    with pytest.raises(Exception) as e:
        io.decode_image_png_u8(rgb, (6, 4), "rgb")
    assert str(e.value) == "The Image Resolution didn't matched. Expected H: 4, W: 6, but found H: 6, W: 4"

    gray_alpha = pypng_bytes(photo(3, 3, 2), 8, alpha=True, greyscale=True)
    with pytest.raises(Exception, match=r"^Image format mismatch: PNG is GrayscaleAlpha Eight, expected 1 channel"):
        io.decode_image_png_u8(gray_alpha, (3, 3), "mono")
    one_bit = pypng_bytes(np.ones((3, 8, 1), np.uint8), 1, greyscale=True)
    (tmp_path / "bit.png").write_bytes(one_bit)
    with pytest.raises(Exception) as e:
        io.read_image_png_u8(str(tmp_path / "bit.png"), "mono")
    assert str(e.value) == "Failed to decode the png image. Unsupported bit depth: One"
    with pytest.raises(Exception, match=r"^Image format mismatch: PNG is Grayscale One, expected 1 channel\(s\) at Eight$"):
        io.decode_image_png_u8(one_bit, (3, 8), "mono")


def test_png_pixel_limit_and_lazy_allocation(tmp_path):
    path = tmp_path / "big.png"
    path.write_bytes(png_bytes(32769, 32768, 8, 0, zlib.compress(b"")))
    with pytest.raises(Exception) as e:
        io.read_image_png_u8(str(path), "mono")
    assert str(e.value) == "Image of 32769x32768 exceeds the maximum of 1073741824 pixels"
    # Exactly 2^30 pixels passes the limit; the (lazily committed) 3 GiB output is
    # discarded when the missing image data fails.
    path.write_bytes(png_bytes(32768, 32768, 8, 2, zlib.compress(b"")))
    with pytest.raises(Exception, match="^Failed to decode the png image. "):
        io.read_image_png_u8(str(path), "rgb")


# ---- PNG writing ----------------------------------------------------------------

@pytest.mark.parametrize("dtype,channels", [(np.uint8, 1), (np.uint8, 3), (np.uint8, 4),
                                            (np.uint16, 1), (np.uint16, 3), (np.uint16, 4)])
def test_png_written_stream_round_trip_chunks_and_filters(tmp_path, dtype, channels):
    arr = photo(37, 29, channels, dtype)
    arr[5:9] = arr[4]  # repeated rows: Up gives a zero sum at once
    arr[12, :] = 0
    path = str(tmp_path / "w.png")
    write = io.write_image_png_u8 if dtype == np.uint8 else io.write_image_png_u16
    read = io.read_image_png_u8 if dtype == np.uint8 else io.read_image_png_u16
    write(path, arr, io_mode(channels))
    assert np.array_equal(read(path, io_mode(channels)), arr)
    cv = cv2.imread(path, cv2.IMREAD_UNCHANGED).reshape(arr.shape)
    assert np.array_equal(cv[..., [2, 1, 0, 3][:channels]] if channels > 1 else cv, arr)
    data = open(path, "rb").read()
    kinds = [k for k, _ in chunks_of(data)]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND" and set(kinds[1:-1]) == {b"IDAT"}
    ihdr = chunks_of(data)[0][1]
    assert ihdr[8:] == bytes([8 * arr.itemsize, {1: 0, 3: 2, 4: 6}[channels], 0, 0, 0])
    raw = zlib.decompress(b"".join(d for k, d in chunks_of(data) if k == b"IDAT"))
    rowlen = 29 * channels * arr.itemsize
    rows = np.frombuffer(raw, np.uint8).reshape(37, rowlen + 1)
    big_endian = arr.astype(arr.dtype.newbyteorder(">")) if dtype == np.uint16 else arr
    expected = model_filters(np.frombuffer(big_endian.tobytes(), np.uint8).reshape(37, rowlen),
                             channels * arr.itemsize)
    assert rows[:, 0].tolist() == expected


def test_png_large_stream_is_one_valid_zlib_stream(tmp_path):
    # More than one compressed piece and IDAT chunk.
    arr = photo(700, 900, 3)
    path = str(tmp_path / "big.png")
    io.write_image_png_u8(path, arr, "rgb")
    assert np.array_equal(cv2.imread(path)[..., ::-1], arr)
    data = open(path, "rb").read()
    assert sum(k == b"IDAT" for k, _ in chunks_of(data)) >= 1
    zlib.decompress(b"".join(d for k, d in chunks_of(data) if k == b"IDAT"))  # checks the Adler-32


def test_png_write_errors(tmp_path):
    path = tmp_path / "keep.png"
    path.write_bytes(b"precious")
    with pytest.raises(Exception) as e:
        io.write_image_png_u8(str(path), np.zeros((5, 0, 3), np.uint8), "rgb")
    assert str(e.value) == "Failed to encode the png image. Zero width not allowed"
    with pytest.raises(Exception, match="Zero height not allowed"):
        io.write_image_png_u16(str(path), np.zeros((0, 5, 1), np.uint16), "mono")
    assert path.read_bytes() == b"precious"  # a failed encode never touches the file
    with pytest.raises(ValueError) as e:
        io.write_image_png_u8(str(path), np.zeros((4, 4, 3), np.uint8), "RGB")
    assert str(e.value) == PNG_MODES_8
    with pytest.raises(ValueError) as e:
        io.write_image_png_u8(str(path), np.zeros((4, 4, 3), np.uint8).transpose(1, 0, 2), "rgb")
    assert str(e.value) == CONTIG
    with pytest.raises(ValueError, match="^expected 4 channels, got 3$"):
        io.write_image_png_u8(str(path), np.zeros((4, 4, 3), np.uint8), "rgba")
    with pytest.raises(ValueError, match="^expected 4 channels, got 3$"):
        io.write_image_png_u16(str(path), np.zeros((4, 4, 3), np.uint16), "rgba")
    with pytest.raises(ValueError, match="not aligned to 2 bytes"):
        io.write_image_png_u16(str(path), np.frombuffer(bytes(33), np.uint16, 16, 1).reshape(4, 4, 1), "mono")
    with pytest.raises(TypeError, match="^argument 'image': "):
        io.write_image_png_u8(str(path), np.zeros((4, 4, 3), np.uint16), "rgb")
    with pytest.raises(Exception, match=r"^No such file or directory \(os error 2\)$"):
        io.write_image_png_u8(str(tmp_path / "no" / "dir.png"), np.zeros((4, 4, 3), np.uint8), "rgb")
    with pytest.raises(Exception, match="^file name contained an unexpected NUL byte$"):
        io.write_image_png_u8(str(tmp_path / "a\0b.png"), np.zeros((4, 4, 3), np.uint8), "rgb")
    assert path.read_bytes() == b"precious"


def test_png_argument_types():
    with pytest.raises(TypeError, match="^argument 'src': 'bytearray' object is not an instance of 'bytes'$"):
        io.decode_image_png_u8(bytearray(b"x"), (1, 1), "rgb")
    with pytest.raises(TypeError, match="^argument 'image_shape': "):
        io.decode_image_png_u8(b"x", [1, 1], "rgb")
    with pytest.raises(OverflowError):
        io.decode_image_png_u8(b"x", (-1, 1), "rgb")
    with pytest.raises(TypeError, match="^argument 'mode': "):
        io.decode_image_png_u8(b"x", (1, 1), 3)


# ---- JPEG -------------------------------------------------------------------------

def pil_jpeg(arr, **kw):
    buf = pyio.BytesIO()
    Image.fromarray(arr if arr.shape[-1] != 1 else arr[..., 0]).save(buf, "JPEG", **kw)
    return buf.getvalue()


@pytest.mark.parametrize("subsampling", [0, 1, 2])
def test_jpeg_decoders_equal_pil_and_cv2(tmp_path, subsampling):
    arr = photo(61, 83)
    data = pil_jpeg(arr, quality=85, subsampling=subsampling)
    pil = np.asarray(Image.open(pyio.BytesIO(data)).convert("RGB"))
    cv = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)[..., ::-1]
    assert np.array_equal(pil, cv)
    assert np.array_equal(io.decode_image_jpegturbo(data, "rgb"), pil)
    assert np.array_equal(io.decode_image_jpeg(data), pil)
    path = tmp_path / "a.jpg"
    path.write_bytes(data)
    assert np.array_equal(io.read_image_jpeg(str(path), "rgb"), pil)
    assert np.array_equal(io.read_image_jpegturbo(str(path)), pil)
    gray = cv2.imread(str(path), cv2.IMREAD_GRAYSCALE)
    assert np.array_equal(io.decode_image_jpegturbo(data, "mono")[..., 0], gray)
    decoder = io.ImageDecoder()
    size = decoder.read_header(data)
    assert (size.height, size.width) == (61, 83)
    assert np.array_equal(decoder.decode(data), pil)
    assert np.array_equal(decoder.decode_gray8(data)[..., 0], gray)


def test_large_jpeg_decodes_whole_over_used_memory(tmp_path):
    """TurboJPEG decodes into an output that is not zero-filled first: every
    byte must come from the decoder, also where the allocator hands back
    memory that held other bytes."""
    arr = photo(1100, 1300)
    data = pil_jpeg(arr, quality=90)
    pil = np.asarray(Image.open(pyio.BytesIO(data)).convert("RGB"))
    gray = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE)[..., None]
    path = tmp_path / "big.jpg"
    path.write_bytes(data)
    for read, want in ((lambda: io.decode_image_jpegturbo(data, "rgb"), pil),
                       (lambda: io.decode_image_jpegturbo(data, "mono"), gray),
                       (lambda: io.ImageDecoder().decode(data), pil),
                       (lambda: io.read_image_jpegturbo(str(path)), pil),
                       (lambda: io.read_image(str(path)), pil)):
        used = np.full(arr.nbytes + 4096, 0xC3, np.uint8)
        del used
        assert np.array_equal(read(), want)


def test_gray_jpeg_decodes():
    gray = photo(30, 40, 1)
    data = pil_jpeg(gray, quality=90)
    pil = np.asarray(Image.open(pyio.BytesIO(data)))
    assert io.decode_image_jpeg(data).shape == (30, 40, 1)
    assert np.array_equal(io.decode_image_jpeg(data)[..., 0], pil)
    rgb = io.decode_image_jpegturbo(data, "rgb")
    assert np.array_equal(rgb[..., 0], pil) and np.array_equal(rgb[..., 1], pil) and np.array_equal(rgb[..., 2], pil)
    assert np.array_equal(io.ImageDecoder().decode(data)[..., 2], pil)


@pytest.mark.parametrize("quality", [0, 1, 50, 89, 90, 95, 100, 150])
def test_own_jpeg_encoder_equals_pil(quality):
    arr = photo(40, 56)
    q = min(max(quality, 1), 100)
    expected = pil_jpeg(arr, quality=q, subsampling=2 if quality < 90 else 0)
    ours = io.encode_image_jpeg(arr, quality)
    assert ours == expected
    im = Image.open(pyio.BytesIO(ours))
    assert JpegImagePlugin.get_sampling(im) == (2 if quality < 90 else 0)


@pytest.mark.parametrize("quality,subsampling,code", [(90, None, 2), (80, "4:2:2", 1), (95, "4:4:4", 0), (30, "4:2:0", 2)])
def test_turbo_encoder_equals_pil(quality, subsampling, code):
    arr = photo(40, 56)
    ours = io.encode_image_jpegturbo(arr, quality, subsampling)
    assert ours == pil_jpeg(arr, quality=quality, subsampling=code)
    im = Image.open(pyio.BytesIO(ours))
    assert JpegImagePlugin.get_sampling(im) == code
    assert im.quantization == Image.open(pyio.BytesIO(pil_jpeg(arr, quality=quality, subsampling=code))).quantization


def test_image_encoder_quality_persists(tmp_path):
    arr = photo(24, 32)
    enc = io.ImageEncoder()
    assert enc.encode(arr) == pil_jpeg(arr, quality=95, subsampling=0)
    enc.set_quality(50)
    assert enc.encode(arr) == pil_jpeg(arr, quality=50, subsampling=0)
    with pytest.raises(Exception) as e:
        enc.set_quality(0)
    assert str(e.value) == TURBO_FAIL
    with pytest.raises(Exception, match=TURBO_FAIL):
        enc.set_quality(101)
    assert enc.encode(arr) == pil_jpeg(arr, quality=50, subsampling=0)
    assert io.ImageEncoder().encode(arr) == pil_jpeg(arr, quality=95, subsampling=0)
    path = tmp_path / "t.jpg"
    io.write_image_jpegturbo(str(path), arr, 70)
    assert path.read_bytes() == pil_jpeg(arr, quality=70, subsampling=0)
    io.write_image_jpeg(str(path), arr[..., :1].copy(), "mono", 95)
    assert Image.open(path).mode == "L"
    assert path.read_bytes() == pil_jpeg(arr[..., :1], quality=95)


def test_truncated_jpeg_refused_by_turbo_decoded_by_own_engine():
    arr = photo(64, 64)
    data = pil_jpeg(arr, quality=90)
    cut = data[: len(data) * 2 // 3]
    with pytest.raises(Exception) as e:
        io.decode_image_jpegturbo(cut, "rgb")
    assert str(e.value) == TURBO_FAIL
    out = io.decode_image_jpeg(cut)
    assert out.shape == (64, 64, 3)
    # The decoded top part equals the full decode.
    full = io.decode_image_jpeg(data)
    assert np.array_equal(out[:16], full[:16])


def cmyk_jpeg():
    return pil_jpeg_mode(photo(8, 8, 4), "CMYK")


def pil_jpeg_mode(arr, mode):
    buf = pyio.BytesIO()
    Image.fromarray(arr, mode).save(buf, "JPEG")
    return buf.getvalue()


def test_jpeg_errors(tmp_path):
    gray = pil_jpeg(photo(8, 8, 1))
    path = tmp_path / "g.jpg"
    path.write_bytes(gray)
    with pytest.raises(Exception) as e:
        io.read_image_jpeg(str(path), "rgb")
    assert str(e.value) == '"Channel mismatch: JPEG has 1 components but destination expects 3"'
    with pytest.raises(ValueError) as e:
        io.read_image_jpeg(str(path), "rgba")
    assert str(e.value) == JPEG_MODES
    color = tmp_path / "c.jpg"
    color.write_bytes(pil_jpeg(photo(8, 8)))
    with pytest.raises(Exception, match='^"Channel mismatch: JPEG has 3 components but destination expects 1"$'):
        io.read_image_jpeg(str(color), "mono")
    cmyk = cmyk_jpeg()
    with pytest.raises(ValueError, match="^Unsupported number of channels: 4$"):
        io.decode_image_jpeg(cmyk)
    (tmp_path / "k.jpg").write_bytes(cmyk)
    with pytest.raises(Exception) as e:
        io.read_image_jpeg(str(tmp_path / "k.jpg"), "rgb")
    assert str(e.value) == '"Unsupported JPEG component count: 4. Expected 1 (grayscale) or 3 (RGB)"'
    with pytest.raises(Exception) as e:
        io.decode_image_jpeg(b"\xff\xd8\xff\xd9")
    assert type(e.value) is Exception
    with pytest.raises(Exception) as e:
        io.decode_image_jpeg(pypng_bytes(photo(2, 2), 8))
    assert type(e.value) is Exception
    with pytest.raises(OSError):
        io.read_image_jpeg(str(tmp_path / "missing.jpg"), "rgba")


def test_jpeg_encode_errors(tmp_path):
    with pytest.raises(ValueError, match="^expected 3 channels, got 4$"):
        io.encode_image_jpeg(np.zeros((2, 2, 4), np.uint8), 90)
    with pytest.raises(Exception) as e:
        io.encode_image_jpeg(np.zeros((1, 70000, 3), np.uint8), 90)
    assert str(e.value) == "Image of 70000x1 exceeds the maximum side length of 65535 pixels"
    with pytest.raises(OverflowError):
        io.write_image_jpeg(str(tmp_path / "x.jpg"), np.zeros((2, 2, 1), np.uint8), "mono", 300)
    with pytest.raises(ValueError) as e:
        io.encode_image_jpeg(np.zeros((4, 4, 3), np.uint8)[:, ::2], 90)
    assert str(e.value) == CONTIG
    keep = tmp_path / "keep.jpg"
    keep.write_bytes(b"precious")
    with pytest.raises(Exception, match="exceeds the maximum side length"):
        io.write_image_jpeg(str(keep), np.zeros((1, 70000, 1), np.uint8), "mono", 90)
    with pytest.raises(Exception):  # libjpeg refuses an empty image
        io.write_image_jpeg(str(keep), np.zeros((0, 4, 3), np.uint8), "rgb", 90)
    with pytest.raises(ValueError) as e:
        io.write_image_jpeg(str(keep), np.zeros((4, 4, 3), np.uint8), "rgba", 90)
    assert str(e.value) == JPEG_MODES
    assert keep.read_bytes() == b"precious"


def test_own_decoder_side_limit():
    wide = io.encode_image_jpegturbo(np.zeros((8, 20000, 3), np.uint8), 50)
    with pytest.raises(Exception, match="20000x8"):
        io.decode_image_jpeg(wide)
    ok = io.encode_image_jpegturbo(np.zeros((8, 16384, 3), np.uint8), 50)
    assert io.decode_image_jpeg(ok).shape == (8, 16384, 3)


def patch_sof(data, width, height):
    i = data.index(b"\xff\xc0")
    return data[:i + 5] + struct.pack(">HH", height, width) + data[i + 9:]


def test_turbo_functions_and_errors(tmp_path):
    arr = photo(16, 24)
    data = pil_jpeg(arr)
    with pytest.raises(ValueError) as e:
        io.decode_image_jpegturbo(data, "RGB")
    assert str(e.value) == TURBO_MODES
    with pytest.raises(Exception) as e:
        io.decode_image_jpegturbo(b"no jpeg", "bgr")
    assert type(e.value) is Exception and str(e.value) == TURBO_FAIL
    with pytest.raises(ValueError) as e:
        io.encode_image_jpegturbo(arr, 90, "420")
    assert str(e.value) == 'subsampling must be "4:2:0", "4:2:2", or "4:4:4", got "420"'
    with pytest.raises(ValueError, match=r'got "4\\n2"$'):
        io.encode_image_jpegturbo(arr, 90, "4\n2")
    with pytest.raises(Exception, match=TURBO_FAIL):
        io.encode_image_jpegturbo(arr, 0, "420")  # the quality is applied first
    with pytest.raises(ValueError, match="^expected 3 channels, got 4$"):
        io.encode_image_jpegturbo(np.zeros((2, 2, 4), np.uint8), 90)
    for bad in (np.zeros((2, 2, 3), np.float32), np.zeros((2, 2), np.uint8)):
        with pytest.raises(TypeError, match="^argument 'image': "):
            io.encode_image_jpegturbo(bad, 90)
    with pytest.raises(ValueError, match="C-contiguous"):
        io.ImageEncoder().encode(np.zeros((4, 4, 3), np.uint8).transpose(1, 0, 2))
    with pytest.raises(TypeError, match="^argument 'jpeg_data': "):
        io.ImageDecoder().decode(bytearray(data))
    target = tmp_path / "q0.jpg"
    with pytest.raises(Exception, match=TURBO_FAIL):
        io.write_image_jpegturbo(str(target), arr, 0)
    assert not target.exists()
    with pytest.raises(OverflowError):
        io.write_image_jpegturbo(str(target), arr, 256)
    with pytest.raises(OSError):
        io.read_image_jpegturbo(str(tmp_path / "missing.jpg"))
    (tmp_path / "p.jpg").write_bytes(pypng_bytes(arr, 8))
    with pytest.raises(Exception, match=TURBO_FAIL):
        io.read_image_jpegturbo(str(tmp_path / "p.jpg"))
    with pytest.raises(Exception) as e:
        io.ImageDecoder().read_header(patch_sof(data, 32769, 32768))
    assert str(e.value) == "JPEG of 32769x32768 exceeds the maximum of 1073741824 pixels"
    size = io.ImageDecoder().read_header(patch_sof(data, 32768, 32768))
    assert (size.width, size.height) == (32768, 32768)


def test_image_decoder_after_a_cut_stream():
    # A stream cut before its frame header has no size; a decoder that failed
    # on one reads and decodes the next whole stream as a new decoder would.
    arr = photo(10, 12)
    data = pil_jpeg(arr, quality=90)
    pil = np.asarray(Image.open(pyio.BytesIO(data)).convert("RGB"))
    decoder = io.ImageDecoder()
    for cut in (2, 20, 100, 200):
        for _ in range(2):
            with pytest.raises(Exception, match=f"^{TURBO_FAIL}$"):
                decoder.read_header(data[:cut])
        with pytest.raises(Exception, match=f"^{TURBO_FAIL}$"):
            decoder.decode(data[:cut])
        size = decoder.read_header(data)
        assert (size.width, size.height) == (12, 10)
        assert np.array_equal(decoder.decode(data), pil)


def test_text_signatures():
    import inspect

    expected = {
        "read_image": "(file_path)",
        "decode_image_png_u8": "(src, image_shape, mode)",
        "write_image_png_u16": "(file_path, image, mode)",
        "write_image_jpeg": "(file_path, image, mode, quality)",
        "encode_image_jpeg": "(image, quality)",
        "encode_image_jpegturbo": "(image, quality, subsampling=None)",
        "decode_image_jpegturbo": "(jpeg_data, mode)",
        "read_image_tiff_f32": "(file_path, mode)",
        "write_image_rvl": "(file_path, image)",
        "decode_image_rvl": "(src)",
    }
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(io, name))) == sig, name
    assert io.ImageDecoder.decode.__text_signature__ == "($self, jpeg_data)"
    assert io.ImageEncoder.set_quality.__text_signature__ == "($self, quality)"
    assert io.ImageDecoder.__module__ == "zorvane.io"
    assert io.__all__ == [
        "read_image", "decode_image_png_u8", "decode_image_png_u16", "read_image_png_u8", "read_image_png_u16",
        "write_image_png_u8", "write_image_png_u16", "decode_image_jpeg", "read_image_jpeg", "write_image_jpeg",
        "encode_image_jpeg", "read_image_tiff_f32", "read_image_tiff_u8", "read_image_tiff_u16",
        "write_image_tiff_f32", "write_image_tiff_u8", "write_image_tiff_u16", "encode_image_rvl",
        "decode_image_rvl", "write_image_rvl", "read_image_rvl", "decode_image_jpegturbo", "encode_image_jpegturbo",
        "read_image_jpegturbo", "write_image_jpegturbo", "ImageDecoder", "ImageEncoder",
    ]
