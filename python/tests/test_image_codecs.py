"""Image.open, load, decode, save and encode: format sniffing, modes, the JPEG
engine fallback, the encoder table and every refusal text."""
import io
import zlib

import numpy as np
import pytest
import tifffile
from PIL import Image as PILImage

from zorvane.image import ColorSpace, Image


def photo(h=24, w=32, c=3, seed=0):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    base = (x * 7 + y * 5) % 256
    img = np.stack([base, (base * 3) % 256, 255 - base] + [base] * (c - 3), axis=-1) if c >= 3 else base[..., None]
    return np.clip(img + rng.integers(0, 8, img.shape), 0, 255).astype(np.uint8)


def pil_bytes(arr, fmt, **kw):
    buf = io.BytesIO()
    a = arr[..., 0] if arr.shape[2] == 1 else arr
    PILImage.fromarray(a).save(buf, format=fmt, **kw)
    return buf.getvalue()


def test_png_round_trip_per_channel_count():
    for c in (1, 3, 4):
        arr = photo(c=c)
        img = Image(arr)
        data = img.encode("png")
        mode = {1: "L", 3: "RGB", 4: "RGBA"}[c]
        back = Image.decode(data, mode)
        assert back.format == "PNG" and back.mode == mode
        np.testing.assert_array_equal(back.numpy(), arr)
        np.testing.assert_array_equal(np.asarray(PILImage.open(io.BytesIO(data))).reshape(arr.shape), arr)


def test_png_sixteen_bit_modes():
    arr16 = (np.arange(24 * 32 * 3, dtype=np.uint32).reshape(24, 32, 3) * 37 % 65536).astype(np.uint16)
    data = Image(arr16).encode("PNG")
    back = Image.decode(data)
    assert (back.mode, back.dtype, back.format) == ("RGB;16", np.uint16, "PNG")
    np.testing.assert_array_equal(back.numpy(), arr16)
    gray = Image(arr16[..., :1].copy()).encode("png")
    assert Image.decode(gray, "L").mode == "I;16"


def test_one_channel_png_needs_mode_l():
    data = Image(photo(c=1)).encode("png")
    with pytest.raises(Exception, match="") as err:
        Image.decode(data)
    assert type(err.value) is Exception
    assert Image.decode(data, "L").channels == 1


def test_jpeg_decode_matches_pil_and_gray_mode():
    arr = photo(48, 64)
    data = pil_bytes(arr, "JPEG", quality=90)
    img = Image.decode(data)
    assert (img.mode, img.format, img.color_space) == ("RGB", "JPEG", ColorSpace.Rgb)
    np.testing.assert_array_equal(img.numpy(), np.asarray(PILImage.open(io.BytesIO(data)).convert("RGB")))
    gray = Image.decode(data, "L")
    assert gray.shape == (48, 64, 1) and gray.mode == "L"


def test_jpeg_fallback_converts_to_the_requested_layout():
    arr = photo(16, 16)
    data = pil_bytes(arr, "JPEG", quality=95)
    rgba = Image.decode(data, "RGBA")
    assert rgba.shape == (16, 16, 4) and rgba.mode == "RGBA" and rgba.color_space == ColorSpace.Rgba
    expected = np.asarray(PILImage.open(io.BytesIO(data)).convert("RGBA"))
    np.testing.assert_array_equal(rgba.numpy(), expected)
    gray_data = pil_bytes(photo(c=1), "JPEG")
    as_rgba = Image.decode(gray_data, "RGBA").numpy()
    assert (as_rgba[..., 3] == 255).all()
    assert (as_rgba[..., 0] == as_rgba[..., 1]).all() and (as_rgba[..., 0] == as_rgba[..., 2]).all()


def test_webp_and_tiff_round_trips():
    arr = photo()
    for fmt, name in (("webp", "WEBP"), ("WebP", "WEBP"), ("tiff", "TIFF"), ("tif", "TIFF")):
        data = Image(arr).encode(fmt)
        back = Image.decode(data)
        assert back.format == name
        np.testing.assert_array_equal(back.numpy(), arr)
    assert Image(arr).encode("webp", quality=10) == Image(arr).encode("webp")
    np.testing.assert_array_equal(tifffile.imread(io.BytesIO(Image(arr).encode("tiff"))), arr)


def test_tiff_refusals_on_decode():
    buf = io.BytesIO()
    tifffile.imwrite(buf, np.zeros((4, 4), np.float32))
    with pytest.raises(ValueError, match="decode: float32 TIFF must use zorvane.io.read_image_tiff_f32"):
        Image.decode(buf.getvalue())
    data = Image(photo()).encode("tiff")
    with pytest.raises(ValueError, match=r'decode: TIFF u8 with mode="RGBA" not supported \(channels=4\)'):
        Image.decode(data, "RGBA")
    data16 = Image(np.zeros((4, 4, 3), np.uint16)).encode("tiff")
    assert Image.decode(data16).mode == "RGB;16"
    with pytest.raises(ValueError, match=r'decode: TIFF u16 with mode="RGBA" not supported \(channels=4\)'):
        Image.decode(data16, "RGBA")


@pytest.mark.parametrize("data, mode, exc, text", [
    (b"x", "RGB", ValueError, "Unsupported image format: not JPEG, PNG, WebP, or TIFF"),
    (b"GIF89a" + bytes(20), "RGB", ValueError, "Unsupported image format: not JPEG, PNG, WebP, or TIFF"),
    (b"\x89PNG\r\n\x1a\n" + bytes(30), "RGB", ValueError, "decode: invalid PNG: "),
    (b"RIFF\0\0\0\0WEBPVP8 " + bytes(10), "RGB", ValueError, "decode: invalid WebP: "),
    (b"II\x2a\x00" + bytes(10), "RGB", ValueError, "decode: invalid TIFF: "),
    (b"\xff\xd8", "rgb", ValueError, 'decode: unsupported mode "rgb"; expected "RGB", "RGBA", or "L"'),
    (b"\xff\xd8", "I;16", ValueError, 'decode: unsupported mode "I;16"'),
])
def test_decode_refusals(data, mode, exc, text):
    with pytest.raises(exc) as err:
        Image.decode(data, mode)
    assert str(err.value).startswith(text)


def test_decode_wants_bytes():
    with pytest.raises(TypeError, match="argument 'data'"):
        Image.decode(bytearray(b"\xff\xd8"))


def test_open_sources(tmp_path):
    arr = photo()
    data = Image(arr).encode("png")
    path = tmp_path / "a.png"
    path.write_bytes(data)
    assert Image.open(str(path), "L").mode == "RGB"  # a path ignores the mode
    np.testing.assert_array_equal(Image.open(bytearray(data)).numpy(), arr)
    np.testing.assert_array_equal(Image.open(io.BytesIO(data)).numpy(), arr)
    np.testing.assert_array_equal(Image.open(list(data)).numpy(), arr)

    class TextReader:
        def read(self):
            return "text"

    with pytest.raises(ValueError, match=r"Image.open: file-like .read\(\) must return bytes/bytearray"):
        Image.open(TextReader())
    for bad in (3, path):
        with pytest.raises(ValueError, match="Image.open: fp must be a path string, bytes/bytearray, or a readable"):
            Image.open(bad)


def test_load_sets_format_from_extension(tmp_path):
    arr = photo()
    jpg = tmp_path / "photo.JPG"
    jpg.write_bytes(pil_bytes(arr, "JPEG"))
    img = Image.load(str(jpg))
    assert img.format == "JPEG" and img.mode == "RGB"
    f32 = tmp_path / "f.tiff"
    tifffile.imwrite(f32, np.zeros((4, 4), np.float32))
    with pytest.raises(ValueError, match=r"load: file decoded to unsupported dtype \(expected uint8 or uint16\)"):
        Image.load(str(f32))


def test_encode_case_insensitive_and_refusals():
    img = Image(photo())
    assert img.encode("PNG") == img.encode("png") == img.encode("Png")
    assert img.encode("JPEG", quality=80) == img.encode("jpg", quality=80)
    cases = [
        (img, "gif", 'Unsupported format "gif". Supported: "jpeg"/"jpg", "png", "webp", "tiff"/"tif"'),
        (Image(photo(c=1)), "jpeg", "JPEG requires 3-channel RGB image, got 1 channels"),
        (Image(np.zeros((2, 2, 3), np.uint16)), "jpeg", 'JPEG cannot encode uint16 images. Use "png" or "tiff" instead.'),
        (Image(photo(c=4)), "tiff", "TIFF requires 1 or 3-channel image, got 4 channels (dtype=uint8)"),
        (Image(np.zeros((2, 2, 3), np.float32)), "png", "PNG requires 1/3/4-channel image, got 3 channels (dtype=float32)"),
        (Image(np.zeros((2, 2, 3), np.uint16)), "webp", "WebP encode requires uint8; convert via img.convert('RGB') first"),
        (Image(np.zeros((2, 2, 2), np.uint8)), "webp", "WebP requires 1/3/4-channel u8 image, got 2 channels (dtype=uint8)"),
    ]
    for image, fmt, text in cases:
        with pytest.raises(ValueError) as err:
            image.encode(fmt)
        assert str(err.value) == text


def test_jpeg_subsampling_and_fallback_encoder():
    img = Image(photo(32, 32))
    for sub, factors in (("4:4:4", 0), ("4:2:2", 1), ("4:2:0", 2)):
        data = img.encode("jpeg", subsampling=sub)
        from PIL import JpegImagePlugin
        assert JpegImagePlugin.get_sampling(PILImage.open(io.BytesIO(data))) == factors
    # An unknown text makes the first engine fail; the own encoder answers.
    data = img.encode("jpeg", subsampling="4:1:1")
    assert Image.decode(data).shape == (32, 32, 3)


def test_save_paths_and_streams(tmp_path):
    img = Image(photo())
    with pytest.raises(ValueError, match=r'save: could not determine format from path ".*x.bmp"; pass format='):
        img.save(str(tmp_path / "x.bmp"))
    img.save(str(tmp_path / "x.bmp"), format="png")
    assert (tmp_path / "x.bmp").read_bytes() == img.encode("png")
    img.save(str(tmp_path / "y.webp"))
    assert (tmp_path / "y.webp").read_bytes() == img.encode("webp")
    stream = io.BytesIO()
    with pytest.raises(ValueError, match="save: format= is required when target is a file-like object"):
        img.save(stream)
    writes = []

    class Sink:
        def write(self, data):
            writes.append(data)

    img.save(Sink(), format="jpeg")
    assert len(writes) == 1 and writes[0] == img.encode("jpeg")
    with pytest.raises(ValueError) as err:
        img.save(tmp_path / "z.png", format="png")
    assert str(err.value).startswith("save: target object must have .write(bytes) — AttributeError: ")
    with pytest.raises(OSError, match=r"save: failed to write .*: No such file or directory \(os error 2\)"):
        img.save(str(tmp_path / "missing" / "a.png"))


# ---- PNG compression setting 1: the fast DEFLATE mode ------------------------------------------

def idat_stream(png):
    pos, z = 8, b""
    while pos < len(png):
        n = int.from_bytes(png[pos:pos + 4], "big")
        if png[pos + 4:pos + 8] == b"IDAT":
            z += png[pos + 8:pos + 8 + n]
        pos += 12 + n
    return z


LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163,
               195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073,
             4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [k // 2 for k in range(2, 28)]


class Bits:
    def __init__(self, data):
        self.data = data
        self.bits = np.unpackbits(np.frombuffer(data, np.uint8), bitorder="little")
        self.pos = 0
        # window[p]: the 15 bits from p, the first one highest (Huffman codes are packed that way).
        padded = np.concatenate([self.bits, np.zeros(15, np.uint8)]).astype(np.int32)
        self.window = sum(padded[k:k + len(self.bits)] << (14 - k) for k in range(15))

    def read(self, n):  # n bits, the first one lowest
        v = int(np.dot(self.bits[self.pos:self.pos + n].astype(np.int64), 1 << np.arange(n, dtype=np.int64)))
        self.pos += n
        return v

    def align(self):
        self.pos = (self.pos + 7) // 8 * 8


def huffman_table(lengths):
    """{(length, code): symbol} of the canonical code, and the decoder over 15-bit windows."""
    lengths = list(lengths)
    count = [0] * 16
    for n in lengths:
        count[n] += 1
    count[0] = 0
    assert sum(c / 2 ** n for n, c in enumerate(count) if n) <= 1, "over-subscribed code"
    code, nxt = 0, [0] * 16
    for n in range(1, 16):
        code = (code + count[n - 1]) << 1
        nxt[n] = code
    lookup = np.full(1 << 15, -1, np.int64)
    for sym, n in enumerate(lengths):
        if n:
            c = nxt[n]
            nxt[n] += 1
            lookup[c << (15 - n):(c + 1) << (15 - n)] = sym << 4 | n
    return lookup


def decode_symbol(bits, lookup):
    entry = int(lookup[bits.window[bits.pos]])
    assert entry >= 0, "no code"
    bits.pos += entry & 15
    return entry >> 4


FIXED_LENGTHS = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8, [5] * 30


def inflate_checked(z):
    """Inflates a zlib stream by hand and returns (data, block types, code tables, references), the
    references being (distance, copied bytes) pairs; zlib checks the same stream."""
    assert (z[0] * 256 + z[1]) % 31 == 0 and z[0] & 15 == 8
    bits = Bits(z[2:])
    out, types, tables, refs = bytearray(), [], [], []
    final = 0
    while not final:
        final, btype = bits.read(1), bits.read(2)
        types.append(btype)
        if btype == 0:
            bits.align()
            n = bits.read(16)
            assert bits.read(16) == n ^ 0xFFFF
            out += bits.data[bits.pos // 8:bits.pos // 8 + n]
            bits.pos += 8 * n
            continue
        if btype == 1:
            lit_lengths, dist_lengths = FIXED_LENGTHS
        else:
            assert btype == 2
            hlit, hdist, hclen = bits.read(5) + 257, bits.read(5) + 1, bits.read(4) + 4
            order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
            cl = [0] * 19
            for k in range(hclen):
                cl[order[k]] = bits.read(3)
            cl_lookup = huffman_table(cl)
            lengths = []
            while len(lengths) < hlit + hdist:
                s = decode_symbol(bits, cl_lookup)
                if s < 16:
                    lengths.append(s)
                elif s == 16:
                    lengths += [lengths[-1]] * (3 + bits.read(2))
                elif s == 17:
                    lengths += [0] * (3 + bits.read(3))
                else:
                    lengths += [0] * (11 + bits.read(7))
            lit_lengths, dist_lengths = lengths[:hlit], lengths[hlit:]
        tables.append((tuple(lit_lengths), tuple(dist_lengths)))
        lit, dist = huffman_table(lit_lengths), huffman_table(dist_lengths)
        while True:
            s = decode_symbol(bits, lit)
            if s < 256:
                out.append(s)
                continue
            if s == 256:
                break
            n = LENGTH_BASE[s - 257] + bits.read(LENGTH_EXTRA[s - 257])
            d = decode_symbol(bits, dist)
            d = DIST_BASE[d] + bits.read(DIST_EXTRA[d])
            assert 1 <= d <= len(out)
            copied = bytes(out[-d:][:n]) if d >= n else None
            for _ in range(n):
                out.append(out[-d])
            refs.append((d, copied if copied is not None else bytes(out[-n:])))
    bits.align()
    adler = int.from_bytes(z[2 + bits.pos // 8:2 + bits.pos // 8 + 4], "big")
    assert adler == zlib.adler32(bytes(out)), "Adler-32"
    assert zlib.decompress(z) == bytes(out)
    return bytes(out), types, tables, refs


def fast_images():
    rng = np.random.default_rng(40)
    y, x = np.mgrid[0:150, 0:230]
    flat = np.zeros((150, 230, 3), np.uint8)
    flat[40:90, 50:200] = (200, 30, 90)  # long zero runs in every filtered row, split at 258
    return [
        ("photo rgb", photo(150, 230, 3, seed=41)),
        ("flat rgb", flat),
        ("noise rgba", rng.integers(0, 256, (90, 120, 4), dtype=np.uint8)),
        ("ramp gray", ((x + y) % 256).astype(np.uint8)[..., None]),
        ("gray 16-bit", (rng.integers(0, 4, (80, 100, 1)) * 1000 + (x[:80, :100, None] * 300)).astype(np.uint16)),
    ]


FAST_TABLE = {}  # the table of the first image; every other image must use the same


@pytest.mark.parametrize("name, arr", fast_images(), ids=[n for n, _ in fast_images()])
def test_png_fast_mode_is_literals_and_zero_runs_under_one_table(name, arr):
    import cv2

    fast = Image(arr).encode("png", compress_level=1)
    z = idat_stream(fast)
    assert z[:2] == b"\x78\x01"
    raw, types, tables, refs = inflate_checked(z)
    # One Huffman table, predefined (the same for every image), sent once.
    assert types == [2] and len(tables) == 1
    assert tables[0] == FAST_TABLE.setdefault("table", tables[0])
    # Only literals, and repeats at distance 1 that copy zero bytes.
    assert all(d == 1 and set(copied) == {0} for d, copied in refs)
    if name.startswith("flat"):
        assert len(refs) > 150 and len(z) < len(raw) / 20
    # The filters are those of every other setting.
    assert raw == zlib.decompress(idat_stream(Image(arr).encode("png", compress_level=9)))
    # Every decoder reads it back.
    h, w, c = arr.shape
    back = Image.decode(fast, {1: "L", 3: "RGB", 4: "RGBA"}[c]).numpy()
    np.testing.assert_array_equal(back, arr)
    np.testing.assert_array_equal(np.asarray(PILImage.open(io.BytesIO(fast))).reshape(arr.shape)
                                  if arr.dtype == np.uint8 else back, arr)
    decoded = cv2.imdecode(np.frombuffer(fast, np.uint8), cv2.IMREAD_UNCHANGED).reshape(arr.shape)
    if c >= 3:
        decoded = decoded[..., [2, 1, 0, 3][:c]]
    np.testing.assert_array_equal(decoded, arr)

