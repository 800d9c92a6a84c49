/*
 * Checks the built-in tag families, the validation of user-defined ones, the equality of kinds and
 * the fields a decoding configuration derives from its families. A table of expected rows drives
 * the first test, which builds each family from its kind and works out the expected cell positions
 * by turning the first quarter. A small valid custom family serves the kind test, which shares it,
 * copies it and alters a copy. The configuration test changes one object step by step, so the
 * order of its calls is part of what it checks.
 */
#include "mivra/apriltag/family.hpp"

#include <gtest/gtest.h>

#include "mivra/apriltag/config.hpp"
#include "mivra/core/internal.hpp"

namespace mivra::apriltag {
namespace {

// Only nbits / 4 cells are listed in first_quarter, because the test derives the other three
// quarters and the centre. The field first is the expected front entry of the code list, and codes
// is the length of that list.
struct Row {
  TagFamilyKind::Variant kind;
  const char* name;
  std::size_t width_at_border, total_width, nbits, codes;
  std::uint8_t min_hamming;
  bool reversed;
  std::uint64_t first;
  std::vector<std::pair<int, int>> first_quarter;
};

using V = TagFamilyKind::Variant;

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {V::Tag16H5, "tag16_h5", 6, 8, 16, 30, 5, false, 0x27c8, {{1, 1}, {2, 1}, {3, 1}, {2, 2}}},
      {V::Tag25H9, "tag25_h9", 7, 9, 25, 35, 9, false, 0x156f1f4, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {2, 2}, {3, 2}}},
      {V::Tag36H10, "tag36_h10", 8, 10, 36, 2320, 10, false, 0x1a42f9469,
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {2, 2}, {3, 2}, {4, 2}, {3, 3}}},
      {V::Tag36H11, "tag36_h11", 8, 10, 36, 587, 11, false, 0xd7e00984b,
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {2, 2}, {3, 2}, {4, 2}, {3, 3}}},
      {V::TagCircle21H7, "tagcircle21_h7", 5, 9, 21, 38, 7, true, 0x157863, {{1, -2}, {2, -2}, {3, -2}, {1, 1}, {2, 1}}},
      {V::TagCircle49H12, "tagcircle49_h12", 5, 11, 49, 65535, 12, true, 0xc6c921d8614a,
       {{1, -3}, {2, -3}, {3, -3}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {3, -2}, {4, -2}, {5, -2}, {1, 1}, {2, 1}}},
      {V::TagCustom48H12, "tagcustom48_h12", 6, 10, 48, 42211, 12, true, 0xd6c8ae76dff0,
       {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {3, -2}, {4, -2}, {5, -2}, {6, -2}, {1, 1}, {2, 1}, {3, 1}}},
      {V::TagStandard41H12, "tagstandard41_h12", 5, 9, 41, 2115, 12, true, 0x1bd8a64ad10,
       {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {3, -2}, {4, -2}, {5, -2}, {1, 1}, {2, 1}}},
      {V::TagStandard52H13, "tagstandard52_h13", 6, 10, 52, 48714, 13, true, 0x4064a19651ff1,
       {{-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {3, -2}, {4, -2}, {5, -2}, {6, -2}, {1, 1}, {2, 1}, {3, 1}, {2, 2}}},
  };
  return r;
}

TEST(TagFamily, BuiltInTablesAndCellRule) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    auto f = to_tag_family_impl(r.kind);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->name, r.name);
    EXPECT_EQ(f->width_at_border, r.width_at_border);
    EXPECT_EQ(f->total_width, r.total_width);
    EXPECT_EQ(f->nbits, r.nbits);
    EXPECT_EQ(f->code_data.size(), r.codes);
    EXPECT_EQ(f->code_data.front(), r.first);
    EXPECT_EQ(f->min_hamming, r.min_hamming);
    EXPECT_EQ(f->reversed_border, r.reversed);
    EXPECT_EQ(f->quick_decode.max_hamming(), 2);
    // These are fatal checks because the loops below index both lists up to nbits - 1.
    ASSERT_EQ(f->bit_x.size(), r.nbits);
    ASSERT_EQ(f->bit_y.size(), r.nbits);
    // Quarters are quarter turns of the first one; an odd count ends with the centre.
    const std::size_t q = r.nbits / 4;
    // A row with too few listed cells must stop here, before first_quarter[i] reads past its end.
    ASSERT_EQ(r.first_quarter.size(), q);
    const int w = static_cast<int>(r.width_at_border);
    for (std::size_t i = 0; i < q; ++i) {
      int x = r.first_quarter[i].first, y = r.first_quarter[i].second;
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(f->bit_x[k * q + i], x);
        EXPECT_EQ(f->bit_y[k * q + i], y);
        // One quarter turn maps (x, y) to (w - 1 - y, x), and nx is computed first because y is
        // overwritten next. With w = 6 the cell (2, 1) goes to (4, 2), (3, 4), (1, 3) and then
        // back to (2, 1).
        const int nx = w - 1 - y;
        y = x;
        x = nx;
      }
    }
    // For nbits = 25 the four quarters of 6 cells cover 24 entries, and the last one is the
    // centre, at (7 - 1) / 2 = 3 on both axes.
    if (r.nbits % 2 == 1) {
      EXPECT_EQ(f->bit_x.back(), (w - 1) / 2);
      EXPECT_EQ(f->bit_y.back(), (w - 1) / 2);
    }
    EXPECT_TRUE(validate_family(*f).has_value());  // every cell inside the grid
    EXPECT_EQ(f->sharpening_buffer.values.size(), r.total_width * r.total_width);
    // Comparing with a new buffer of the same size also proves that a freshly built family starts
    // with both lists zero-filled.
    EXPECT_EQ(f->sharpening_buffer, SharpeningBuffer(r.total_width * r.total_width));
  }
}

// The cells fit because the grid starts at (6 - 8) / 2 = -1 and so spans -1 to 6. Each call builds
// a separate object with equal contents, which the equality test relies on.
TagFamily small_custom() {
  auto f = TagFamily::custom("mine", 6, false, 8, 4, {1, 2, 3, 4}, {1, 1, 1, 1}, {0x1, 0x6, 0xa}, 2, 0);
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(TagFamily, CustomFamiliesAreValidatedWhenBuilt) {
  struct Case {
    const char* what;
    std::size_t wab, tw, nbits;
    std::vector<std::int8_t> bx, by;
    const char* message;
  };
  // Each case breaks one table rule and keeps to the others, so the message shows which check
  // fired. Cells 7 and -2 lie just outside the span -1 to 6, a width of 2^33 squares to 2^66,
  // which does not fit in 64 bits, and the 65-bit case has lists of 65 cells so that their length
  // is not what fails.
  const std::vector<Case> cases = {
      {"short cell list", 6, 8, 4, {1, 2, 3}, {1, 1, 1}, "Invalid tag family: bit_x and bit_y must hold nbits cells each"},
      {"cell outside the grid", 6, 8, 2, {1, 7}, {1, 1}, "Invalid tag family: a bit cell lies outside the total_width grid"},
      {"negative cell outside", 6, 8, 2, {1, -2}, {1, 1}, "Invalid tag family: a bit cell lies outside the total_width grid"},
      {"zero border width", 0, 8, 1, {0}, {0}, "Invalid tag family: width_at_border must be at least 1"},
      {"huge grid", 6, std::size_t{1} << 33, 1, {0}, {0}, "Invalid tag family: total_width is too large"},
      {"nbits above 64", 6, 8, 65, std::vector<std::int8_t>(65, 1), std::vector<std::int8_t>(65, 1),
       "Invalid tag family: nbits must be at most 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = TagFamily::custom("x", c.wab, false, c.tw, c.nbits, c.bx, c.by, {1, 2}, 3, 1);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.message);
  }
  // Index errors come through unchanged.
  auto f = TagFamily::custom("x", 6, false, 8, 1, {1}, {1}, {1}, 3, 4);
  // The tables are valid here, so only the last argument, a max_hamming of 4, can cause the error.
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "Allowed errors must be less than 4, got 4");
  // nbits 64 is fine.
  EXPECT_TRUE(TagFamily::custom("x", 8, false, 8, 64, std::vector<std::int8_t>(64, 1),
                                std::vector<std::int8_t>(64, 1), {~0ull}, 3, 1)
                  .has_value());
}

TEST(TagFamilyKind, EqualityAndCopies) {
  auto shared = std::make_shared<const TagFamily>(small_custom());
  const TagFamilyKind a = TagFamilyKind::custom(shared);
  const TagFamilyKind b = TagFamilyKind::custom(std::make_shared<const TagFamily>(small_custom()));
  // The two kinds hold different pointers, so this passes only through the comparison of the
  // families' contents.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, TagFamilyKind(V::Tag16H5));
  auto t36 = std::make_shared<const TagFamily>(*TagFamily::tag36_h11());
  // Equal tables are not enough: a custom kind differs from the built-in kind of the same family
  // because the variants are compared first.
  EXPECT_NE(TagFamilyKind::custom(t36), TagFamilyKind(V::Tag36H11));
  EXPECT_EQ(TagFamilyKind(V::Tag36H11), TagFamilyKind(V::Tag36H11));
  // Consuming a shared custom kind copies and leaves the shared family alone.
  auto copy = tag_family_from_kind(a);
  ASSERT_TRUE(copy.has_value());
  // The argument was a copy of a, so the family had other owners and could not be moved out.
  // Growing the result would show up in shared if the two had common storage.
  copy->code_data.push_back(7);
  EXPECT_EQ(shared->code_data.size(), 3u);
  // A changed field makes two custom kinds differ.
  TagFamily other = small_custom();
  other.name = "other";
  EXPECT_NE(a, TagFamilyKind::custom(std::make_shared<const TagFamily>(other)));
}

TEST(DecodeTagsConfig, DerivedFieldsAndAdd) {
  auto empty = DecodeTagsConfig::create({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "At least one tag family must be configured for decoding");

  auto c = DecodeTagsConfig::create({V::Tag36H11});
  ASSERT_TRUE(c.has_value());
  // The expected widths agree with width_at_border divided by the downscale factor, but not below
  // 3: 8 / 2 gives 4 here, and 5 / 2 gives 2, raised to 3, for TagCircle21H7 below. With several
  // families the smallest width counts.
  EXPECT_EQ(c->min_tag_width, 4u);
  EXPECT_TRUE(c->normal_border);
  EXPECT_FALSE(c->reversed_border);
  EXPECT_EQ(c->fit_quad_config, FitQuadConfig{});
  EXPECT_EQ(c->downscale_factor, 2u);
  EXPECT_FLOAT_EQ(c->decode_sharpening, 0.25f);
  EXPECT_EQ(DecodeTagsConfig::create({V::Tag36H11, V::Tag16H5})->min_tag_width, 3u);
  EXPECT_EQ(DecodeTagsConfig::create({V::TagCircle21H7})->min_tag_width, 3u);

  // add never raises min_tag_width and lowers it by the current factor.
  c->downscale_factor = 1;
  // With factor 1 this family would need 8 / 1 = 8, which is above the current 4, so nothing
  // changes. With factor 4 it gives 8 / 4 = 2, raised to 3, which does lower it.
  c->add(V::Tag36H11);
  EXPECT_EQ(c->min_tag_width, 4u);
  c->downscale_factor = 4;
  c->add(V::Tag36H11);
  EXPECT_EQ(c->min_tag_width, 3u);
  c->add(V::TagStandard41H12);
  EXPECT_TRUE(c->normal_border);
  EXPECT_TRUE(c->reversed_border);
  // One family from create and three added ones make four, so a repeated family is kept as a
  // further entry.
  EXPECT_EQ(c->tag_families.size(), 4u);

  // A factor of 0 is a broken invariant, reported before dividing; it changes nothing.
  const DecodeTagsConfig before = *c;
  c->downscale_factor = 0;
  try {
    c->add(V::Tag16H5);
    // FAIL returns from the test, so the checks after the try block run only when the exception
    // was caught.
    FAIL() << "add accepted a downscale factor of 0";
  } catch (const core::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "downscale_factor must be non-zero to add a family");
  }
  EXPECT_EQ(c->tag_families.size(), before.tag_families.size());
  EXPECT_EQ(c->min_tag_width, before.min_tag_width);
}

}  // namespace
}  // namespace mivra::apriltag
