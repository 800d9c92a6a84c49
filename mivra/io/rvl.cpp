/*
 * Packs 16-bit samples into alternating zero and non-zero runs, and unpacks them again. The
 * encoder puts the 12-byte header straight into the output vector, then sends counts and deltas
 * through a nibble writer that appends to the same vector, so the header comes first and the flush
 * last. The decoder checks the header and pixel count before it allocates, and each run against
 * the pixels left before it writes. Both sides start the delta base at 0 and carry it across zero
 * runs, so they must change together.
 */
#include "mivra/io/rvl.hpp"

#include <cstdlib>

#include "mivra/core/fmt.hpp"

namespace mivra::io {

RvlSamples::RvlSamples(std::size_t n) {
  // calloc may return null for a size of 0, which would look like a failed allocation, so n = 0
  // asks for one element while size_ stays 0.
  data_.reset(static_cast<std::uint16_t*>(std::calloc(n == 0 ? 1 : n, sizeof(std::uint16_t))));
  if (data_) size_ = n;
}
// The memory comes from calloc, so it must go back through free rather than the default delete[].
void RvlSamples::Free::operator()(std::uint16_t* p) const { std::free(p); }

namespace {

class NibbleWriter {
 public:
  explicit NibbleWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint8_t nibble) {
    if (pending_) {
      out_.push_back(static_cast<std::uint8_t>(high_ << 4 | nibble));
      pending_ = false;
    } else {
      high_ = nibble;
      pending_ = true;
    }
  }
  void put_vle(std::uint32_t v) {
    // The test comes last so that 0 still takes one nibble. 2000 goes out as 8, A, F, 3.
    do {
      std::uint8_t group = v & 7;
      v >>= 3;
      if (v != 0) group |= 8;
      put(group);
    } while (v != 0);
  }
  void flush() {
    if (pending_) out_.push_back(static_cast<std::uint8_t>(high_ << 4));
    pending_ = false;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::uint8_t high_ = 0;
  bool pending_ = false;
};

class NibbleReader {
 public:
  explicit NibbleReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool next(std::uint8_t& nibble) {
    const std::size_t byte = pos_ >> 1;
    if (byte >= data_.size()) return false;
    nibble = (pos_ & 1) ? data_[byte] & 15 : data_[byte] >> 4;
    ++pos_;
    return true;
  }
  // Reads one variable-length value; the error text on failure.
  const char* vle(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 11; ++i) {
      std::uint8_t n;
      if (!next(n)) return "unexpected end of nibble stream";
      // Ten groups fill bits 0 to 29, which leaves the eleventh only bits 30 and 31: its bit 2
      // would be bit 32 of the value, and its bit 3 would ask for a twelfth group.
      if (i == 10) {
        if (n & 4) return "variable-length value exceeds u32 range";
        if (n & 8) return "variable-length value too long";
        value |= std::uint32_t{n} << 30;
        return nullptr;
      }
      value |= std::uint32_t{n & 7u} << (3 * i);
      if ((n & 8) == 0) return nullptr;
    }
    return nullptr;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<std::uint8_t> encode_rvl_stream(std::span<const std::uint16_t> samples, std::uint32_t width,
                                            std::uint32_t height) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + samples.size());
  out.insert(out.end(), {'R', 'V', 'L', '1'});
  put_le32(out, width);
  put_le32(out, height);
  NibbleWriter w(out);
  const std::size_t n = samples.size();
  std::size_t i = 0;
  std::int32_t previous = 0;
  while (i < n) {
    // One of the two runs takes sample i, so each pass advances. Trailing zeros end with a
    // non-zero count of 0.
    std::size_t zeros = 0;
    while (i + zeros < n && samples[i + zeros] == 0) ++zeros;
    std::size_t nonzeros = 0;
    while (i + zeros + nonzeros < n && samples[i + zeros + nonzeros] != 0) ++nonzeros;
    w.put_vle(static_cast<std::uint32_t>(zeros));
    w.put_vle(static_cast<std::uint32_t>(nonzeros));
    for (std::size_t k = 0; k < nonzeros; ++k) {
      const std::int32_t cur = samples[i + zeros + k];
      const std::int32_t d = cur - previous;
      // Zig-zag keeps small deltas of either sign short: 5 becomes 10 and -2 becomes 3.
      w.put_vle(static_cast<std::uint32_t>(d) << 1 ^ static_cast<std::uint32_t>(d >> 31));
      previous = cur;
    }
    i += zeros + nonzeros;
  }
  w.flush();
  return out;
}

IoResult<RvlImage> decode_rvl_stream(std::span<const std::uint8_t> bytes) {
  const auto fail = [](std::string_view text) { return std::unexpected(IoError::rvl_decoding(text)); };
  if (bytes.size() < 12) return fail("buffer too short for 12-byte RVL header");
  if (bytes[0] != 'R' || bytes[1] != 'V' || bytes[2] != 'L' || bytes[3] != '1') {
    return fail(core::format("invalid magic bytes \u2014 expected a {} payload", "RVL1"));
  }
  RvlImage img;
  img.width = get_le32(bytes.data() + 4);
  img.height = get_le32(bytes.data() + 8);
  const std::uint64_t total = std::uint64_t{img.width} * img.height;
  if (total > kRvlMaxPixels) {
    return fail(core::format("image {}x{} exceeds max {} pixels", img.width, img.height, kRvlMaxPixels));
  }
  if (total == 0) return img;
  img.samples = RvlSamples(total);
  if (img.samples.data() == nullptr) return std::unexpected(IoError::allocation_failed(total * 2));
  NibbleReader r(bytes.subspan(12));
  std::uint64_t filled = 0;
  std::uint16_t previous = 0;
  for (;;) {
    std::uint32_t zeros, nonzeros;
    if (const char* e = r.vle(zeros)) return fail(e);
    // filled is 64-bit, so a count near 2^32 cannot wrap the sum past this check.
    if (filled + zeros > total) return fail("zero run overruns the declared image size");
    if (filled + zeros == total) break;
    if (const char* e = r.vle(nonzeros)) return fail(e);
    if (filled + zeros + nonzeros > total) return fail("non-zero run overruns the declared image size");
    if (zeros == 0 && nonzeros == 0) return fail("stream makes no progress (empty zero and non-zero runs)");
    // The zero run is only skipped over, as the buffer starts zeroed.
    std::uint16_t* dst = img.samples.data() + filled + zeros;
    for (std::uint32_t j = 0; j < nonzeros; ++j) {
      std::uint32_t c;
      if (const char* e = r.vle(c)) return fail(e);
      // Undoes the zig-zag modulo 2^32: c = 3 gives 1 ^ 0xFFFFFFFF, which is -2, so a previous 5
      // becomes 3. The sum is then cut to 16 bits, so an oversized delta wraps instead of failing.
      const std::uint32_t d = (c >> 1) ^ (0u - (c & 1));
      previous = static_cast<std::uint16_t>(previous + d);
      dst[j] = previous;
    }
    filled += std::uint64_t{zeros} + nonzeros;
    if (filled == total) break;
  }
  return img;
}

}  // namespace mivra::io
