/*
 * Compares erosion and dilation, byte for byte, with a slow reference that visits element cells
 * one at a time, and pins the masks and size errors of the element builders. Seeded random images
 * go through expect_definition, which computes the reference once per mode and operation, then
 * runs detail::morph with the scalar and the vector row kernels against it. The shapes and sizes
 * are picked to reach the separate box, cross and run paths and the folding of oversized elements.
 * Further tests cover thread counts, mismatched or empty images and padded sizes that overflow.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/morphology/kernels.hpp"
#include "mivra/imgproc/morphology/ops.hpp"
#include "mivra/imgproc/morphology/ops_internal.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::morphology {
namespace {

using image::Image;
using padding::PaddingMode;

// Constant takes outside pixels from a given value; the other modes map an outside coordinate back
// to a source pixel.
constexpr PaddingMode kModes[] = {PaddingMode::Constant, PaddingMode::Replicate, PaddingMode::Reflect101,
                                  PaddingMode::Reflect, PaddingMode::Wrap};

// Rows are joined by " / ", so an element of width 0 still shows its height: 3 rows give two
// separators, while height 0 gives an empty string.
std::string mask_text(const StructuringElement& e) {
  std::string s;
  for (std::size_t i = 0; i < e.height; ++i) {
    if (i) s += " / ";
    for (std::size_t j = 0; j < e.width; ++j) s += e.member(i, j) ? 'x' : '.';
  }
  return s;
}

// The half sides are fractional, so odd sizes lean to the bottom right. For 3 x 3 both are 1.5:
// cell (1, 0) gives 0.25 / 2.25 + 2.25 / 2.25 = 1.11 and is out, while (2, 2) gives 0.22 and is
// in. For 1 x 1 the only cell sums to 2, leaving no member.
TEST(MorphologyKernels, EllipseMasksOfSmallSizes) {
  struct Case {
    std::size_t h, w;
    const char* mask;
  };
  const Case cases[] = {
      {1, 1, "."},
      {2, 2, ".x / xx"},
      {3, 3, "... / .xx / .xx"},
      {4, 4, "..x. / .xxx / xxxx / .xxx"},
      {5, 5, "..... / .xxxx / .xxxx / .xxxx / .xxxx"},
      {6, 6, "...x.. / .xxxxx / .xxxxx / xxxxxx / .xxxxx / .xxxxx"},
      {7, 7, "....... / ..xxxx. / .xxxxxx / .xxxxxx / .xxxxxx / .xxxxxx / ..xxxx."},
      {3, 5, "..... / .xxxx / .xxxx"},
      {2, 4, "..x. / xxxx"},
  };
  // Case lists height first but ellipse_kernel takes width first; the 3 x 5 and 2 x 4 masks would
  // expose a swap.
  for (const Case& c : cases) EXPECT_EQ(mask_text(ellipse_kernel(c.w, c.h).value()), c.mask) << c.h << "x" << c.w;
}

TEST(MorphologyKernels, CrossAndBoxAndOverflow) {
  EXPECT_EQ(mask_text(cross_kernel(3).value()), ".x. / xxx / .x.");
  // An even side puts the middle at n / 2 = 2, so the arms are one cell longer upwards and to the
  // left.
  EXPECT_EQ(mask_text(cross_kernel(4).value()), "..x. / ..x. / xxxx / ..x.");
  EXPECT_EQ(mask_text(box_kernel(2).value()), "xx / xx");
  EXPECT_TRUE(box_kernel(0).value().mask.empty());
  // 2^33 * 2^33 = 2^66 does not fit a 64-bit size.
  EXPECT_FALSE(box_kernel(std::size_t{1} << 33).has_value());
  EXPECT_FALSE(ellipse_kernel(std::size_t{1} << 40, std::size_t{1} << 30).has_value());
  EXPECT_FALSE(ellipse_kernel(1, std::size_t{1} << 63).has_value());  // more cells than any array holds
}

TEST(MorphologyKernels, ElementsForAnImageFoldLikeTheWholeElement) {
  // Built without the whole element, the same mask as folding the whole one;
  // sides up to 2 * image side + 1 are the element itself.
  for (const PaddingMode mode : kModes) {
    for (const std::size_t ih : {1, 2, 3, 6}) {
      for (const std::size_t iw : {1, 4, 5}) {
        // Sides start at 0 to include elements without cells. An image side of 1 allows 3 cells,
        // so 3 stays whole and 6 folds; an image side of 6 allows 13, so 12 stays whole and 15
        // folds.
        for (std::size_t kh = 0; kh < 30; kh += 3) {
          for (std::size_t kw = 0; kw < 30; kw += 4) {
            const auto whole = ellipse_kernel(kw, kh).value();
            const auto built = element_for_image(ElementShape::Ellipse, kh, kw, ih, iw, mode).value();
            const auto folded = fold_element(whole, ih, iw, mode);
            // fold_element returns nothing when neither side is too long, and the whole element is
            // then the expected one.
            EXPECT_EQ(mask_text(built), mask_text(folded ? *folded : whole)) << kh << "x" << kw << " " << ih << "x" << iw;
          }
          for (const auto shape : {ElementShape::Box, ElementShape::Cross}) {
            const auto whole = (shape == ElementShape::Box ? box_kernel(kh) : cross_kernel(kh)).value();
            const auto built = element_for_image(shape, kh, kh, ih, iw, mode).value();
            const auto folded = fold_element(whole, ih, iw, mode);
            EXPECT_EQ(mask_text(built), mask_text(folded ? *folded : whole)) << kh << " " << ih << "x" << iw;
          }
        }
      }
    }
  }
  // A height of 2^63 folds to 2 * 32 + 1 = 65, and the width of 1 is below 97 and stays. Only the
  // sides are checked, because ellipse_kernel cannot build the whole element to compare with.
  const auto huge = element_for_image(ElementShape::Ellipse, std::size_t{1} << 63, 1, 32, 48, PaddingMode::Wrap);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->height, 65u);
  EXPECT_EQ(huge->width, 1u);
}

// Cell-by-cell definition: pad, then min/max over the member cells.
template <std::size_t C>
std::vector<std::uint8_t> reference(const Image<std::uint8_t, C>& src, const StructuringElement& e, PaddingMode mode,
                                    std::uint8_t value, bool dilate) {
  const std::size_t w = src.width(), h = src.height();
  std::vector<std::uint8_t> out(w * h * C, 0);
  // Coordinates are signed because the element reaches above and left of the image. Row and column
  // are mapped independently, so a corner pixel combines both mappings.
  const auto sample = [&](std::ptrdiff_t y, std::ptrdiff_t x, std::size_t c) -> std::uint8_t {
    const bool inside = y >= 0 && x >= 0 && y < static_cast<std::ptrdiff_t>(h) && x < static_cast<std::ptrdiff_t>(w);
    if (!inside && mode == PaddingMode::Constant) return value;
    const std::size_t yy = padding::map_coordinate(mode, y, h), xx = padding::map_coordinate(mode, x, w);
    return src.row(yy)[xx * C + c];
  };
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        // Without a member cell, best stays 0 for erosion as well as dilation, matching the zero
        // fill in morph.
        bool any = false;
        std::uint8_t best = 0;
        for (std::size_t ky = 0; ky < e.height; ++ky)
          for (std::size_t kx = 0; kx < e.width; ++kx) {
            if (!e.member(ky, kx)) continue;
            // The sums are converted before the anchor is subtracted: y = 0, ky = 0 and height 3
            // must give -1, not a wrapped unsigned value.
            const std::uint8_t v =
                sample(static_cast<std::ptrdiff_t>(y + ky) - static_cast<std::ptrdiff_t>(e.height / 2),
                       static_cast<std::ptrdiff_t>(x + kx) - static_cast<std::ptrdiff_t>(e.width / 2), c);
            // The first member replaces the initial 0; otherwise an erosion could never rise above
            // it.
            best = !any ? v : (dilate ? std::max(best, v) : std::min(best, v));
            any = true;
          }
        out[(y * w + x) * C + c] = best;
      }
  return out;
}

// Covers the dispatch in morph: boxes, crosses small enough for the direct path, an 8 x 8 cross
// past its 7 x 7 limit, ellipses read as runs, and elements with no member or no cell.
std::vector<StructuringElement> elements() {
  std::vector<StructuringElement> es;
  for (std::size_t n : {1, 2, 3, 5, 8}) {
    es.push_back(box_kernel(n).value());
    es.push_back(cross_kernel(n).value());
  }
  es.push_back(ellipse_kernel(5, 3).value());
  es.push_back(ellipse_kernel(7, 7).value());
  es.push_back(ellipse_kernel(4, 9).value());
  es.push_back(ellipse_kernel(1, 1).value());  // no member
  es.push_back(box_kernel(0).value());
  // Width comes first, so this is "x.x / .xx": two runs on one row, and run lengths of both 1 and
  // 2.
  StructuringElement odd{3, 2, {1, 0, 1, 0, 1, 1}};
  es.push_back(odd);
  return es;
}

// Every mode, erosion and dilation, with the scalar primitives and the
// vector ones on every target, against the cell-by-cell definition.
template <std::size_t C>
void expect_definition(const Image<std::uint8_t, C>& src, const StructuringElement& e) {
  const std::size_t w = src.width(), h = src.height();
  for (const PaddingMode mode : kModes) {
    for (const bool dil : {false, true}) {
      const auto want = reference(src, e, mode, 77, dil);
      const auto check = [&](const detail::RowKernels& kernels) {
        // Prefilled with 1 so that an element without members must really write its zeros.
        auto dst = Image<std::uint8_t, C>::from_size_val({w, h}, 1).value();
        std::array<std::uint8_t, C> constant;
        constant.fill(77);
        // A failed ASSERT leaves only this lambda, so the remaining kernels, modes and operations
        // still run.
        ASSERT_TRUE(detail::morph(src, dst, e, mode, constant, kernels).has_value());
        const auto got = dst.as_slice();
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin()))
            << "C=" << C << " " << w << "x" << h << " mask " << mask_text(e) << " mode "
            << padding::padding_mode_name(mode) << " dilate " << dil;
      };
      check(dil ? detail::kScalarMax : detail::kScalarMin);
      testing::for_each_simd_target([&] { check(dil ? detail::kVectorMax : detail::kVectorMin); });
    }
  }
}

template <std::size_t C>
void check_all(std::size_t w, std::size_t h) {
  // The seed depends only on the size, so a failing case gets the same pixels on every run.
  const auto src = testing::random_image<std::uint8_t, C>(w, h, static_cast<std::uint32_t>(w * 31 + h));
  for (const auto& e : elements()) expect_definition(src, e);
}

TEST(Morphology, MatchesTheCellByCellDefinition) {
  check_all<1>(37, 23);
  check_all<3>(19, 41);
  // On 3 x 2 pixels the limits are 7 columns and 5 rows, so the 8 x 8 elements fold both ways.
  check_all<4>(3, 2);
  check_all<1>(1, 1);
  check_all<3>(70, 1);
}

// Boxes take their own paths: up to 4 source rows combined at once, row
// windows over bands of 32 rows beyond, passes of four shifted copies along
// the row. The table crosses each path's edges: rows around the vector widths
// (16, 32, 64 bytes), an element side at and past 2 * image side + 1, 1-pixel
// images, heights over several bands and window blocks, even and lopsided
// sides.
template <std::size_t C>
void check_box(std::size_t w, std::size_t h, std::size_t kh, std::size_t kw) {
  const auto src = testing::random_image<std::uint8_t, C>(w, h, static_cast<std::uint32_t>(w * 131 + h * 7 + kh));
  // Built by hand because box_kernel makes square elements only.
  expect_definition(src, StructuringElement{kw, kh, core::SizedVector<std::uint8_t>(kh * kw, 1)});
}

TEST(Morphology, BoxesMatchTheCellByCellDefinition) {
  struct Case {
    std::size_t c, w, h, kh, kw;
  };
  // A width of 16 widens its windows once, to 4 pixels, then combines four copies; 17 widens
  // twice, to 16, then overlaps two copies one pixel apart. Heights of 33 and 40 exceed the 32-row
  // band, while 6 cuts the band to 30 rows.
  const Case cases[] = {
      {1, 63, 9, 3, 3},   {1, 64, 9, 3, 3},   {1, 65, 9, 3, 3},  {3, 21, 6, 3, 3},   {3, 22, 6, 3, 3},
      {4, 16, 5, 4, 4},   {4, 17, 5, 2, 4},   {3, 11, 8, 4, 1},  {1, 33, 7, 1, 4},   {1, 2, 3, 3, 3},
      {3, 1, 1, 3, 3},    {4, 1, 6, 3, 3},    {1, 5, 1, 3, 3},   {1, 1, 1, 15, 15},  {3, 1, 40, 15, 15},
      {4, 40, 1, 15, 15}, {1, 7, 3, 15, 15},  {3, 7, 3, 7, 7},   {1, 70, 70, 15, 15}, {3, 65, 41, 15, 5},
      {1, 129, 37, 5, 17}, {4, 20, 70, 33, 3}, {1, 66, 70, 40, 2}, {3, 24, 50, 6, 16}, {1, 31, 45, 31, 31},
      {1, 17, 23, 9, 1},  {3, 12, 34, 1, 9},  {4, 33, 9, 8, 5},
  };
  // The channel count is a template argument, so the runtime value has to select an instantiation.
  for (const Case& c : cases) {
    if (c.c == 1) check_box<1>(c.w, c.h, c.kh, c.kw);
    if (c.c == 3) check_box<3>(c.w, c.h, c.kh, c.kw);
    if (c.c == 4) check_box<4>(c.w, c.h, c.kh, c.kw);
  }
}

TEST(Morphology, SameBytesAtOneThreadAndAtAll) {
  const auto src = testing::random_image<std::uint8_t, 3>(301, 257, 5);
  // One element per strategy: rows combined directly, window blocks shorter than a band, a block
  // taller than a band, and runs.
  for (const auto& e : {box_kernel(3).value(), box_kernel(15).value(), box_kernel(40).value(), ellipse_kernel(9, 5).value()}) {
    // 257 rows in tasks of up to 40.
    testing::expect_thread_invariant(257, 32, [&] {
      auto out = Image<std::uint8_t, 3>::from_size_val({301, 257}, 0).value();
      EXPECT_TRUE(erode<3>(src, out, e, PaddingMode::Reflect101, {0, 0, 0}).has_value());
      return out;
    });
  }
}

TEST(Morphology, SizeErrorsAndEmptyImages) {
  const auto src = testing::random_image<std::uint8_t, 1>(4, 3, 1);
  // 3 x 4 holds as many pixels as the 4 x 3 source, so comparing pixel counts alone would miss the
  // mismatch.
  auto dst = Image<std::uint8_t, 1>::from_size_val({3, 4}, 0).value();
  const auto err = erode<1>(src, dst, box_kernel(3).value(), PaddingMode::Replicate, {0});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Invalid image size (4, 3) mismatch (3, 4)");

  auto empty_src = Image<std::uint8_t, 1>::from_size_val({0, 5}, 0).value();
  auto empty_dst = Image<std::uint8_t, 1>::from_size_val({0, 5}, 0).value();
  EXPECT_TRUE(dilate<1>(empty_src, empty_dst, box_kernel(3).value(), PaddingMode::Reflect, {0}).has_value());

  // A padded size that cannot exist is refused before any allocation.
  StructuringElement wide{std::numeric_limits<std::size_t>::max() / 2, 1, {}};
  // The padded width, 2^63 + 8 with 64-bit sizes, still fits; its product with 10 rows and 3
  // channels does not. The mask can stay empty because padded_size reads only the sides.
  EXPECT_FALSE(padded_size(10, 10, wide, 3).has_value());
  StructuringElement big{std::size_t{1} << 31, std::size_t{1} << 31, {}};
  // Both padded sides fit, at 2^32 by 2^31 + 10, but four channels take the product past 2^64.
  EXPECT_FALSE(padded_size(std::size_t{1} << 31, 10, big, 4).has_value());
  EXPECT_TRUE(padded_size(10, 10, box_kernel(3).value(), 3).has_value());
}

}  // namespace
}  // namespace mivra::imgproc::morphology
