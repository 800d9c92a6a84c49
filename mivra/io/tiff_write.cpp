// The in-house TIFF writer: classic little-endian TIFF, one directory, the
// samples in uncompressed strips right after the header, then the directory
// and the values that do not fit in its entries.
#include <bit>
#include <cstring>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/io/tiff.hpp"

namespace mivra::io {
namespace {

constexpr std::uint16_t kShort = 3, kLong = 4, kRational = 5;

// One directory entry. `count` is the number of TIFF values, not of vector elements: a RATIONAL
// with count 1 has two elements. The sizes come from `count` and the written bytes from `values`,
// so the two must agree or the later offsets point to the wrong place.
struct Entry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::vector<std::uint32_t> values;  // SHORT/LONG values, or numerator/denominator pairs
};

// Appends integers lowest byte first by shifting, so the output does not depend on the byte order
// of the host. It keeps only a reference: the vector must outlive it, and may be appended to
// directly between calls.
class LeWriter {
 public:
  explicit LeWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v));
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Size of the values in the file. Up to 4 bytes are stored inside the entry, more go behind the
// directory: one SHORT takes 2 bytes and stays inside, three take 6 and move out. The size
// calculation and both writing loops use this same rule.
std::size_t value_bytes(const Entry& e) { return e.count * (e.type == kShort ? 2u : e.type == kLong ? 4u : 8u); }

}  // namespace

// Builds the file as head, samples and tail, to be written in that order. On a little-endian host
// `samples` is a view of the caller's bytes, so that buffer must live as long as the result.
IoResult<TiffFileParts> encode_tiff_parts(std::span<const std::uint8_t> sample_bytes, std::size_t width,
                                          std::size_t height, std::uint8_t channels, image::PixelFormat format) {
  // Besides being meaningless, a zero width would make the row length 0, which is a divisor below.
  if (width == 0 || height == 0) {
    return std::unexpected(IoError::tiff(core::format("format error: invalid dimensions: {}x{}", width, height)));
  }
  const std::size_t item = format == image::PixelFormat::U8 ? 1 : format == image::PixelFormat::U16 ? 2 : 4;
  // Both products are checked, since a wrapped size_t could look like a small image and pass the
  // limit.
  const auto row = core::checked_product({width, channels, item});
  const auto data_len = row ? core::checked_mul(*row, height) : std::nullopt;
  constexpr std::uint64_t kMaxFile = 0xFFFFFFFFull;
  if (!data_len || width > kMaxFile || height > kMaxFile || *data_len > kMaxFile) {
    return std::unexpected(IoError::tiff(core::format(
        "format error: an image of {}x{} with {} channel(s) does not fit the 4 GiB of a classic TIFF file", width,
        height, channels)));
  }
  // The strip offsets assume exactly this many bytes, so a longer buffer is refused as well as a
  // shorter one.
  if (sample_bytes.size() != *data_len) {
    return std::unexpected(IoError::buffer_size_mismatch(sample_bytes.size(), *data_len));
  }
  const std::size_t row_bytes = *row;
  // Rounds up to the fewest rows that reach 1000000 bytes. With 3000 bytes per row that is 334
  // rows; an image 1000 rows high then has 3 strips of 334, 334 and 332 rows. A longer row gets a
  // strip of its own.
  const std::size_t rows_per_strip = (1000000 + row_bytes - 1) / row_bytes;
  const std::size_t strips = (height + rows_per_strip - 1) / rows_per_strip;

  std::vector<std::uint32_t> offsets(strips), counts(strips);
  for (std::size_t s = 0; s < strips; ++s) {
    const std::size_t rows = std::min(rows_per_strip, height - s * rows_per_strip);
    // Close to 4 GiB the added 8 could wrap this cast, but the check of the total size refuses
    // such a file before an offset is written.
    offsets[s] = static_cast<std::uint32_t>(8 + s * rows_per_strip * row_bytes);
    counts[s] = static_cast<std::uint32_t>(rows * row_bytes);
  }
  const std::uint32_t bits = static_cast<std::uint32_t>(item * 8);
  const std::uint32_t sample_format = format == image::PixelFormat::F32 ? 3 : 1;
  // TIFF wants the entries in ascending tag order, so a new one has to go in its sorted place. The
  // rows per strip may exceed the height: a 2-byte row gives 500000.
  const std::vector<Entry> entries = {
      {256, kLong, 1, {static_cast<std::uint32_t>(width)}},
      {257, kLong, 1, {static_cast<std::uint32_t>(height)}},
      {258, kShort, channels, std::vector<std::uint32_t>(channels, bits)},
      {259, kShort, 1, {1}},
      {262, kShort, 1, {channels == 1 ? 1u : 2u}},
      {273, kLong, static_cast<std::uint32_t>(strips), offsets},
      {277, kShort, 1, {channels}},
      {278, kLong, 1, {static_cast<std::uint32_t>(rows_per_strip)}},
      {279, kLong, static_cast<std::uint32_t>(strips), counts},
      {282, kRational, 1, {1, 1}},
      {283, kRational, 1, {1, 1}},
      {296, kShort, 1, {1}},
      {317, kShort, 1, {1}},
      {339, kShort, channels, std::vector<std::uint32_t>(channels, sample_format)},
  };

  // Layout: header, strips, padding to a word, directory, external values.
  const std::size_t ifd_at = 8 + *data_len + (*data_len & 1);
  // Entry count, 12 bytes per entry and the offset of the next directory: 2 + 14 * 12 + 4 = 174
  // bytes.
  const std::size_t ifd_len = 2 + entries.size() * 12 + 4;
  std::size_t external = 0;
  for (const auto& e : entries) {
    // Each external value is padded to an even length, exactly as the writing loops do. A
    // one-strip RGB file needs 6 + 8 + 8 + 6 = 28 bytes.
    if (value_bytes(e) > 4) external += value_bytes(e) + (value_bytes(e) & 1);
  }
  const std::size_t total = ifd_at + ifd_len + external;
  // The first check covered only the samples. Data just below the limit can still go past it once
  // header, directory and external values are added.
  if (total > kMaxFile) {
    return std::unexpected(IoError::tiff(core::format(
        "format error: an image of {}x{} with {} channel(s) does not fit the 4 GiB of a classic TIFF file", width,
        height, channels)));
  }

  TiffFileParts parts;
  {
    LeWriter w(parts.head);
    parts.head.insert(parts.head.end(), {'I', 'I'});
    w.u16(42);
    w.u32(static_cast<std::uint32_t>(ifd_at));
  }
  if constexpr (std::endian::native == std::endian::little) {
    parts.samples = sample_bytes;
  } else {
    // The bytes of each sample are reversed, so the two bytes 12 34 become 34 12. `samples` then
    // views `swapped`, which is why the buffer travels inside the result.
    parts.swapped.reserve(sample_bytes.size());
    for (std::size_t i = 0; i < sample_bytes.size(); i += item) {
      for (std::size_t k = item; k-- > 0;) parts.swapped.push_back(sample_bytes[i + k]);
    }
    parts.samples = parts.swapped;
  }
  std::vector<std::uint8_t>& out = parts.tail;
  out.reserve(ifd_len + external + 1);
  LeWriter w(out);
  // The pad byte belongs to the tail, so `samples` can stay an untouched view. With 493 data bytes
  // the directory starts at 8 + 493 + 1 = 502.
  if (*data_len & 1) out.push_back(0);

  // File offset of the next external value. It advances in entry order, the order in which the
  // second loop writes the values.
  std::size_t next_external = ifd_at + ifd_len;
  w.u16(static_cast<std::uint16_t>(entries.size()));
  for (const auto& e : entries) {
    w.u16(e.tag);
    w.u16(e.type);
    w.u32(e.count);
    const std::size_t n = value_bytes(e);
    if (n > 4) {
      w.u32(static_cast<std::uint32_t>(next_external));
      next_external += n + (n & 1);
    } else {
      const std::size_t at = out.size();
      for (std::uint32_t v : e.values) {
        if (e.type == kShort) w.u16(static_cast<std::uint16_t>(v)); else w.u32(v);
      }
      // Short values sit at the start of the 4-byte field and zeros fill the rest: a single SHORT
      // of 8 becomes 08 00 00 00.
      out.resize(at + 4, 0);
    }
  }
  w.u32(0);  // no further directory
  // Second pass: the values that did not fit, with the same size test and padding as above, so
  // each lands at the offset its entry already holds.
  for (const auto& e : entries) {
    const std::size_t n = value_bytes(e);
    if (n <= 4) continue;
    for (std::uint32_t v : e.values) {
      if (e.type == kShort) w.u16(static_cast<std::uint16_t>(v)); else w.u32(v);
    }
    if (n & 1) out.push_back(0);
  }
  return parts;
}

// Joins the three parts into one buffer that owns its bytes, at the price of copying the samples.
IoResult<std::vector<std::uint8_t>> encode_tiff(std::span<const std::uint8_t> sample_bytes, std::size_t width,
                                                std::size_t height, std::uint8_t channels, image::PixelFormat format) {
  auto parts = encode_tiff_parts(sample_bytes, width, height, channels, format);
  if (!parts) return std::unexpected(parts.error());
  std::vector<std::uint8_t> out;
  out.reserve(parts->head.size() + parts->samples.size() + parts->tail.size());
  out.insert(out.end(), parts->head.begin(), parts->head.end());
  out.insert(out.end(), parts->samples.begin(), parts->samples.end());
  out.insert(out.end(), parts->tail.begin(), parts->tail.end());
  return out;
}

namespace {
// Passes the samples on as raw bytes in host order; encode_tiff_parts swaps them where needed. The
// length is in bytes, hence the sizeof(T).
template <typename T, std::size_t C>
IoResult<std::vector<std::uint8_t>> encode_typed(const image::Image<T, C>& image) {
  const auto s = image.as_slice();
  return encode_tiff({reinterpret_cast<const std::uint8_t*>(s.data()), s.size() * sizeof(T)}, image.width(),
                     image.height(), C, image::pixel_format_of<T>());
}
}  // namespace

IoResult<std::vector<std::uint8_t>> encode_image_tiff_mono8(const image::Image<std::uint8_t, 1>& i) { return encode_typed(i); }
IoResult<std::vector<std::uint8_t>> encode_image_tiff_rgb8(const image::Image<std::uint8_t, 3>& i) { return encode_typed(i); }
IoResult<std::vector<std::uint8_t>> encode_image_tiff_mono16(const image::Image<std::uint16_t, 1>& i) { return encode_typed(i); }
IoResult<std::vector<std::uint8_t>> encode_image_tiff_rgb16(const image::Image<std::uint16_t, 3>& i) { return encode_typed(i); }
IoResult<std::vector<std::uint8_t>> encode_image_tiff_mono32f(const image::Image<float, 1>& i) { return encode_typed(i); }
IoResult<std::vector<std::uint8_t>> encode_image_tiff_rgb32f(const image::Image<float, 3>& i) { return encode_typed(i); }

}  // namespace mivra::io
