// The in-house PNG writer: IHDR, IDAT, IEND only, adaptive row filters, and a
// zlib stream: setting 1 from the fast coder of deflate_fast.hpp, every other
// setting compressed by libdeflate in fixed-size pieces on the thread pool. Each piece is a complete raw DEFLATE stream; every piece but the last
// is made joinable by clearing the final-block flag of its last block and
// ending it with an empty stored block (byte aligned), so the pieces
// concatenate into one valid stream whose bytes do not depend on the thread
// count.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/io/deflate_fast.hpp"
#include "mivra/io/file.hpp"
#include "mivra/io/png.hpp"

namespace mivra::io {
namespace {

constexpr std::size_t kMaxPngSide = 0x7fffffff;
constexpr std::size_t kPieceBytes = std::size_t{512} << 10;  // filtered bytes per compressed piece
constexpr std::size_t kIdatBytes = std::size_t{1} << 20;
constexpr std::size_t kFilterBytesPerItem = std::size_t{128} << 10;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The DEFLATE level of a compression setting other than 1 (libdeflate's
// scale matches zlib's up to 9).
int zlib_level(std::optional<std::uint8_t> compression) {
  if (!compression) return 6;
  return std::min<int>(*compression, 9);
}

std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

std::uint64_t abs_sum(const std::uint8_t* row, std::size_t n) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<std::uint8_t>(std::abs(static_cast<std::int8_t>(row[i])));
  return s;
}

// Writes filter `f` of `cur` (previous row `prev`, zeros for the first row)
// into out[0..n).
void apply_filter(Filter f, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                  std::uint8_t* out) {
  const std::size_t head = std::min(bpp, n);
  switch (f) {
    case kSub:
      for (std::size_t i = 0; i < head; ++i) out[i] = cur[i];
      for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
      break;
    case kUp:
      if (prev == nullptr) {
        std::memcpy(out, cur, n);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      }
      break;
    case kAverage:
      if (prev == nullptr) {
        for (std::size_t i = 0; i < head; ++i) out[i] = cur[i];
        for (std::size_t i = bpp; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - (cur[i - bpp] >> 1));
      } else {
        for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - (prev[i] >> 1));
        for (std::size_t i = bpp; i < n; ++i) {
          out[i] = static_cast<std::uint8_t>(cur[i] - ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
        }
      }
      break;
    case kPaeth:
      if (prev == nullptr) {  // Paeth(a, 0, 0) = a: the Sub filter
        apply_filter(kSub, cur, prev, n, bpp, out);
      } else {
        for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
        for (std::size_t i = bpp; i < n; ++i) {
          out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        }
      }
      break;
    case kNone: std::memcpy(out, cur, n); break;
  }
}

// Filters one row into dst (filter byte, then n bytes): tries Up, Sub, Average,
// Paeth; the smallest sum of |signed byte| wins, a later equal sum replaces the
// best, and a sum of 0 is taken at once. `scratch` holds n bytes.
void filter_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp, std::uint8_t* dst,
                std::uint8_t* scratch) {
  constexpr Filter kOrder[] = {kUp, kSub, kAverage, kPaeth};
  std::uint8_t* best_row = dst + 1;
  std::uint8_t* trial = scratch;
  std::uint64_t best = 0;
  Filter best_filter = kUp;
  for (std::size_t k = 0; k < 4; ++k) {
    apply_filter(kOrder[k], cur, prev, n, bpp, trial);
    const std::uint64_t s = abs_sum(trial, n);
    if (k == 0 || s <= best) {
      best = s;
      best_filter = kOrder[k];
      std::swap(best_row, trial);
      if (s == 0) break;
    }
  }
  if (best_row != dst + 1) std::memcpy(dst + 1, best_row, n);
  dst[0] = best_filter;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void append_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data, std::size_t len) {
  const std::size_t at = out.size();
  out.resize(at + 12 + len);
  std::uint8_t* p = out.data() + at;
  put_u32(p, static_cast<std::uint32_t>(len));
  std::memcpy(p + 4, type, 4);
  if (len != 0) std::memcpy(p + 8, data, len);
  put_u32(p + 8 + len, static_cast<std::uint32_t>(crc32(0, p + 4, static_cast<uInt>(4 + len))));
}

struct Piece {
  std::vector<std::uint8_t> bytes;
  std::uint32_t adler = 1;
  bool ok = true;
};

// Finds, by inflating with Z_BLOCK, the bit position of the last block's
// header and the bit position where the stream ends.
bool locate_final_block(const std::vector<std::uint8_t>& bytes, std::size_t& header_bit, std::size_t& end_bit) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = const_cast<Bytef*>(bytes.data());
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::uint8_t sink[1 << 15];
  bool ok = false;
  header_bit = 0;
  for (;;) {
    zs.next_out = sink;
    zs.avail_out = sizeof sink;
    const int rc = inflate(&zs, Z_BLOCK);
    const std::size_t bit = zs.total_in * 8 - (zs.data_type & 7);
    if (rc == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in != 0)) break;
    // At a block boundary (128): after a block that was not the last (no 64)
    // the next block's header starts here; after the last one, the stream's
    // bits end here (the rest of the byte is padding, dropped at the end).
    if (zs.data_type & 128) {
      if (zs.data_type & 64) {
        end_bit = bit;
      } else {
        header_bit = bit;
      }
    }
  }
  inflateEnd(&zs);
  return ok;
}

// Turns a complete raw DEFLATE stream into one that continues: the last
// block loses its final flag and an empty stored block ends the piece on a
// byte boundary.
bool make_joinable(std::vector<std::uint8_t>& bytes) {
  std::size_t header_bit = 0, end_bit = 0;
  if (!locate_final_block(bytes, header_bit, end_bit)) return false;
  bytes[header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (header_bit % 8)));
  const std::size_t used = (end_bit + 7) / 8;
  bytes.resize(used);
  if (end_bit % 8 != 0) bytes[used - 1] &= static_cast<std::uint8_t>((1u << (end_bit % 8)) - 1);
  // Stored-block header (BFINAL 0, BTYPE 00): three zero bits from end_bit,
  // padding to the byte, then LEN 0 and NLEN 0xFFFF.
  bytes.resize((end_bit + 3 + 7) / 8, 0);
  bytes.insert(bytes.end(), {0x00, 0x00, 0xFF, 0xFF});
  return true;
}

// Raw DEFLATE of data[begin, end) at `level`.
void deflate_piece(const std::uint8_t* data, std::size_t begin, std::size_t end, bool last, int level, Piece& piece) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (c == nullptr) {
    piece.ok = false;
    return;
  }
  const std::size_t len = end - begin;
  piece.bytes.resize(libdeflate_deflate_compress_bound(c, len));
  const std::size_t n = libdeflate_deflate_compress(c, data + begin, len, piece.bytes.data(), piece.bytes.size());
  libdeflate_free_compressor(c);
  piece.bytes.resize(n);
  piece.ok = n != 0 && (last || make_joinable(piece.bytes));
  piece.adler = libdeflate_adler32(1, data + begin, len);
}
// The zlib stream (header, pieces, Adler-32) of `data` at `level`.
IoResult<std::vector<std::uint8_t>> zlib_stream(const std::uint8_t* data, std::size_t len, int level) {
  const std::size_t pieces = std::max<std::size_t>(1, (len + kPieceBytes - 1) / kPieceBytes);
  std::vector<Piece> parts(pieces);
  core::parallel_for_items(pieces, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t begin = i * kPieceBytes;
      const std::size_t end = std::min(len, begin + kPieceBytes);
      deflate_piece(data, begin, end, i + 1 == pieces, level, parts[i]);
    }
  });
  std::size_t total = 6;
  uLong adler = 1;
  for (std::size_t i = 0; i < pieces; ++i) {
    if (!parts[i].ok) return std::unexpected(IoError::png_encoding("compression failed"));
    total += parts[i].bytes.size();
    const std::size_t begin = i * kPieceBytes;
    const std::size_t plen = std::min(len, begin + kPieceBytes) - begin;
    adler = adler32_combine(adler, parts[i].adler, static_cast<z_off_t>(plen));
  }
  // zlib's header for this level: FLEVEL 0 below 2, 1 below 6, 2 at 6, else 3.
  const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (0x78u << 8) | (flevel << 6);
  header += 31 - header % 31;
  std::vector<std::uint8_t> z(total);
  z[0] = static_cast<std::uint8_t>(header >> 8);
  z[1] = static_cast<std::uint8_t>(header);
  std::size_t at = 2;
  for (auto& p : parts) {
    if (!p.bytes.empty()) std::memcpy(z.data() + at, p.bytes.data(), p.bytes.size());
    at += p.bytes.size();
  }
  put_u32(z.data() + at, static_cast<std::uint32_t>(adler));
  return z;
}

std::uint8_t channels_of(std::uint8_t color_type) {
  switch (color_type) {
    case kPngGray: return 1;
    case kPngRgb: return 3;
    case kPngIndexed: return 1;
    case kPngGrayAlpha: return 2;
    case kPngRgba: return 4;
  }
  return 0;
}

}  // namespace

IoResult<> write_png_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, std::size_t width,
                          std::size_t height, std::uint8_t bit_depth, std::uint8_t color_type,
                          std::optional<std::uint8_t> compression) {
  if (width == 0) return std::unexpected(IoError::png_encoding("Zero width not allowed"));
  if (height == 0) return std::unexpected(IoError::png_encoding("Zero height not allowed"));
  if (width > kMaxPngSide || height > kMaxPngSide) {
    return std::unexpected(IoError::png_encoding(
        core::format("Image dimensions {}x{} exceed the PNG limit of {} pixels per side", width, height, kMaxPngSide)));
  }
  const std::uint8_t channels = channels_of(color_type);
  if (channels == 0 || (bit_depth != 8 && bit_depth != 16)) {
    return std::unexpected(IoError::png_encoding("Invalid color type or bit depth"));
  }
  const auto bits = core::checked_product({width, channels, bit_depth});
  const auto row_bytes = bits ? std::optional<std::size_t>((*bits + 7) / 8) : std::nullopt;
  const auto raw_len = row_bytes ? core::checked_mul(*row_bytes, height) : std::nullopt;
  const auto filtered_len = raw_len ? core::checked_add(*raw_len, height) : std::nullopt;
  if (!filtered_len) return std::unexpected(IoError::png_encoding("Image too large to encode"));
  if (data.size() != *raw_len) {
    return std::unexpected(IoError::png_encoding(core::format("wrong data size, expected {} got {}", *raw_len, data.size())));
  }
  const std::size_t n = *row_bytes;
  const std::size_t bpp = std::max<std::size_t>(1, channels * bit_depth / 8);

  std::unique_ptr<std::uint8_t[]> filtered(new std::uint8_t[*filtered_len]);
  const std::size_t rows_per_item = std::max<std::size_t>(1, kFilterBytesPerItem / n);
  core::for_row_groups(height, rows_per_item, [&](std::size_t, std::size_t y0, std::size_t y1) {
    std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[n]);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* cur = data.data() + y * n;
      const std::uint8_t* prev = y == 0 ? nullptr : cur - n;
      filter_row(cur, prev, n, bpp, filtered.get() + y * (n + 1), scratch.get());
    }
  });

  auto z = compression == 1 ? IoResult<std::vector<std::uint8_t>>(zlib_fast({filtered.get(), *filtered_len}))
                            : zlib_stream(filtered.get(), *filtered_len, zlib_level(compression));
  if (!z) return std::unexpected(z.error());
  filtered.reset();

  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  std::uint8_t ihdr[13];
  put_u32(ihdr, static_cast<std::uint32_t>(width));
  put_u32(ihdr + 4, static_cast<std::uint32_t>(height));
  ihdr[8] = bit_depth;
  ihdr[9] = color_type;
  ihdr[10] = 0;  // deflate
  ihdr[11] = 0;  // adaptive filtering
  ihdr[12] = 0;  // not interlaced
  append_chunk(out, "IHDR", ihdr, sizeof ihdr);

  // IDAT chunks of kIdatBytes, laid out first and then filled (and their CRCs
  // computed) in parallel.
  const std::size_t zlen = z->size();
  const std::size_t chunks = (zlen + kIdatBytes - 1) / kIdatBytes;
  const std::size_t base = out.size();
  out.resize(base + zlen + 12 * chunks);
  core::parallel_for_items(chunks, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t off = i * kIdatBytes;
      const std::size_t len = std::min(kIdatBytes, zlen - off);
      std::uint8_t* p = out.data() + base + i * (kIdatBytes + 12);
      put_u32(p, static_cast<std::uint32_t>(len));
      std::memcpy(p + 4, "IDAT", 4);
      std::memcpy(p + 8, z->data() + off, len);
      put_u32(p + 8 + len, static_cast<std::uint32_t>(crc32(0, p + 4, static_cast<uInt>(4 + len))));
    }
  });
  append_chunk(out, "IEND", nullptr, 0);
  return {};
}

IoResult<> write_png_impl(std::string_view file_path, std::span<const std::uint8_t> data, std::size_t width,
                          std::size_t height, std::uint8_t bit_depth, std::uint8_t color_type) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 2);
  if (auto r = write_png_into(out, data, width, height, bit_depth, color_type, std::nullopt); !r) return r;
  return write_file(file_path, out);
}

std::vector<std::uint8_t> convert_buf_u16_u8(std::span<const std::uint16_t> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(samples[i]);
  }
  return out;
}

namespace {
template <std::size_t C>
IoResult<> encode_u8(const image::Image<std::uint8_t, C>& image, std::vector<std::uint8_t>& out,
                     std::optional<std::uint8_t> compression, std::uint8_t color_type) {
  const auto bytes = image.as_slice();
  out.reserve(out.size() + bytes.size() / 2);
  return write_png_into(out, bytes, image.width(), image.height(), 8, color_type, compression);
}
template <std::size_t C>
IoResult<> encode_u16(const image::Image<std::uint16_t, C>& image, std::vector<std::uint8_t>& out,
                      std::optional<std::uint8_t> compression, std::uint8_t color_type) {
  const auto bytes = convert_buf_u16_u8(image.as_slice());
  out.reserve(out.size() + bytes.size() / 2);
  return write_png_into(out, bytes, image.width(), image.height(), 16, color_type, compression);
}
}  // namespace

IoResult<> encode_image_png_gray8(const image::Image<std::uint8_t, 1>& image, std::vector<std::uint8_t>& out,
                                  std::optional<std::uint8_t> compression) {
  return encode_u8(image, out, compression, kPngGray);
}
IoResult<> encode_image_png_rgb8(const image::Image<std::uint8_t, 3>& image, std::vector<std::uint8_t>& out,
                                 std::optional<std::uint8_t> compression) {
  return encode_u8(image, out, compression, kPngRgb);
}
IoResult<> encode_image_png_rgba8(const image::Image<std::uint8_t, 4>& image, std::vector<std::uint8_t>& out,
                                  std::optional<std::uint8_t> compression) {
  return encode_u8(image, out, compression, kPngRgba);
}
IoResult<> encode_image_png_gray16(const image::Image<std::uint16_t, 1>& image, std::vector<std::uint8_t>& out,
                                   std::optional<std::uint8_t> compression) {
  return encode_image_png_gray16_slice(image.as_slice(), image.width(), image.height(), out, compression);
}
IoResult<> encode_image_png_rgb16(const image::Image<std::uint16_t, 3>& image, std::vector<std::uint8_t>& out,
                                  std::optional<std::uint8_t> compression) {
  return encode_u16(image, out, compression, kPngRgb);
}
IoResult<> encode_image_png_rgba16(const image::Image<std::uint16_t, 4>& image, std::vector<std::uint8_t>& out,
                                   std::optional<std::uint8_t> compression) {
  return encode_u16(image, out, compression, kPngRgba);
}
IoResult<> encode_image_png_gray16_slice(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                                         std::vector<std::uint8_t>& out, std::optional<std::uint8_t> compression) {
  const std::size_t expected = core::saturating_mul(width, height);
  if (samples.size() != expected) return std::unexpected(IoError::buffer_size_mismatch(samples.size(), expected));
  const auto bytes = convert_buf_u16_u8(samples);
  out.reserve(out.size() + bytes.size() / 2);
  return write_png_into(out, bytes, width, height, 16, kPngGray, compression);
}

}  // namespace mivra::io
