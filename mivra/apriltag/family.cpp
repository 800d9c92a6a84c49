/*
 * Builds the tag families: where each code bit lies, the list of codes, the lookup index and the
 * sharpening scratch space. Built-in families go through builtin, which turns one quarter of a
 * cell layout into the whole of it; user-defined ones go through TagFamily::custom, which
 * validates the tables before it builds the index. to_tag_family_impl leads from a kind to a
 * family of its own for the caller, and AprilTagDecoder::create runs validate_family on the result
 * before using it.
 */
#include "mivra/apriltag/family.hpp"

#include <span>
#include <utility>

#include "mivra/apriltag/code_tables.hpp"
#include "mivra/core/checked.hpp"

namespace mivra::apriltag {

namespace {

// Column and row counted from the top-left cell of the border square, so negative values lie
// outside that square.
struct Cell {
  int x, y;
};

// Cell lists of a built-in family: the first quarter turned three times by
// (x, y) -> (w - 1 - y, x), then the centre cell when nbits is odd.
void build_cells(std::size_t w, std::size_t nbits, std::span<const Cell> first, TagFamily& f) {
  // nbits must be a multiple of 4 or one more than that, as in 36 or 25; otherwise some slots
  // would stay at (0, 0). first must hold at least q cells.
  const std::size_t q = nbits / 4;
  f.bit_x.resize(nbits);
  f.bit_y.resize(nbits);
  for (std::size_t i = 0; i < q; ++i) {
    int x = first[i].x, y = first[i].y;
    // With w = 8, cell (1, 1) goes to (6, 1), (6, 6) and (1, 6). These land q slots apart, so a
    // quarter turn of the tag moves a bit by q places in the code.
    for (std::size_t k = 0; k < 4; ++k) {
      f.bit_x[k * q + i] = static_cast<std::int8_t>(x);
      f.bit_y[k * q + i] = static_cast<std::int8_t>(y);
      const int nx = static_cast<int>(w) - 1 - y;
      y = x;
      x = nx;
    }
  }
  // The centre cell maps to itself under a turn, so it's stored once, in the last slot. For w = 7
  // it is (3, 3); this needs an odd w.
  if (nbits % 2 == 1) {
    f.bit_x[nbits - 1] = static_cast<std::int8_t>((static_cast<int>(w) - 1) / 2);
    f.bit_y[nbits - 1] = static_cast<std::int8_t>((static_cast<int>(w) - 1) / 2);
  }
}

std::expected<TagFamily, AprilTagError> builtin(const char* name, std::size_t w, std::size_t total, std::size_t nbits,
                                                std::uint8_t min_hamming, bool reversed,
                                                std::span<const std::uint64_t> codes, std::span<const Cell> first) {
  TagFamily f;
  f.name = name;
  f.width_at_border = w;
  f.reversed_border = reversed;
  f.total_width = total;
  f.nbits = nbits;
  build_cells(w, nbits, first, f);
  f.code_data.assign(codes.begin(), codes.end());
  f.min_hamming = min_hamming;
  // The 2 stands where custom passes its max_hamming.
  auto q = QuickDecode::create(nbits, f.code_data, 2);
  if (!q) return std::unexpected(q.error());
  f.quick_decode = std::move(*q);
  // One value for each cell of the full grid, not just for the cells that hold bits.
  f.sharpening_buffer = SharpeningBuffer(total * total);
  return f;
}

// Each list holds nbits / 4 cells, and their order fixes the bit order of the codes, so it can't
// change without the code tables. Here the row (1, 1) to (3, 1) stops before (4, 1), which is the
// first turn of (1, 1) at width 6; listing it too would read one cell twice.
constexpr Cell k16h5[] = {{1, 1}, {2, 1}, {3, 1}, {2, 2}};
constexpr Cell k25h9[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {2, 2}, {3, 2}};
// Shared by both 36-bit families, which differ in their codes and min_hamming but not in their
// layout.
constexpr Cell k36[] = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {2, 2}, {3, 2}, {4, 2}, {3, 3}};
// Row -2 lies outside the border square, two cells above its top row.
constexpr Cell kCircle21[] = {{1, -2}, {2, -2}, {3, -2}, {1, 1}, {2, 1}};
constexpr Cell kCircle49[] = {{1, -3}, {2, -3}, {3, -3}, {-1, -2}, {0, -2}, {1, -2},
                              {2, -2}, {3, -2}, {4, -2}, {5, -2}, {1, 1},  {2, 1}};
constexpr Cell kCustom48[] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {3, -2},
                              {4, -2},  {5, -2},  {6, -2}, {1, 1},  {2, 1},  {3, 1}};
// The eight cells of row -2 turn into a ring of 32, the other two into 8 inside the border; with
// the centre that makes 41.
constexpr Cell kStandard41[] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2},
                                {3, -2},  {4, -2},  {5, -2}, {1, 1},  {2, 1}};
constexpr Cell kStandard52[] = {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {3, -2}, {4, -2},
                                {5, -2},  {6, -2},  {1, 1},  {2, 1},  {3, 1},  {2, 2}};

}  // namespace

std::expected<TagFamily, AprilTagError> TagFamily::tag16_h5() {
  return builtin("tag16_h5", 6, 8, 16, 5, false, family::tag16h5::CODE_DATA, k16h5);
}
std::expected<TagFamily, AprilTagError> TagFamily::tag25_h9() {
  return builtin("tag25_h9", 7, 9, 25, 9, false, family::tag25h9::CODE_DATA, k25h9);
}
std::expected<TagFamily, AprilTagError> TagFamily::tag36_h10() {
  return builtin("tag36_h10", 8, 10, 36, 10, false, family::tag36h10::CODE_DATA, k36);
}
std::expected<TagFamily, AprilTagError> TagFamily::tag36_h11() {
  return builtin("tag36_h11", 8, 10, 36, 11, false, family::tag36h11::CODE_DATA, k36);
}
std::expected<TagFamily, AprilTagError> TagFamily::tagcircle21_h7() {
  return builtin("tagcircle21_h7", 5, 9, 21, 7, true, family::tagcircle21h7::CODE_DATA, kCircle21);
}
std::expected<TagFamily, AprilTagError> TagFamily::tagcircle49_h12() {
  return builtin("tagcircle49_h12", 5, 11, 49, 12, true, family::tagcircle49h12::CODE_DATA, kCircle49);
}
std::expected<TagFamily, AprilTagError> TagFamily::tagcustom48_h12() {
  return builtin("tagcustom48_h12", 6, 10, 48, 12, true, family::tagcustom48h12::CODE_DATA, kCustom48);
}
std::expected<TagFamily, AprilTagError> TagFamily::tagstandard41_h12() {
  return builtin("tagstandard41_h12", 5, 9, 41, 12, true, family::tagstandard41h12::CODE_DATA, kStandard41);
}
std::expected<TagFamily, AprilTagError> TagFamily::tagstandard52_h13() {
  return builtin("tagstandard52_h13", 6, 10, 52, 13, true, family::tagstandard52h13::CODE_DATA, kStandard52);
}

// Returns the first broken rule as an error. The order matters: later checks rely on the sizes
// that the earlier ones have established.
std::expected<void, AprilTagError> validate_family(const TagFamily& f) {
  using E = AprilTagError;
  // Codes are stored in 64-bit words.
  if (f.nbits > 64) return std::unexpected(E::invalid_tag_family("nbits must be at most 64"));
  if (f.width_at_border < 1) return std::unexpected(E::invalid_tag_family("width_at_border must be at least 1"));
  // The grid (total_width² floats, twice) must have a representable size; no
  // real family comes near this bound.
  constexpr std::size_t kMaxGridCells = std::size_t{1} << 24;
  const auto cells = core::checked_mul(f.total_width, f.total_width);
  // 2^24 cells allow a total_width of up to 4096. The checked product catches widths whose square
  // would wrap round to a small number.
  if (!cells || *cells > kMaxGridCells) return std::unexpected(E::invalid_tag_family("total_width is too large"));
  // Must come before the loop below, which reads both lists up to nbits.
  if (f.bit_x.size() != f.nbits || f.bit_y.size() != f.nbits) {
    return std::unexpected(E::invalid_tag_family("bit_x and bit_y must hold nbits cells each"));
  }
  const std::ptrdiff_t m = f.grid_origin();
  const auto tw = static_cast<std::ptrdiff_t>(f.total_width);
  for (std::size_t b = 0; b < f.nbits; ++b) {
    // Moves the cell from border coordinates to grid coordinates, which must run from 0 to
    // total_width - 1 to index a grid buffer.
    const std::ptrdiff_t gx = f.bit_x[b] - m, gy = f.bit_y[b] - m;
    if (gx < 0 || gy < 0 || gx >= tw || gy >= tw) {
      return std::unexpected(E::invalid_tag_family("a bit cell lies outside the total_width grid"));
    }
  }
  // The index may cover fewer codes than the list but not more, or a lookup could give an id with
  // no code behind it.
  if (f.quick_decode.code_count() > f.code_data.size()) {
    return std::unexpected(E::invalid_tag_family("the quick-decode index refers beyond code_data"));
  }
  if (f.sharpening_buffer.values.size() != f.sharpening_buffer.laplacian.size()) {
    return std::unexpected(E::invalid_tag_family("the sharpening buffer lists differ in length"));
  }
  return {};
}

std::expected<TagFamily, AprilTagError> TagFamily::custom(std::string name, std::size_t width_at_border,
                                                          bool reversed_border, std::size_t total_width,
                                                          std::size_t nbits, std::vector<std::int8_t> bit_x,
                                                          std::vector<std::int8_t> bit_y,
                                                          std::vector<std::uint64_t> code_data,
                                                          std::uint8_t min_hamming, std::uint8_t max_hamming) {
  TagFamily f;
  f.name = std::move(name);
  f.width_at_border = width_at_border;
  f.reversed_border = reversed_border;
  f.total_width = total_width;
  f.nbits = nbits;
  f.bit_x = std::move(bit_x);
  f.bit_y = std::move(bit_y);
  f.code_data = std::move(code_data);
  f.min_hamming = min_hamming;
  // Checked before the index so that nbits > 64 never reaches a shift.
  if (auto v = validate_family(f); !v) return std::unexpected(v.error());
  auto q = QuickDecode::create(nbits, f.code_data, max_hamming);
  if (!q) return std::unexpected(q.error());
  f.quick_decode = std::move(*q);
  // validate_family has limited total_width to 4096, so the product can't overflow.
  f.sharpening_buffer = SharpeningBuffer(total_width * total_width);
  return f;
}

// Built-in families are built anew on each call, index included, so a caller that needs one
// repeatedly should keep it, as AprilTagDecoder does.
std::expected<TagFamily, AprilTagError> to_tag_family_impl(const TagFamilyKind& kind) {
  using V = TagFamilyKind::Variant;
  switch (kind.variant()) {
    case V::Tag16H5: return TagFamily::tag16_h5();
    case V::Tag36H11: return TagFamily::tag36_h11();
    case V::Tag36H10: return TagFamily::tag36_h10();
    case V::Tag25H9: return TagFamily::tag25_h9();
    case V::TagCircle21H7: return TagFamily::tagcircle21_h7();
    case V::TagCircle49H12: return TagFamily::tagcircle49_h12();
    case V::TagCustom48H12: return TagFamily::tagcustom48_h12();
    case V::TagStandard41H12: return TagFamily::tagstandard41_h12();
    case V::TagStandard52H13: return TagFamily::tagstandard52_h13();
    case V::Custom: break;
  }
  // A custom kind can hold a null pointer; this turns it into an error before the dereference
  // below.
  if (!kind.shared_family()) return std::unexpected(AprilTagError::invalid_tag_family("custom kind without a family"));
  // The copy gives the caller its own sharpening buffer, so decoding with it doesn't write into
  // the shared family.
  return TagFamily(*kind.shared_family());
}

std::expected<TagFamily, AprilTagError> tag_family_from_kind(TagFamilyKind kind) {
  if (kind.variant() != TagFamilyKind::Variant::Custom) return to_tag_family_impl(kind);
  // A const family cannot be moved out of a shared holder; copying gives the
  // same value and leaves every other holder untouched.
  return to_tag_family_impl(kind);
}

}  // namespace mivra::apriltag
