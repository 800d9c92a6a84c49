// TIFF reading through libtiff on a memory buffer. libtiff's error and
// warning handlers are replaced per handle: errors are kept as the text of
// the failure, warnings dropped, and nothing reaches the process's stderr.
#include <tiffio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivra/core/fmt.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/io/tiff.hpp"

namespace mivra::io {
namespace {

// Limit on any single allocation by libtiff for one handle: 512 << 20 bytes, or 512 MiB. open()
// installs it, so a file whose tags ask for a larger block gets an error from libtiff instead of
// the memory.
constexpr tmsize_t kMaxLibtiffAlloc = tmsize_t{512} << 20;
// Bytes of one parallel read of uncompressed samples: whole huge pages of the
// destination, and few enough pieces that the pool's overhead stays small
// next to the copy.
constexpr std::uint64_t kReadPiece = std::uint64_t{4} << 20;

// The bytes libtiff reads: a memory buffer, or an open file read with pread
// (uncompressed strips then go from the file straight into the destination).
struct MemFile {
  // Null when the bytes come from a file; read_at uses it only while fd is negative.
  const std::uint8_t* data;
  std::uint64_t size;
  // Cursor of libtiff's own reads, moved by mem_read and mem_seek. read_whole_strips passes
  // explicit offsets to read_at and leaves it alone, so its threads can share one MemFile.
  std::uint64_t pos;
  std::string error;  // first error reported by libtiff
  int fd = -1;
};

// Reads up to n bytes at `offset` (fewer only at the end of the bytes);
// returns the count read.
std::uint64_t read_at(const MemFile& f, std::uint64_t offset, void* buf, std::uint64_t n) {
  // Tested first so that the subtraction below cannot wrap: mem_seek accepts positions past the
  // end, and a read there yields 0 bytes.
  if (offset >= f.size) return 0;
  const std::uint64_t k = std::min(n, f.size - offset);
  if (f.fd < 0) {
    std::memcpy(buf, f.data + offset, k);
    return k;
  }
  std::uint64_t done = 0;
  while (done < k) {
    // pread takes its offset with each call and does not move the descriptor's position, so
    // parallel pieces do not disturb each other. It may return fewer bytes than asked, hence the
    // loop.
    const ssize_t r =
        ::pread(f.fd, static_cast<std::uint8_t*>(buf) + done, k - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the file now ends before the size recorded at opening. A read error stops the
    // loop the same way, and callers see both as a short count.
    if (r <= 0) break;
    done += static_cast<std::uint64_t>(r);
  }
  return done;
}

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemFile*>(h);
  // A negative count would turn into a huge one in the unsigned cast below.
  if (n <= 0) return 0;
  const std::uint64_t done = read_at(*f, f->pos, buf, static_cast<std::uint64_t>(n));
  f->pos += done;
  return static_cast<tmsize_t>(done);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
// Seek callback. A position past the end is accepted and only shows up as an empty read later; a
// sum that does not fit 64 bits returns -1 and leaves the cursor where it was.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
  std::uint64_t to;
  if (__builtin_add_overflow(base, off, &to)) return static_cast<toff_t>(-1);
  f->pos = to;
  return to;
}
// Nothing to release here: the buffer belongs to the caller and the descriptor to the TiffFile.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->size; }
// Zero tells libtiff that no mapping is available, which leaves it with the read and seek
// callbacks.
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  // Only the first message is kept and it is never cleared, so failure() reports the earliest
  // error of the handle, not a later consequence of it.
  if (f->error.empty()) {
    char buf[512];
    // Messages longer than 511 characters are cut; vsnprintf still ends them with a null.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
  }
  return 1;  // handled: the global handler is not called
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The order matters: color_text uses the value as an index into kNames. Multiband stays last
// because it has no entry there.
enum class ColorKind { Gray, RGB, Palette, GrayA, RGBA, CMYK, CMYKA, YCbCr, Lab, Multiband };

// Colour model with the bit depth and sample count as the tags give them; bits is not yet checked
// against any depth the decoders accept.
struct ColorType {
  ColorKind kind;
  std::uint16_t bits;
  std::uint16_t samples;
};

std::string color_text(const ColorType& c) {
  static constexpr const char* kNames[] = {"Gray", "RGB", "Palette", "GrayA", "RGBA",
                                           "CMYK", "CMYKA", "YCbCr", "Lab"};
  if (c.kind == ColorKind::Multiband) {
    return core::format("Multiband { bit_depth: {}, num_samples: {} }", c.bits, c.samples);
  }
  return core::format("{}({})", kNames[static_cast<int>(c.kind)], c.bits);
}

// Zero marks the kinds that no destination can hold; layout_of and check_tiff_format both refuse a
// file on it.
std::uint8_t channels_of(ColorKind k) {
  switch (k) {
    case ColorKind::Gray: return 1;
    case ColorKind::RGB: return 3;
    case ColorKind::GrayA: return 2;
    case ColorKind::RGBA: return 4;
    default: return 0;
  }
}

// Used for files that are malformed or cannot be read, with libtiff's own text where there is one;
// unsupported() is for content that is recognised but not decoded, or not recognised at all.
IoError format_error(std::string_view text) { return IoError::tiff(core::format("format error: {}", text)); }
IoError unsupported(std::string_view text) { return IoError::tiff(core::format("unsupported error: {}", text)); }

// The first image of a buffer, open for reading.
class TiffReader {
 public:
  // The bytes are not copied, so they must outlive the reader.
  explicit TiffReader(std::span<const std::uint8_t> bytes) : file_{bytes.data(), bytes.size(), 0, {}} {}
  // Borrows the descriptor: the TiffFile must outlive the reader and remains the one that closes
  // it.
  explicit TiffReader(const TiffFile& file) : file_{nullptr, file.size(), 0, {}, file.fd()} {}
  ~TiffReader() {
    if (tif_ != nullptr) TIFFClose(tif_);
  }
  // libtiff holds the address of file_, and a copy would close the same handle twice.
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  // Must succeed before the tag and strip methods are called, since they hand tif_ to libtiff
  // unchecked. Run once per reader.
  IoResult<> open() {
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    if (!opts) return std::unexpected(format_error("out of memory"));
    // The same MemFile serves as the handlers' user data here and as the client handle of the
    // callbacks below, so an error raised during a read lands next to the bytes it concerns.
    TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &file_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &file_);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), kMaxLibtiffAlloc);
    // "m": no memory mapping, so uncompressed strips are read straight into
    // the destination.
    tif_ = TIFFClientOpenExt("memory", "rm", &file_, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                             mem_unmap, opts.get());
    if (tif_ == nullptr) return std::unexpected(failure("cannot read the TIFF header"));
    // The tags are read as 32-bit values, then widened so that later row and size arithmetic runs
    // in 64 bits.
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h)) {
      return std::unexpected(format_error("missing image dimensions"));
    }
    width_ = w;
    height_ = h;
    return {};
  }

  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

  IoResult<ColorType> color_type() const {
    // Samples and bits fall back to the TIFF defaults when their tags are absent. Photometric has
    // no default, so its absence is an error.
    std::uint16_t photometric = 0, spp = 1, bits = 1;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) {
      return std::unexpected(format_error("missing photometric interpretation"));
    }
    // Picks the kind by sample count, or Multiband when none matches. With RGB photometric, 3
    // samples give RGB, 4 give RGBA and 5 give Multiband, which has 0 channels and is refused
    // later.
    const auto by_samples = [&](std::initializer_list<std::pair<std::uint16_t, ColorKind>> table) {
      for (const auto& [n, k] : table) {
        if (spp == n) return ColorType{k, bits, spp};
      }
      return ColorType{ColorKind::Multiband, bits, spp};
    };
    switch (photometric) {
      case PHOTOMETRIC_MINISWHITE:
      // Both polarities count as gray; samples are delivered as stored, with no inversion for
      // white-is-zero files.
      case PHOTOMETRIC_MINISBLACK: return by_samples({{1, ColorKind::Gray}, {2, ColorKind::GrayA}});
      case PHOTOMETRIC_RGB: return by_samples({{3, ColorKind::RGB}, {4, ColorKind::RGBA}});
      case PHOTOMETRIC_PALETTE: return ColorType{ColorKind::Palette, bits, spp};
      case PHOTOMETRIC_SEPARATED: return by_samples({{4, ColorKind::CMYK}, {5, ColorKind::CMYKA}});
      case PHOTOMETRIC_YCBCR: return ColorType{ColorKind::YCbCr, bits, spp};
      case PHOTOMETRIC_CIELAB: return ColorType{ColorKind::Lab, bits, spp};
    }
    return std::unexpected(unsupported("unknown photometric interpretation"));
  }

  // U8 ... F64 by the sample format and bits per sample, or nothing.
  std::optional<std::string_view> sample_type() const {
    std::uint16_t bits = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
    // Names the smallest integer type that holds the samples, so 12-bit unsigned data becomes
    // "U16" and passes the format check; read_strips then refuses it by its row size.
    const auto sized = [&](std::string_view a, std::string_view b, std::string_view c,
                           std::string_view d) -> std::optional<std::string_view> {
      if (bits <= 8) return a;
      if (bits <= 16) return b;
      if (bits <= 32) return c;
      if (bits <= 64) return d;
      return std::nullopt;
    };
    switch (format) {
      case SAMPLEFORMAT_UINT: return sized("U8", "U16", "U32", "U64");
      case SAMPLEFORMAT_INT: return sized("I8", "I16", "I32", "I64");
      // Float names need an exact width; a 24-bit float has none.
      case SAMPLEFORMAT_IEEEFP:
        if (bits == 16) return "F16";
        if (bits == 32) return "F32";
        if (bits == 64) return "F64";
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool uncompressed() const {
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    return compression == COMPRESSION_NONE;
  }

  // An uncompressed image must lie in the file: refused when its samples
  // need more bytes than the whole file has, before anything is allocated
  // for them.
  IoResult<> check_stored_size() const {
    // The size of compressed data says nothing about the size of the image, so there is nothing to
    // compare.
    if (!uncompressed()) return {};
    std::uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // For separate planes this is the row of one plane, which is why the product below is
    // multiplied by spp in that case. An interleaved 8-bit RGB image of 1000x1000 has rows of 3000
    // bytes and needs 3000000.
    const auto row = static_cast<std::uint64_t>(TIFFScanlineSize64(tif_));
    std::uint64_t need = 0;
    const bool overflow = __builtin_mul_overflow(row, height_, &need) ||
                          (planar == PLANARCONFIG_SEPARATE && __builtin_mul_overflow(need, std::uint64_t{spp}, &need));
    // A necessary condition only: the file size includes header and directory, and strip offsets
    // may still point past the end. Those are checked strip by strip in read_whole_strips.
    if (overflow || need > file_.size) {
      return std::unexpected(format_error(core::format(
          "uncompressed image data of {}x{} pixels does not fit in a file of {} bytes", width_, height_, file_.size)));
    }
    return {};
  }

  // Reads every strip of the image into dst (interleaved rows of row_bytes).
  IoResult<> read_strips(std::uint8_t* dst, std::size_t row_bytes, std::uint16_t bits) {
    std::uint16_t planar = PLANARCONFIG_CONTIG, spp = 1;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    if (TIFFIsTiled(tif_)) return std::unexpected(unsupported("tiled images are not supported"));
    // With a single sample per pixel, one plane and interleaved rows are the same bytes, so such
    // files pass.
    if (planar != PLANARCONFIG_CONTIG && spp > 1) {
      return std::unexpected(unsupported("images stored plane by plane (PlanarConfiguration 2) are not supported"));
    }
    // Catches packed depths that sample_type rounded up: 100 gray pixels of 12 bits take 150 bytes
    // a row, while a U16 destination has 200.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif_)) != row_bytes) {
      return std::unexpected(unsupported(core::format("{} bits per sample", bits)));
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // Both strip loops advance by this value and would never end with zero.
    if (rows_per_strip == 0) rows_per_strip = 1;
    const std::uint32_t strips = TIFFNumberOfStrips(tif_);
    // The direct path covers as many leading strips as it can; the loop below resumes at the row
    // and strip where it stopped, or at the beginning when libtiff has to transform the samples.
    const StripPos start = reads_samples_in_place() ? read_whole_strips(dst, row_bytes, rows_per_strip, strips)
                                                    : StripPos{};
    for (std::uint64_t y = start.y, s = start.s; y < height_; y += rows_per_strip, ++s) {
      // The last strip may be shorter: 37 rows at 5 per strip leave 2 rows for strip 7.
      const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, height_ - y);
      const auto want = static_cast<tmsize_t>(rows * row_bytes);
      if (s >= strips) return std::unexpected(format_error("too few strips for the image height"));
      const tmsize_t got = TIFFReadEncodedStrip(tif_, static_cast<std::uint32_t>(s), dst + y * row_bytes, want);
      // A short strip is a failure too, so success means that every row of dst was filled.
      if (got != want) return std::unexpected(failure(core::format("strip {} is short or unreadable", s)));
    }
    return {};
  }

 private:
  // The first row and strip of a strip loop.
  struct StripPos {
    // Kept in step by both loops: y is s times the rows per strip.
    std::uint64_t y = 0, s = 0;
  };

  // Whether libtiff's read of a strip is a plain copy of its bytes: stored
  // uncompressed, in the file's first fill order (no bit reversal) and with
  // no byte swapping (native order, or 8-bit samples).
  bool reads_samples_in_place() const {
    std::uint16_t fill = FILLORDER_MSB2LSB, bits = 1;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fill);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    // 8-bit samples have no byte order, so a file of foreign endianness still qualifies; reversed
    // bits rule out every depth.
    return uncompressed() && fill == FILLORDER_MSB2LSB && (!TIFFIsByteSwapped(tif_) || bits == 8);
  }

  // Reads the strips from the first on that lie whole in the file straight
  // into dst, as libtiff would copy them: strips that follow each other in
  // the file make one run, and runs are read in pieces of kReadPiece bytes in
  // parallel. Returns the position of the first strip not read (the end, or
  // one that libtiff then reads itself and reports with its own error).
  StripPos read_whole_strips(std::uint8_t* dst, std::size_t row_bytes, std::uint32_t rows_per_strip,
                             std::uint32_t strips) const {
    struct Run {
      StripPos at;
      std::uint64_t offset, bytes;
    };
    std::vector<Run> runs;
    StripPos pos;
    for (; pos.y < height_ && pos.s < strips; pos.y += rows_per_strip, ++pos.s) {
      // Length computed from the image dimensions; the byte counts stored in the file are not
      // consulted here.
      const std::uint64_t want = std::min<std::uint64_t>(rows_per_strip, height_ - pos.y) * row_bytes;
      const std::uint64_t offset = TIFFGetStrileOffset(tif_, static_cast<std::uint32_t>(pos.s));
      std::uint64_t end = 0;
      // libtiff refuses to seek past 2^63 - 1.
      if (offset > static_cast<std::uint64_t>(INT64_MAX) || __builtin_add_overflow(offset, want, &end) ||
          end > file_.size) {
        // Not an error yet: the strips before this one are still read directly, and libtiff takes
        // over from here.
        break;
      }
      // Strips are visited in image order, so neighbours in the file are neighbours in dst as well
      // and one read can span them. Strips of 2100 bytes at offsets 200 and 2300 become one run of
      // 4200; strips stored last first each get their own run.
      if (!runs.empty() && runs.back().offset + runs.back().bytes == offset) {
        runs.back().bytes += want;
      } else {
        runs.push_back({pos, offset, want});
      }
    }
    struct Piece {
      std::size_t run;
      std::uint64_t from, bytes;
    };
    std::vector<Piece> pieces;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      // A piece never crosses into another run. A run of 10 MiB is cut into pieces of 4, 4 and 2
      // MiB.
      for (std::uint64_t from = 0; from < runs[r].bytes; from += kReadPiece) {
        pieces.push_back({r, from, std::min(kReadPiece, runs[r].bytes - from)});
      }
    }
    // One byte per piece rather than vector<bool>, whose packed bits would make threads write to
    // the same memory.
    std::vector<std::uint8_t> complete(pieces.size(), 0);
    core::parallel_for_items(pieces.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const Piece& p = pieces[i];
        const Run& run = runs[p.run];
        // p.from may reach beyond the run's first strip; the address stays right because the whole
        // run is contiguous in dst. Pieces cover separate ranges, so the writes need no lock.
        std::uint8_t* to = dst + run.at.y * row_bytes + p.from;
        complete[i] = read_at(file_, run.offset + p.from, to, p.bytes) == p.bytes;
      }
    });
    // A piece comes up short only when the file shrank after it was opened;
    // libtiff then reads its run again.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Pieces are listed in run order, so the first incomplete one gives the earliest damaged
      // run. Everything from that run on is read again, including later runs that arrived whole.
      if (!complete[i]) return runs[pieces[i].run].at;
    }
    return pos;
  }

  IoError failure(std::string_view fallback) const {
    return format_error(file_.error.empty() ? fallback : std::string_view(file_.error));
  }

  // libtiff keeps this member's address from open() on. The destructor closes tif_ in its body,
  // before members are destroyed.
  MemFile file_;
  TIFF* tif_ = nullptr;
  std::uint64_t width_ = 0, height_ = 0;
};

std::size_t bytes_of(image::PixelFormat f) { return f == image::PixelFormat::U8 ? 1 : f == image::PixelFormat::U16 ? 2 : 4; }

// The shared acceptance test of the decoders.
IoResult<> check_tiff_format(const TiffReader& reader, std::uint8_t channels, image::PixelFormat expected) {
  auto color = reader.color_type();
  if (!color) return std::unexpected(color.error());
  const auto sample = reader.sample_type();
  const std::uint8_t c = channels_of(color->kind);
  // The test for zero keeps a caller's channel count of 0 from matching an unsupported kind. Names
  // are compared as text, so signed 16-bit samples ("I16") do not pass for U16.
  if (c != 0 && c == channels && sample && *sample == image::debug_name(expected)) return {};
  return std::unexpected(IoError::image_format_mismatch(
      core::format("TIFF is {} ({}), expected {} channel(s) of {}", color_text(*color),
                   sample ? core::format("Some({})", *sample) : std::string("None"), channels,
                   image::debug_name(expected))));
}

}  // namespace

namespace {
// Opens the reader itself and leaves it open, which lets probe() ask for the compression
// afterwards.
IoResult<image::ImageLayout> layout_of(TiffReader& reader) {
  if (auto r = reader.open(); !r) return std::unexpected(r.error());
  if (exceeds_pixel_limit(reader.width(), reader.height())) {
    return std::unexpected(IoError::pixel_limit_exceeded(reader.width(), reader.height()));
  }
  auto color = reader.color_type();
  if (!color) return std::unexpected(color.error());
  const std::uint8_t channels = channels_of(color->kind);
  image::PixelFormat format;
  // Depth alone decides, so a file of 32-bit integers is laid out as F32 here and refused only by
  // check_tiff_format when it is decoded.
  switch (color->bits) {
    case 8: format = image::PixelFormat::U8; break;
    case 16: format = image::PixelFormat::U16; break;
    case 32: format = image::PixelFormat::F32; break;
    default: return std::unexpected(unsupported("unknown photometric interpretation"));
  }
  if (channels == 0) return std::unexpected(unsupported("unknown photometric interpretation"));
  if (auto r = reader.check_stored_size(); !r) return std::unexpected(r.error());
  return image::ImageLayout{{reader.width(), reader.height()}, channels, format};
}

// Checks dimensions, then format, then buffer size, then stored size. dst_bytes is untouched until
// read_strips runs, but a failure there can leave it partly filled.
IoResult<> decode_with(TiffReader& reader, std::span<std::uint8_t> dst_bytes, std::size_t width, std::size_t height,
                       std::uint8_t channels, image::PixelFormat format) {
  if (auto r = reader.open(); !r) return std::unexpected(r.error());
  if (reader.width() != width || reader.height() != height) {
    return std::unexpected(IoError::image_size_mismatch(reader.height(), reader.width(), height, width));
  }
  if (auto r = check_tiff_format(reader, channels, format); !r) return r;
  const std::size_t item = bytes_of(format);
  const std::size_t expected = (width == 0 || height == 0) ? 0 : width * height * channels;
  const std::size_t found = dst_bytes.size() / item;
  // The remainder needs its own test: 7 bytes for 3 U16 samples also divide to 3.
  if (found != expected || dst_bytes.size() % item != 0) {
    return std::unexpected(IoError::buffer_size_mismatch(found, expected));
  }
  if (expected == 0) return {};
  if (auto r = reader.check_stored_size(); !r) return r;
  return reader.read_strips(dst_bytes.data(), width * channels * item, static_cast<std::uint16_t>(item * 8));
}
}  // namespace

IoResult<image::ImageLayout> decode_image_tiff_layout(std::span<const std::uint8_t> bytes) {
  TiffReader reader(bytes);
  return layout_of(reader);
}

IoResult<> decode_tiff_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> dst_bytes, std::size_t width,
                            std::size_t height, std::uint8_t channels, image::PixelFormat format) {
  TiffReader reader(bytes);
  return decode_with(reader, dst_bytes, width, height, channels, format);
}

IoResult<TiffFile> TiffFile::open(std::string_view path) {
  // c_str() would end at the embedded null and open a different path.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(IoError::file_error_nul_path());
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::file_error(errno));
  // Owns the descriptor from here on, so the early returns below close it. Their errno is read
  // before that close can change it.
  TiffFile file(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::file_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::file_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::file_error(EINVAL));
  // Recorded once. Bytes appended later are ignored, and a file that shrinks shows up as short
  // reads.
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

TiffFile::~TiffFile() {
  // A moved-from object holds -1, so the descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

IoResult<TiffProbe> TiffFile::probe() const {
  // Each call parses the directory anew with its own reader and cursor, so probing leaves no state
  // behind for decode_into.
  TiffReader reader(*this);
  auto layout = layout_of(reader);
  if (!layout) return std::unexpected(layout.error());
  return TiffProbe{*layout, reader.uncompressed()};
}

IoResult<> TiffFile::decode_into(std::span<std::uint8_t> dst_bytes, std::size_t width, std::size_t height,
                                 std::uint8_t channels, image::PixelFormat format) const {
  TiffReader reader(*this);
  return decode_with(reader, dst_bytes, width, height, channels, format);
}

namespace {
// Views the pixels as raw bytes and derives channels and format from C and T. The image is not
// resized: it must already have the file's dimensions, or the decode fails with a size mismatch.
template <typename T, std::size_t C>
IoResult<> decode_typed(std::span<const std::uint8_t> bytes, image::Image<T, C>& dst) {
  const auto s = dst.as_slice_mut();
  return decode_tiff_into(bytes, {reinterpret_cast<std::uint8_t*>(s.data()), s.size() * sizeof(T)}, dst.width(),
                          dst.height(), C, image::pixel_format_of<T>());
}
}  // namespace

// This wrapper and the five after it differ only in the destination type, from which decode_typed
// deduces T and C.
IoResult<> decode_image_tiff_mono8(std::span<const std::uint8_t> b, image::Image<std::uint8_t, 1>& d) {
  return decode_typed(b, d);
}
IoResult<> decode_image_tiff_rgb8(std::span<const std::uint8_t> b, image::Image<std::uint8_t, 3>& d) {
  return decode_typed(b, d);
}
IoResult<> decode_image_tiff_mono16(std::span<const std::uint8_t> b, image::Image<std::uint16_t, 1>& d) {
  return decode_typed(b, d);
}
IoResult<> decode_image_tiff_rgb16(std::span<const std::uint8_t> b, image::Image<std::uint16_t, 3>& d) {
  return decode_typed(b, d);
}
IoResult<> decode_image_tiff_mono32f(std::span<const std::uint8_t> b, image::Image<float, 1>& d) {
  return decode_typed(b, d);
}
IoResult<> decode_image_tiff_rgb32f(std::span<const std::uint8_t> b, image::Image<float, 3>& d) {
  return decode_typed(b, d);
}

}  // namespace mivra::io
