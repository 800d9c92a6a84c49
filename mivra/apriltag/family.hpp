// Tag families: the cell layout and code list of one kind of AprilTag, the
// nine published AprilTag 3 families and user-defined ones, and the kind
// value that selects a family.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "mivra/apriltag/errors.hpp"
#include "mivra/apriltag/quick_decode.hpp"

namespace mivra::apriltag {

// A zero-filled pair of float lists of equal length (the sampled bit grid and
// its Laplacian while a tag is decoded).
struct SharpeningBuffer {
  std::vector<float> values;
  std::vector<float> laplacian;

  explicit SharpeningBuffer(std::size_t n = 0) : values(n, 0.0f), laplacian(n, 0.0f) {}
  void reset() {
    std::fill(values.begin(), values.end(), 0.0f);
    std::fill(laplacian.begin(), laplacian.end(), 0.0f);
  }
  friend bool operator==(const SharpeningBuffer&, const SharpeningBuffer&) = default;
};

struct TagFamily {
  std::string name;
  std::size_t width_at_border = 0;
  bool reversed_border = false;
  std::size_t total_width = 0;
  std::size_t nbits = 0;
  std::vector<std::int8_t> bit_x;
  std::vector<std::int8_t> bit_y;
  std::vector<std::uint64_t> code_data;
  std::uint8_t min_hamming = 0;
  QuickDecode quick_decode;
  SharpeningBuffer sharpening_buffer;

  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tag16_h5();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tag25_h9();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tag36_h10();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tag36_h11();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tagcircle21_h7();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tagcircle49_h12();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tagcustom48_h12();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tagstandard41_h12();
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> tagstandard52_h13();

  // A user-defined family. Its tables are checked so that decoding can never
  // read outside them: nbits at most 64, bit_x and bit_y of nbits cells each,
  // every cell inside the total_width grid, width_at_border at least 1 and a
  // grid of total_width² cells that fits in memory sizes.
  [[nodiscard]] static std::expected<TagFamily, AprilTagError> custom(
      std::string name, std::size_t width_at_border, bool reversed_border, std::size_t total_width,
      std::size_t nbits, std::vector<std::int8_t> bit_x, std::vector<std::int8_t> bit_y,
      std::vector<std::uint64_t> code_data, std::uint8_t min_hamming, std::uint8_t max_hamming);

  // The grid offset of the first cell: (width_at_border - total_width) / 2,
  // rounded toward zero.
  std::ptrdiff_t grid_origin() const {
    return (static_cast<std::ptrdiff_t>(width_at_border) - static_cast<std::ptrdiff_t>(total_width)) / 2;
  }

  friend bool operator==(const TagFamily&, const TagFamily&) = default;
};

// Checks a family's tables (see TagFamily::custom).
[[nodiscard]] std::expected<void, AprilTagError> validate_family(const TagFamily& f);

class TagFamilyKind {
 public:
  enum class Variant : std::uint8_t {
    Tag16H5 = 0,
    Tag36H11,
    Tag36H10,
    Tag25H9,
    TagCircle21H7,
    TagCircle49H12,
    TagCustom48H12,
    TagStandard41H12,
    TagStandard52H13,
    Custom,
  };

  TagFamilyKind(Variant v) : variant_(v) {}  // NOLINT: implicit by design (built-in kinds)
  static TagFamilyKind custom(std::shared_ptr<const TagFamily> family) {
    TagFamilyKind k(Variant::Custom);
    k.family_ = std::move(family);
    return k;
  }

  Variant variant() const { return variant_; }
  // The shared family of a Custom kind (null for built-in kinds).
  const std::shared_ptr<const TagFamily>& shared_family() const { return family_; }

  friend bool operator==(const TagFamilyKind& a, const TagFamilyKind& b) {
    if (a.variant_ != b.variant_) return false;
    if (a.variant_ != Variant::Custom) return true;
    if (a.family_ == b.family_) return true;
    if (!a.family_ || !b.family_) return false;
    return *a.family_ == *b.family_;
  }

 private:
  Variant variant_;
  std::shared_ptr<const TagFamily> family_;
};

// The family a kind selects: a built-in one freshly built, or a deep copy of
// a custom one.
[[nodiscard]] std::expected<TagFamily, AprilTagError> to_tag_family_impl(const TagFamilyKind& kind);

// Consumes the kind: a custom family is moved out when this kind holds its
// last reference, else copied.
[[nodiscard]] std::expected<TagFamily, AprilTagError> tag_family_from_kind(TagFamilyKind kind);

}  // namespace mivra::apriltag
