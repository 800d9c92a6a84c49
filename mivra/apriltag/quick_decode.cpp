/*
 * Builds and queries a lookup table that splits each code into four chunks and files its index
 * under every chunk value. With at most three wrong bits, at least one of the four chunks is
 * intact, so a lookup in the four matching buckets meets the code. Queries need the same code list
 * that the table was built from, since the table stores indices alone.
 */
#include "mivra/apriltag/quick_decode.hpp"

#include <bit>

namespace mivra::apriltag {

std::expected<QuickDecode, AprilTagError> QuickDecode::create(std::size_t nbits, std::span<const std::uint64_t> codes,
                                                              std::uint8_t max_hamming) {
  if (codes.size() > 65535) return std::unexpected(AprilTagError::too_many_codes(codes.size()));
  if (max_hamming > 3) return std::unexpected(AprilTagError::too_many_allowed_errors(max_hamming));
  if (nbits > 64) return std::unexpected(AprilTagError::invalid_tag_family("nbits must be at most 64"));
  // Rounds up: 49 bits give chunks of 13 bits at shifts 0, 13, 26 and 39.
  const std::size_t c = (nbits + 3) / 4;  // at most 16
  const std::size_t buckets = std::size_t{1} << c;
  QuickDecode q;
  q.mask_ = buckets - 1;
  q.max_hamming_ = max_hamming;
  for (std::size_t k = 0; k < 4; ++k) {
    q.shifts_[k] = k * c;
    auto& offs = q.bucket_offsets_[k];
    auto& ids = q.bucket_ids_[k];
    offs.assign(buckets + 1, 0);
    const auto chunk = [&](std::uint64_t w) {
      // c = 16 gives shifts up to 48; a shift of 64 never occurs.
      return static_cast<std::size_t>((w >> q.shifts_[k]) & q.mask_);
    };
    // Counts go one slot ahead, so that after the running sum bucket v spans offs[v] to offs[v +
    // 1].
    for (std::uint64_t w : codes) ++offs[chunk(w) + 1];
    for (std::size_t v = 1; v <= buckets; ++v) offs[v] = static_cast<std::uint16_t>(offs[v] + offs[v - 1]);
    ids.assign(codes.size(), 0);
    // Filling advances a copy and leaves the offsets intact; ids within a bucket stay in ascending
    // order.
    std::vector<std::uint16_t> cursor(offs.begin(), offs.end() - 1);
    for (std::size_t i = 0; i < codes.size(); ++i) ids[cursor[chunk(codes[i])]++] = static_cast<std::uint16_t>(i);
  }
  return q;
}

std::optional<QuickDecodeMatch> QuickDecode::decode(std::uint64_t code, std::span<const std::uint64_t> codes) const {
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t v = static_cast<std::size_t>((code >> shifts_[k]) & mask_);
    const auto& offs = bucket_offsets_[k];
    const auto& ids = bucket_ids_[k];
    for (std::size_t j = offs[v]; j < offs[v + 1]; ++j) {
      const std::uint16_t i = ids[j];
      if (i >= codes.size()) return std::nullopt;  // index built over another list: no match
      // Compares the full 64 bits, so differences above nbits count as errors too.
      const int d = std::popcount(code ^ codes[i]);
      if (d <= max_hamming_) return QuickDecodeMatch{code, i, static_cast<std::uint8_t>(d)};
    }
  }
  return std::nullopt;
}

}  // namespace mivra::apriltag
