"""zorvane.io TIFF, WebP (through read_image), RVL1 and read_image by extension,
plus the deprecated top-level read/write functions."""

import io as pyio
import os
import pathlib
import warnings

import numpy as np
import pytest
import tifffile
from PIL import Image

import zorvane
from zorvane import io

RNG = np.random.default_rng(99)
CONTIG = ("numpy array must be a C-contiguous array (got a strided/broadcast view; "
          "pass np.ascontiguousarray(...))")
TIFF_MODES = {
    np.uint8: '  1) "rgb"  -> 8-bit RGB\n  2) "mono" -> 8-bit Monochrome',
    np.uint16: '  1) "rgb"  -> 16-bit RGB\n  2) "mono" -> 16-bit Monochrome',
    np.float32: '  1) "mono" -> 32-bit Floating Point Monochrome\n  2) "rgb"  -> 32-bit Floating Point RGB',
}
READ_TIFF = {np.uint8: io.read_image_tiff_u8, np.uint16: io.read_image_tiff_u16, np.float32: io.read_image_tiff_f32}
WRITE_TIFF = {np.uint8: io.write_image_tiff_u8, np.uint16: io.write_image_tiff_u16,
              np.float32: io.write_image_tiff_f32}


def sample(h, w, c, dtype):
    if dtype == np.float32:
        return RNG.normal(0, 100, (h, w, c)).astype(np.float32)
    return RNG.integers(0, np.iinfo(dtype).max + 1, (h, w, c)).astype(dtype)


# ---- TIFF ------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("channels", [1, 3])
def test_tiff_round_trip_tags_and_tifffile(tmp_path, dtype, channels):
    arr = sample(33, 47, channels, dtype)
    path = str(tmp_path / "a.tif")
    mode = "mono" if channels == 1 else "rgb"
    WRITE_TIFF[dtype](path, arr, mode)
    assert np.array_equal(READ_TIFF[dtype](path, mode), arr)
    assert np.array_equal(io.read_image(path), arr)
    assert np.array_equal(tifffile.imread(path).reshape(arr.shape), arr)
    with tifffile.TiffFile(path) as tf:
        assert tf.byteorder == "<" and not tf.is_bigtiff and len(tf.pages) == 1
        tags = {t.code: t.value for t in tf.pages[0].tags.values()}
    bits = arr.itemsize * 8
    row_bytes = 47 * channels * arr.itemsize
    rps = -(-1_000_000 // row_bytes)
    assert sorted(tags) == [256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 296, 317, 339]
    assert tags[256] == 47 and tags[257] == 33
    assert tags[258] == (bits if channels == 1 else (bits,) * 3)
    assert int(tags[259]) == 1 and int(tags[262]) == (1 if channels == 1 else 2)
    assert tags[277] == channels and tags[278] == rps
    assert tags[279] == (33 * row_bytes,) or tags[279] == 33 * row_bytes
    assert tags[282] == (1, 1) and tags[283] == (1, 1) and int(tags[296]) == 1 and int(tags[317]) == 1
    fmt = 3 if dtype == np.float32 else 1
    assert (int(tags[339]) if channels == 1 else tuple(int(v) for v in tags[339])) == (fmt if channels == 1 else (fmt,) * 3)


@pytest.mark.parametrize("shape,dtype,rows_per_strip,strips", [
    ((10, 1000, 3), np.uint8, 334, 1),
    ((3, 100000, 1), np.uint16, 5, 1),
    ((2, 1_000_000, 1), np.uint8, 1, 2),
    ((700, 1000, 3), np.uint8, 334, 3),
])
def test_tiff_strips(tmp_path, shape, dtype, rows_per_strip, strips):
    arr = np.ascontiguousarray(np.broadcast_to(np.arange(shape[1], dtype=dtype)[None, :, None], shape))
    path = str(tmp_path / "s.tif")
    WRITE_TIFF[dtype](path, arr, "mono" if shape[2] == 1 else "rgb")
    with tifffile.TiffFile(path) as tf:
        page = tf.pages[0]
        assert page.tags["RowsPerStrip"].value == rows_per_strip
        assert len(page.dataoffsets) == strips
    assert np.array_equal(io.read_image(path), arr)


@pytest.mark.parametrize("shape", [(1000, 1398, 3), (1000, 1399, 3), (2050, 1001, 3), (4200, 1000, 1)])
def test_tiff_read_large_outputs(tmp_path, shape):
    """Outputs of 4 MiB and more start on a 2 MiB boundary inside a larger
    block: every byte read back, sizes on both sides of the threshold."""
    arr = sample(*shape, np.uint8)
    path = str(tmp_path / "big.tif")
    io.write_image_tiff_u8(path, arr, "mono" if shape[2] == 1 else "rgb")
    got = io.read_image_tiff_u8(path, "mono" if shape[2] == 1 else "rgb")
    assert got.ctypes.data % 64 == 0
    assert np.array_equal(got, arr)
    got[-1, -1, -1] ^= 0xFF  # the last byte is writable
    del got


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("byteorder", ["<", ">"])
def test_tiff_large_uncompressed_files_read_whole_over_used_memory(tmp_path, dtype, byteorder):
    """Uncompressed samples are read straight into an output that is not
    zero-filled first: every byte must come from the file, also where the
    allocator hands back memory that held other bytes, for strips that do not
    divide the height and for either byte order (big-endian samples are
    swapped by libtiff)."""
    arr = sample(1100, 1300, 3, dtype)
    path = str(tmp_path / "big.tif")
    tifffile.imwrite(path, arr, photometric="rgb", rowsperstrip=333, byteorder=byteorder)
    for read in (lambda: READ_TIFF[dtype](path, "rgb"), lambda: io.read_image(path)):
        used = np.full(arr.nbytes + 4096, 0xC3, np.uint8)
        del used
        assert np.array_equal(read(), arr)


def test_tiff_strip_past_the_end_raises_libtiffs_error(tmp_path):
    arr = sample(1100, 1300, 3, np.uint8)
    path = tmp_path / "cut.tif"
    tifffile.imwrite(path, arr, photometric="rgb", rowsperstrip=333)
    with tifffile.TiffFile(path) as tf:
        tag = tf.pages[0].tags["StripOffsets"]
        offsets, at = list(tag.value), tag.valueoffset
    # The last strip moved 100 bytes on: it ends past the file, which still
    # has room for every sample.
    data = bytearray(path.read_bytes())
    np.frombuffer(data, "<u4", len(offsets), at)[-1] = offsets[-1] + 100
    path.write_bytes(data)
    want = (1100 - 3 * 333) * 1300 * 3
    text = f"format error: Read error at scanline 4294967295; got {want - 100} bytes, expected {want}"
    for read in (lambda: io.read_image_tiff_u8(str(path), "rgb"), lambda: io.read_image(str(path))):
        with pytest.raises(Exception) as e:
            read()
        assert str(e.value) == text


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
@pytest.mark.parametrize("compression", [None, "zlib", "lzw", "packbits"])
def test_tiff_reads_tifffile_files(tmp_path, dtype, compression):
    if compression == "packbits" and dtype == np.float32:
        pytest.skip("packbits is for integer samples")
    if compression in ("lzw", "packbits"):
        pytest.importorskip("imagecodecs")
    for channels, photometric in ((1, "minisblack"), (3, "rgb")):
        arr = sample(19, 23, channels, dtype)
        path = str(tmp_path / f"t{channels}.tiff")
        tifffile.imwrite(path, arr if channels == 3 else arr[..., 0], photometric=photometric,
                         compression=compression, rowsperstrip=4)
        mode = "mono" if channels == 1 else "rgb"
        assert np.array_equal(READ_TIFF[dtype](path, mode), tifffile.imread(path).reshape(arr.shape))


def test_tiff_refusals(tmp_path):
    def write(name, data, **kw):
        path = str(tmp_path / name)
        tifffile.imwrite(path, data, **kw)
        return path

    u32 = write("u32.tif", np.arange(12, dtype=np.uint32).reshape(3, 4), photometric="minisblack")
    with pytest.raises(Exception) as e:
        io.read_image_tiff_f32(u32, "mono")
    assert str(e.value) == "Image format mismatch: TIFF is Gray(32) (Some(U32)), expected 1 channel(s) of F32"
    pal = write("pal.tif", np.zeros((4, 4), np.uint8), photometric="palette",
                colormap=np.zeros((3, 256), np.uint16))
    cmyk = write("cmyk.tif", np.zeros((4, 4, 4), np.uint8), photometric="separated")
    for path in (pal, cmyk):
        with pytest.raises(Exception) as e:
            io.read_image_tiff_u8(path, "mono")
        assert str(e.value) == "unsupported error: unknown photometric interpretation"
    planar = write("planar.tif", sample(3, 5, 4, np.uint8).transpose(2, 0, 1)[:3].copy(), photometric="rgb",
                   planarconfig="separate")
    with pytest.raises(Exception) as e:
        io.read_image_tiff_u8(planar, "rgb")
    assert str(e.value) == ("unsupported error: images stored plane by plane (PlanarConfiguration 2) "
                            "are not supported")
    tiled = write("tiled.tif", sample(32, 32, 3, np.uint8), photometric="rgb", tile=(16, 16))
    with pytest.raises(Exception, match="^unsupported error: tiled images are not supported$"):
        io.read_image_tiff_u8(tiled, "rgb")
    rgba = write("rgba.tif", sample(3, 5, 4, np.uint8), photometric="rgb", extrasamples=["unassalpha"])
    with pytest.raises(Exception) as e:
        io.read_image_tiff_u8(rgba, "rgb")
    assert str(e.value) == "Image format mismatch: TIFF is RGBA(8) (Some(U8)), expected 3 channel(s) of U8"
    with pytest.raises(ValueError, match="^Unsupported TIFF format: 4 channels with pixel format U8$"):
        io.read_image(rgba)
    gray_alpha = write("ga.tif", sample(3, 5, 2, np.uint16), photometric="minisblack", extrasamples=["unassalpha"])
    with pytest.raises(ValueError, match="^Unsupported TIFF format: 2 channels with pixel format U16$"):
        io.read_image(gray_alpha)
    rgb = write("rgb.tif", sample(3, 5, 3, np.uint8), photometric="rgb")
    with pytest.raises(Exception) as e:
        io.read_image_tiff_u8(rgb, "mono")
    assert str(e.value) == "Image format mismatch: TIFF is RGB(8) (Some(U8)), expected 1 channel(s) of U8"
    gray8 = write("g8.tif", sample(3, 5, 1, np.uint8)[..., 0], photometric="minisblack")
    with pytest.raises(Exception, match=r"^Image format mismatch: TIFF is Gray\(8\) \(Some\(U8\)\), expected 1 channel\(s\) of F32$"):
        io.read_image_tiff_f32(gray8, "mono")
    assert io.read_image_tiff_u8(gray8, "mono").shape == (3, 5, 1)


def test_tiff_errors_and_check_order(tmp_path):
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        io.read_image_tiff_u16(str(tmp_path / "missing.tif"), "bgr")
    path = str(tmp_path / "g.tif")
    io.write_image_tiff_u16(path, np.zeros((2, 3, 1), np.uint16), "mono")
    with pytest.raises(ValueError) as e:
        io.read_image_tiff_u16(path, "bgr")
    assert str(e.value) == "The following are the supported values of mode:\n" + TIFF_MODES[np.uint16]
    for dtype in TIFF_MODES:
        with pytest.raises(ValueError) as e:
            WRITE_TIFF[dtype](path, np.zeros((2, 2, 3), dtype), "RGB")
        assert str(e.value) == "The following are the supported values of mode:\n" + TIFF_MODES[dtype]
    (tmp_path / "junk.tif").write_bytes(b"II*\x00junk")
    with pytest.raises(Exception, match="^format error: "):
        io.read_image_tiff_u8(str(tmp_path / "junk.tif"), "rgb")
    with pytest.raises(ValueError, match="^expected 3 channels, got 1$"):
        io.write_image_tiff_u8(path, np.zeros((2, 2, 1), np.uint8), "rgb")
    with pytest.raises(ValueError) as e:
        io.write_image_tiff_u8(path, np.asfortranarray(np.zeros((2, 3, 3), np.uint8)), "rgb")
    assert str(e.value) == CONTIG
    with pytest.raises(ValueError, match="C-contiguous"):
        io.write_image_tiff_f32(path, np.zeros((4, 3, 3), np.float32)[::2], "rgb")
    with pytest.raises(TypeError, match="^argument 'image': "):
        io.write_image_tiff_u8(path, np.zeros((2, 2, 3), np.float32), "rgb")
    before = open(path, "rb").read()
    with pytest.raises(Exception) as e:
        io.write_image_tiff_u8(path, np.zeros((5, 0, 1), np.uint8), "mono")
    assert str(e.value) == "format error: invalid dimensions: 0x5"
    assert open(path, "rb").read() == before
    with pytest.raises(Exception, match=r"\(os error 2\)$"):
        io.write_image_tiff_u8(str(tmp_path / "no" / "x.tif"), np.zeros((2, 2, 1), np.uint8), "mono")
    with pytest.raises(Exception) as e:
        io.read_image_tiff_u8(path, "mono")  # a 16-bit file
    assert str(e.value) == "Image format mismatch: TIFF is Gray(16) (Some(U16)), expected 1 channel(s) of U8"


# ---- WebP through read_image --------------------------------------------------------

@pytest.mark.parametrize("mode,lossless", [("RGB", True), ("RGB", False), ("RGBA", True), ("RGBA", False)])
def test_webp_read_equals_pil(tmp_path, mode, lossless):
    arr = sample(21, 34, len(mode), np.uint8)
    path = tmp_path / "a.webp"
    Image.fromarray(arr, mode).save(path, lossless=lossless, quality=80)
    ours = io.read_image(str(path))
    pil = np.asarray(Image.open(path).convert(mode))
    assert ours.shape == (21, 34, len(mode))
    assert np.array_equal(ours, pil)
    if lossless and mode == "RGB":  # libwebp may change the colour of transparent pixels
        assert np.array_equal(ours, arr)


def test_webp_errors(tmp_path):
    path = tmp_path / "bad.webp"
    path.write_bytes(b"RIFF\x10\x00\x00\x00WEBPjunkjunk")
    with pytest.raises(Exception) as e:
        io.read_image(str(path))
    assert type(e.value) is Exception


# ---- RVL1 ------------------------------------------------------------------------------

def header(w, h):
    return b"RVL1" + w.to_bytes(4, "little") + h.to_bytes(4, "little")


@pytest.mark.parametrize("samples,shape,body", [
    ([0, 0, 0, 0], (2, 2), b"\x40"),
    ([1], (1, 1), b"\x01\x20"),
    ([1000], (1, 1), b"\x01\x8a\xf3"),
    ([5, 3], (1, 2), b"\x02\xa1\x30"),
    ([0, 7, 7, 0, 0, 65535, 1], (1, 7), bytes([0x12, 0xE1, 0x02, 0x28, 0xEF, 0xFF, 0x3B, 0xFF, 0xFF, 0x30])),
    ([], (0, 3), b""),
])
def test_rvl_byte_vectors(samples, shape, body):
    arr = np.array(samples, np.uint16).reshape(shape[0], shape[1], 1)
    data = io.encode_image_rvl(arr)
    assert data == header(shape[1], shape[0]) + body
    back = io.decode_image_rvl(data)
    assert back.dtype == np.uint16 and back.shape == arr.shape
    assert np.array_equal(back, arr)


def test_rvl_round_trip_files_and_errors(tmp_path):
    arr = RNG.integers(0, 65536, (40, 30, 1)).astype(np.uint16)
    arr[RNG.random(arr.shape) < 0.3] = 0
    arr[0, 0, 0], arr[-1, -1, 0] = 65535, 0
    path = str(tmp_path / "d.rvl")
    io.write_image_rvl(path, arr)
    assert np.array_equal(io.read_image_rvl(path), arr)
    assert np.array_equal(io.decode_image_rvl(io.encode_image_rvl(arr) + b"\x00\xff"), arr)
    with pytest.raises(Exception) as e:
        io.read_image_rvl(str(tmp_path / "missing.rvl"))
    assert type(e.value) is Exception and str(e.value) == "No such file or directory (os error 2)"
    with pytest.raises(Exception) as e:
        io.decode_image_rvl(bytes(11))
    assert str(e.value) == "Failed to decode RVL depth image: buffer too short for 12-byte RVL header"
    with pytest.raises(Exception) as e:
        io.decode_image_rvl(b"RVL2" + bytes(8))
    assert str(e.value) == "Failed to decode RVL depth image: invalid magic bytes \u2014 expected a RVL1 payload"
    with pytest.raises(Exception, match="image 8193x8192 exceeds max 67108864 pixels$"):
        io.decode_image_rvl(header(8193, 8192))
    with pytest.raises(TypeError, match="^argument 'src': "):
        io.decode_image_rvl(bytearray(header(1, 1)))
    with pytest.raises(ValueError, match="^expected 1 channels, got 3$"):
        io.write_image_rvl(path, np.zeros((2, 2, 3), np.uint16))
    with pytest.raises(TypeError, match="^argument 'image': "):
        io.write_image_rvl(path, np.zeros((2, 2, 1), np.uint8))
    # The writer refuses what the reader would refuse; nothing is written.
    big = np.zeros((8193, 8192, 1), np.uint16)
    with pytest.raises(ValueError, match="^image 8192x8193 exceeds max 67108864 pixels$"):
        io.write_image_rvl(path, big)
    assert np.array_equal(io.read_image_rvl(path), arr)
    assert io.decode_image_rvl(io.encode_image_rvl(np.zeros((8192, 8192, 1), np.uint16))).shape == (8192, 8192, 1)


# ---- read_image -------------------------------------------------------------------------------

def png_file(path, arr, mode):
    Image.fromarray(arr, mode).save(path, "PNG")


def test_read_image_by_extension(tmp_path):
    rgb = sample(12, 9, 3, np.uint8)
    buf = pyio.BytesIO()
    Image.fromarray(rgb).save(buf, "JPEG", quality=90)
    jpeg = buf.getvalue()
    expected_jpeg = np.asarray(Image.open(pyio.BytesIO(jpeg)).convert("RGB"))
    for name in ("photo.JPG", "photo.Jpeg", "p.jpg"):
        (tmp_path / name).write_bytes(jpeg)
        assert np.array_equal(io.read_image(str(tmp_path / name)), expected_jpeg)
    io.write_image_tiff_u8(str(tmp_path / "scan.TIF"), rgb, "rgb")
    assert np.array_equal(io.read_image(str(tmp_path / "scan.TIF")), rgb)
    png_file(tmp_path / "archive.tar.png", rgb, "RGB")
    assert np.array_equal(io.read_image(str(tmp_path / "archive.tar.png")), rgb)
    assert np.array_equal(io.read_image(tmp_path / "archive.tar.png"), rgb)  # __fspath__

    gray = rgb[..., 0].copy()
    png_file(tmp_path / "g.png", gray, "L")
    assert io.read_image(str(tmp_path / "g.png")).shape == (12, 9, 1)
    (tmp_path / "g.jpg").write_bytes(_jpeg_gray(gray))
    assert io.read_image(str(tmp_path / "g.jpg")).shape == (12, 9, 1)
    import png as pypng
    rgba16 = RNG.integers(0, 65536, (5, 6, 4)).astype(np.uint16)
    with open(tmp_path / "rgba16.png", "wb") as f:
        pypng.Writer(6, 5, bitdepth=16, alpha=True, greyscale=False).write(f, rgba16.reshape(5, 24).tolist())
    out = io.read_image(str(tmp_path / "rgba16.png"))
    assert out.dtype == np.uint16 and np.array_equal(out, rgba16)
    pal = Image.fromarray(RNG.integers(0, 200, (4, 5)).astype(np.uint8), "P")
    pal.putpalette(list(range(256)) * 3)
    pal.save(tmp_path / "pal.png")
    assert np.array_equal(io.read_image(str(tmp_path / "pal.png"))[..., 0], np.asarray(pal))


def _jpeg_gray(gray):
    buf = pyio.BytesIO()
    Image.fromarray(gray, "L").save(buf, "JPEG")
    return buf.getvalue()


def test_read_image_exception_ladder(tmp_path):
    msg = "file_path must implement __fspath__ and return a valid path"
    for bad in (b"a.png", 3, None):
        with pytest.raises(TypeError) as e:
            io.read_image(bad)
        assert str(e.value) == msg

    class BytesPath:
        def __fspath__(self):
            return b"a.png"

    with pytest.raises(TypeError, match=msg):
        io.read_image(BytesPath())
    with pytest.raises(FileNotFoundError) as e:
        io.read_image(str(tmp_path / "a.bmp"))
    assert str(e.value) == f"File does not exist: {tmp_path / 'a.bmp'}"
    with pytest.raises(FileNotFoundError):
        io.read_image(str(tmp_path / "a\0b.png"))
    with pytest.raises(FileNotFoundError, match="^File does not exist: <non-utf8 path>$"):
        io.read_image(str(tmp_path / "\udcff.png"))
    for name in ("a.bmp", ".png", "noext", "trailing."):
        (tmp_path / name).write_bytes(b"x")
        with pytest.raises(ValueError) as e:
            io.read_image(str(tmp_path / name))
        assert str(e.value) == f'Unsupported file format for path "{tmp_path / name}". Supported: png, tiff, jpeg, webp'
    (tmp_path / 'q"uote.gif').write_bytes(b"x")
    with pytest.raises(ValueError, match=r'path ".*q\\"uote.gif"\.'):
        io.read_image(str(tmp_path / 'q"uote.gif'))
    os.mkdir(tmp_path / "dir.png")
    with pytest.raises(OSError) as e:
        io.read_image(str(tmp_path / "dir.png"))
    assert type(e.value) is OSError and str(e.value) == "Is a directory (os error 21)"
    (tmp_path / "junk.png").write_bytes(b"junk")
    with pytest.raises(Exception, match="^Failed to decode the png image. "):
        io.read_image(str(tmp_path / "junk.png"))
    import png as pypng
    with open(tmp_path / "ga.png", "wb") as f:
        pypng.Writer(2, 2, greyscale=True, alpha=True).write(f, [[1, 2, 3, 4], [5, 6, 7, 8]])
    with pytest.raises(ValueError) as e:
        io.read_image(str(tmp_path / "ga.png"))
    assert str(e.value) == "Unsupported PNG format: 2 channels, U8 pixel format"
    buf = pyio.BytesIO()
    Image.fromarray(sample(8, 8, 4, np.uint8), "CMYK").save(buf, "JPEG")
    (tmp_path / "k.jpg").write_bytes(buf.getvalue())
    with pytest.raises(ValueError) as e:
        io.read_image(str(tmp_path / "k.jpg"))
    assert str(e.value) == "Unsupported JPEG format: 4 channels with pixel format U8"
    png_file(tmp_path / "png.jpg", sample(4, 4, 3, np.uint8), "RGB")
    with pytest.raises(Exception) as e:
        io.read_image(str(tmp_path / "png.jpg"))
    assert type(e.value) is Exception


def test_read_image_jpeg_falls_back_to_own_engine(tmp_path):
    arr = sample(64, 64, 3, np.uint8)
    buf = pyio.BytesIO()
    Image.fromarray(arr).save(buf, "JPEG", quality=90)
    cut = buf.getvalue()[: len(buf.getvalue()) * 2 // 3]
    with pytest.raises(Exception):
        io.decode_image_jpegturbo(cut, "rgb")
    (tmp_path / "cut.jpg").write_bytes(cut)
    out = io.read_image(str(tmp_path / "cut.jpg"))
    assert np.array_equal(out, io.decode_image_jpeg(cut))


# ---- deprecated top-level functions -------------------------------------------------------------

def test_deprecated_functions_warn_then_forward(tmp_path):
    arr = sample(6, 7, 3, np.uint8)
    path = str(tmp_path / "a.png")
    io.write_image_png_u8(path, arr, "rgb")
    with pytest.warns(DeprecationWarning) as rec:
        out = zorvane.read_image_any(path)
    assert [str(w.message) for w in rec] == ["zorvane.read_image_any is deprecated. Use zorvane.io.read_image instead."]
    assert rec[0].filename == __file__  # attributed to the calling line
    assert np.array_equal(out, io.read_image(path))
    assert "Deprecated: Reads an image from a file path." in zorvane.read_image_any.__doc__
    cases = [
        (zorvane.read_image, (path,), "zorvane.read_image is deprecated. Use zorvane.io.read_image."),
        (zorvane.read_image_png_u8, (path, "rgb"),
         "zorvane.read_image_png_u8 is deprecated. Use zorvane.io.read_image_png_u8."),
        (zorvane.write_image_png_u8, (str(tmp_path / "b.png"), arr, "rgb"),
         "zorvane.write_image_png_u8 is deprecated. Use zorvane.io.write_image_png_u8."),
        (zorvane.write_image_jpeg, (str(tmp_path / "c.jpg"), arr, "rgb", 90),
         "zorvane.write_image_jpeg is deprecated. Use zorvane.io.write_image_jpeg."),
        (zorvane.read_image_jpeg, (str(tmp_path / "c.jpg"), "rgb"),
         "zorvane.read_image_jpeg is deprecated. Use zorvane.io.read_image_jpeg."),
    ]
    for fn, args, message in cases:
        with pytest.warns(DeprecationWarning) as rec:
            fn(*args)
        assert [str(w.message) for w in rec] == [message]
    assert np.array_equal(io.read_image_png_u8(str(tmp_path / "b.png"), "rgb"), arr)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            zorvane.read_image_any(path)
        # a conversion failure raises before any warning
        with pytest.raises(TypeError, match="^argument 'image': "):
            zorvane.write_image_png_u8(path, arr.astype(np.float32), "rgb")
        with pytest.raises(TypeError, match="^argument 'file_path': "):
            zorvane.read_image_jpeg(pathlib.Path(path), "rgb")


# Each file writer, with a large and a small image of its kind.
FILE_WRITERS = {
    "tiff": (lambda p, a: io.write_image_tiff_u8(p, a, "rgb"), np.uint8),
    "png": (lambda p, a: io.write_image_png_u8(p, a, "rgb"), np.uint8),
    "jpegturbo": (lambda p, a: io.write_image_jpegturbo(p, a, 90), np.uint8),
    "rvl": (lambda p, a: io.write_image_rvl(p, np.ascontiguousarray(a[..., :1])), np.uint16),
}


@pytest.mark.parametrize("name", sorted(FILE_WRITERS))
def test_writers_replace_an_existing_file(tmp_path, name):
    """Over an existing file the result is that of a truncating open: exactly
    the new stream whether it is shorter or longer, the file's own permission
    bits kept; devices such as /dev/null are written without being cut."""
    write, dtype = FILE_WRITERS[name]
    big, small = sample(96, 128, 3, dtype), sample(5, 7, 3, dtype)
    fresh = {}
    for label, arr in (("big", big), ("small", small)):
        write(str(tmp_path / f"{label}.out"), arr)
        fresh[label] = (tmp_path / f"{label}.out").read_bytes()
    assert len(fresh["big"]) > len(fresh["small"])
    target = tmp_path / "target.out"
    for arr, label in ((big, "big"), (small, "small"), (big, "big")):
        write(str(target), arr)
        assert target.read_bytes() == fresh[label]
        target.chmod(0o640)
    assert target.stat().st_mode & 0o777 == 0o640
    if os.path.exists("/dev/null"):
        write("/dev/null", small)
