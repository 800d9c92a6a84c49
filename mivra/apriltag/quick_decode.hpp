// QuickDecode: an index over a family's codes that finds a code within a small
// Hamming distance of a sampled code by looking into four chunk buckets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mivra/apriltag/errors.hpp"

namespace mivra::apriltag {

struct QuickDecodeMatch {
  std::uint64_t code;
  std::uint16_t id;
  std::uint8_t hamming;
};

class QuickDecode {
 public:
  // Builds the index over `codes` (at most 65535) accepting up to
  // `max_hamming` (at most 3) bit errors. nbits must be at most 64.
  [[nodiscard]] static std::expected<QuickDecode, AprilTagError> create(std::size_t nbits,
                                                                       std::span<const std::uint64_t> codes,
                                                                       std::uint8_t max_hamming);

  // The first code of `codes` (the list the index was built from) within
  // max_hamming bits of `code`, scanning chunk buckets 0..3 in order.
  std::optional<QuickDecodeMatch> decode(std::uint64_t code, std::span<const std::uint64_t> codes) const;

  std::uint8_t max_hamming() const { return max_hamming_; }
  void set_max_hamming(std::uint8_t v) { max_hamming_ = v; }
  const std::array<std::vector<std::uint16_t>, 4>& bucket_ids() const { return bucket_ids_; }
  const std::array<std::vector<std::uint16_t>, 4>& bucket_offsets() const { return bucket_offsets_; }
  const std::array<std::size_t, 4>& shifts() const { return shifts_; }
  std::uint64_t mask() const { return mask_; }
  // The number of codes the index numbers.
  std::size_t code_count() const { return bucket_ids_[0].size(); }

  friend bool operator==(const QuickDecode&, const QuickDecode&) = default;

 private:
  std::array<std::vector<std::uint16_t>, 4> bucket_ids_;
  std::array<std::vector<std::uint16_t>, 4> bucket_offsets_;
  std::array<std::size_t, 4> shifts_{};
  std::uint64_t mask_ = 0;
  std::uint8_t max_hamming_ = 0;
};

}  // namespace mivra::apriltag
