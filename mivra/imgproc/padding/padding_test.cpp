/*
 * Padding is checked on single coordinates, on fixed tables, and on random images against a slow
 * definition. The helper mirror folds one coordinate by repeated reflection, and reference applies
 * it pixel by pixel to build the expected image without calling the kernels under test. The scalar
 * kernels are compared with reference first and then supply the expected bytes for the vector
 * kernels on each SIMD target. Rejected calls must return the right error and leave a destination
 * prefilled with 0xEE untouched. The last test requires the same bytes whatever the thread count.
 */
#include "mivra/imgproc/padding/padding.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/padding/padding_rows.hpp"
#include "mivra/imgproc/padding/reflect101.hpp"
#include "mivra/imgproc/parallel.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::padding {
namespace {

using image::Image;
using image::ImageError;
using image::ImageSize;

// The modes that take a border pixel from a source pixel. Constant is left out because it has no
// coordinate mapping and, unlike these, accepts an empty source.
constexpr PaddingMode kMappingModes[] = {PaddingMode::Replicate, PaddingMode::Reflect101, PaddingMode::Reflect,
                                         PaddingMode::Wrap};

// The coordinate rules as repeated mirroring, straight from their definition.
std::size_t mirror(PaddingMode mode, std::ptrdiff_t c, std::size_t n) {
  // The length is made signed first; mixed with an unsigned n, a negative c would convert to a
  // huge positive value and the comparisons and remainders below would go wrong.
  const auto sn = static_cast<std::ptrdiff_t>(n);
  switch (mode) {
    case PaddingMode::Replicate: return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(c, 0, sn - 1));
    // The remainder keeps the sign of c, so n is added and the remainder taken again: c = -5, n =
    // 3 gives -2, then 1.
    case PaddingMode::Wrap: return static_cast<std::size_t>(((c % sn) + sn) % sn);
    case PaddingMode::Reflect101:
      // With one sample, 2n - 2 is 0 and both reflections merely flip the sign, so the loop below
      // would swing between -1 and 1 forever. For n = 3 it ends: -5 becomes 5, then 4 - 5 = -1,
      // then 1.
      if (n == 1) return 0;
      while (c < 0 || c >= sn) c = c < 0 ? -c : 2 * sn - 2 - c;
      return static_cast<std::size_t>(c);
    case PaddingMode::Reflect:
      // The edge sample is repeated here, so -1 maps to 0 and n maps to n - 1. For n = 3, -5
      // becomes 4 and then 5 - 4 = 1.
      if (n == 1) return 0;
      while (c < 0 || c >= sn) c = c < 0 ? -c - 1 : 2 * sn - 1 - c;
      return static_cast<std::size_t>(c);
    // A constant border has no source coordinate; reference picks the fill value itself and does
    // not call mirror in this mode.
    case PaddingMode::Constant: break;
  }
  return 0;
}

// Callers that need to see which bytes were written pass 0xEE as the fill; the default of 0 serves
// where the whole image is compared afterwards.
template <std::size_t C>
Image<std::uint8_t, C> blank(std::size_t w, std::size_t h, std::uint8_t fill = 0) {
  return Image<std::uint8_t, C>::from_size_val({w, h}, fill).value();
}

// Copies the samples in row order, channels interleaved, so that gtest compares contents and the
// copy outlives the image.
template <std::size_t C>
std::vector<std::uint8_t> pixels(const Image<std::uint8_t, C>& img) {
  return {img.as_slice().begin(), img.as_slice().end()};
}

// dst(r, c) = src(map(r - top), map(c - left)), or the value outside the
// source in Constant mode.
template <std::size_t C>
std::vector<std::uint8_t> reference(const Image<std::uint8_t, C>& src, BorderSizes b, PaddingMode mode,
                                    std::array<std::uint8_t, C> value) {
  const std::size_t sw = src.width(), sh = src.height();
  const std::size_t dw = sw + b.left + b.right, dh = sh + b.top + b.bottom;
  std::vector<std::uint8_t> out(dw * dh * C);
  for (std::size_t r = 0; r < dh; ++r)
    for (std::size_t c = 0; c < dw; ++c) {
      // Both operands are cast before the subtraction, because r - top in unsigned arithmetic
      // would wrap for rows above the source.
      const auto y = static_cast<std::ptrdiff_t>(r) - static_cast<std::ptrdiff_t>(b.top);
      const auto x = static_cast<std::ptrdiff_t>(c) - static_cast<std::ptrdiff_t>(b.left);
      const bool inside = y >= 0 && x >= 0 && y < std::ptrdiff_t(sh) && x < std::ptrdiff_t(sw);
      for (std::size_t k = 0; k < C; ++k) {
        // In Constant mode the source is indexed only when inside holds, so a negative y or x
        // never reaches the index. The other modes first bring both coordinates into range, rows
        // and columns independently, which also defines the corners.
        out[(r * dw + c) * C + k] =
            mode == PaddingMode::Constant
                ? (inside ? src.as_slice()[(y * sw + x) * C + k] : value[k])
                : src.as_slice()[(mirror(mode, y, sh) * sw + mirror(mode, x, sw)) * C + k];
      }
    }
  return out;
}

TEST(MapCoordinate, ExamplesAndRepeatedMirroring) {
  struct Case {
    std::ptrdiff_t c;
    std::size_t n;
    std::size_t replicate, reflect101, reflect, wrap;
  };
  // The columns after c and n are replicate, reflect101, reflect and wrap. The row {3, 3}, one
  // step past the end, shows how they differ: 2 repeats the edge, 1 skips it, 2 mirrors it, and 0
  // starts over.
  const Case cases[] = {
      {-5, 3, 0, 1, 1, 1}, {7, 3, 2, 1, 1, 1}, {-1, 3, 0, 1, 0, 2}, {3, 3, 2, 1, 2, 0},
      {-1, 1, 0, 0, 0, 0}, {9, 1, 0, 0, 0, 0}, {-2, 2, 0, 0, 1, 0}, {2, 2, 1, 0, 1, 0},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(map_coordinate(PaddingMode::Replicate, t.c, t.n), t.replicate) << t.c << " " << t.n;
    EXPECT_EQ(map_coordinate(PaddingMode::Reflect101, t.c, t.n), t.reflect101) << t.c << " " << t.n;
    EXPECT_EQ(map_coordinate(PaddingMode::Reflect, t.c, t.n), t.reflect) << t.c << " " << t.n;
    EXPECT_EQ(map_coordinate(PaddingMode::Wrap, t.c, t.n), t.wrap) << t.c << " " << t.n;
  }
  // The range reaches far beyond the longest period, 18 for reflect with n = 9, so both signs go
  // through several folds at each length.
  for (PaddingMode mode : kMappingModes)
    for (std::size_t n = 1; n <= 9; ++n)
      for (std::ptrdiff_t c = -60; c <= 60; ++c) {
        ASSERT_EQ(map_coordinate(mode, c, n), mirror(mode, c, n)) << padding_mode_name(mode) << " " << c << " " << n;
      }
  // Far-away coordinates fold by the period in constant time.
  EXPECT_EQ(map_coordinate(PaddingMode::Reflect101, -4'000'000'000'001, 3), 1u);
  // The period is 6 and the coordinate leaves remainder 4, which reflects to 5 - 4 = 1.
  EXPECT_EQ(map_coordinate(PaddingMode::Reflect, 4'000'000'000'006, 3), 1u);
  // The remainder is -2, and adding 3 gives 1.
  EXPECT_EQ(map_coordinate(PaddingMode::Wrap, -4'000'000'000'001, 3), 1u);
}

TEST(Reflect101, FoldsAsOftenAsNeeded) {
  // The index fold of the kernels that read past an edge; map_coordinate's
  // reflect-101 is the same fold, checked against mirroring above.
  const std::ptrdiff_t in[] = {-1, -3, 3, 4, 5, 9, -9, 0, 6, -6, 13};
  // One negation handles -1 and -3, and one subtraction from the period handles 4, 5 and 6. The
  // values 9, -9, -6 and 13 need the remainder: 9 % 6 = 3 is already inside, and 13 % 6 = 1.
  const std::ptrdiff_t out[] = {1, 3, 3, 2, 1, 3, 3, 0, 0, 0, 1};  // n = 4, period 6
  for (std::size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(reflect101(in[i], 4), out[i]) << in[i];
  // A single sample would make the period 0 and the remainder a division by zero, so the function
  // has to return before that; an empty axis also gives 0.
  EXPECT_EQ(reflect101(-7, 1), 0);
  EXPECT_EQ(reflect101(5, 0), 0);
  // Evaluating the fold in a static_assert also requires it to stay usable in constant
  // expressions.
  static_assert(reflect101(-2, 3) == 2 && reflect101(3, 3) == 1);
}

// cv2.copyMakeBorder of [[10, 20, 30], [40, 50, 60]] with top 2, bottom 3,
// left 7, right 5 (wider than the image) and constant value 9.
TEST(SpatialPadding, MatchesCopyMakeBorderWithWideBorders) {
  struct Case {
    PaddingMode mode;
    std::vector<std::uint8_t> rows;
  };
  // Each expected image has 7 rows of 15 values, and its first value is source position x = -7, y
  // = -2. Under wrap, -7 maps to column 2 and -2 to row 0, giving 30; under reflect they map to
  // column 0 and row 1, giving 40.
  const Case cases[] = {
      {PaddingMode::Constant,
       {9, 9, 9, 9, 9, 9, 9, 9,  9,  9,  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  9,  9,  9, 9, 9, 9, 9,
        9, 9, 9, 9, 9, 9, 9, 10, 20, 30, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 40, 50, 60, 9, 9, 9, 9, 9,
        9, 9, 9, 9, 9, 9, 9, 9,  9,  9,  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,  9,  9,  9, 9, 9, 9, 9,
        9, 9, 9, 9, 9, 9, 9, 9,  9,  9,  9, 9, 9, 9, 9}},
      {PaddingMode::Replicate, {10, 10, 10, 10, 10, 10, 10, 10, 20, 30, 30, 30, 30, 30, 30,  //
                                10, 10, 10, 10, 10, 10, 10, 10, 20, 30, 30, 30, 30, 30, 30,  //
                                10, 10, 10, 10, 10, 10, 10, 10, 20, 30, 30, 30, 30, 30, 30,  //
                                40, 40, 40, 40, 40, 40, 40, 40, 50, 60, 60, 60, 60, 60, 60,  //
                                40, 40, 40, 40, 40, 40, 40, 40, 50, 60, 60, 60, 60, 60, 60,  //
                                40, 40, 40, 40, 40, 40, 40, 40, 50, 60, 60, 60, 60, 60, 60,  //
                                40, 40, 40, 40, 40, 40, 40, 40, 50, 60, 60, 60, 60, 60, 60}},
      {PaddingMode::Reflect101, {20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20,  //
                                 50, 60, 50, 40, 50, 60, 50, 40, 50, 60, 50, 40, 50, 60, 50,  //
                                 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20,  //
                                 50, 60, 50, 40, 50, 60, 50, 40, 50, 60, 50, 40, 50, 60, 50,  //
                                 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20,  //
                                 50, 60, 50, 40, 50, 60, 50, 40, 50, 60, 50, 40, 50, 60, 50,  //
                                 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20, 10, 20, 30, 20}},
      {PaddingMode::Reflect, {40, 40, 50, 60, 60, 50, 40, 40, 50, 60, 60, 50, 40, 40, 50,  //
                              10, 10, 20, 30, 30, 20, 10, 10, 20, 30, 30, 20, 10, 10, 20,  //
                              10, 10, 20, 30, 30, 20, 10, 10, 20, 30, 30, 20, 10, 10, 20,  //
                              40, 40, 50, 60, 60, 50, 40, 40, 50, 60, 60, 50, 40, 40, 50,  //
                              40, 40, 50, 60, 60, 50, 40, 40, 50, 60, 60, 50, 40, 40, 50,  //
                              10, 10, 20, 30, 30, 20, 10, 10, 20, 30, 30, 20, 10, 10, 20,  //
                              10, 10, 20, 30, 30, 20, 10, 10, 20, 30, 30, 20, 10, 10, 20}},
      {PaddingMode::Wrap, {30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20,  //
                           60, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50,  //
                           30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20,  //
                           60, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50,  //
                           30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20,  //
                           60, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50, 60, 40, 50,  //
                           30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20, 30, 10, 20}},
  };
  const auto src = Image<std::uint8_t, 1>::new_({3, 2}, {10, 20, 30, 40, 50, 60}).value();
  for (const Case& t : cases) {
    // The width is 7 + 3 + 5 = 15 and the height 2 + 2 + 3 = 7. BorderSizes is filled in the order
    // top, bottom, left, right.
    auto dst = blank<1>(15, 7);
    ASSERT_TRUE(spatial_padding<1>(src, dst, {2, 3, 7, 5}, t.mode, {9})) << padding_mode_name(t.mode);
    EXPECT_EQ(pixels(dst), t.rows) << padding_mode_name(t.mode);
  }
}

// Compares the public function with reference over small sizes, uneven borders and the five modes.
// Sources as small as 1x1 with borders up to 50 force repeated folds on both axes.
template <std::size_t C>
void check_against_reference() {
  constexpr PaddingMode kAll[] = {PaddingMode::Constant, PaddingMode::Replicate, PaddingMode::Reflect101,
                                  PaddingMode::Reflect, PaddingMode::Wrap};
  const BorderSizes borders[] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {17, 0, 0, 33}, {0, 40, 21, 0}, {35, 18, 50, 19}};
  std::array<std::uint8_t, C> value;
  // The channels get 10, 20, 30 and 40, so a fill value written to the wrong channel shows up.
  for (std::size_t k = 0; k < C; ++k) value[k] = static_cast<std::uint8_t>(10 * (k + 1));
  std::uint32_t seed = 5;
  for (ImageSize size : {ImageSize{1, 1}, ImageSize{1, 9}, ImageSize{7, 1}, ImageSize{2, 3}, ImageSize{19, 23}})
    for (const BorderSizes& b : borders)
      for (PaddingMode mode : kAll) {
        auto src = testing::random_image<std::uint8_t, C>(size.width, size.height, seed++);
        // The prefill makes a skipped byte stand out, since it would keep 0xEE instead of the
        // expected value.
        auto dst = blank<C>(size.width + b.left + b.right, size.height + b.top + b.bottom, 0xEE);
        ASSERT_TRUE(spatial_padding<C>(src, dst, b, mode, value));
        ASSERT_EQ(pixels(dst), reference<C>(src, b, mode, value))
            << padding_mode_name(mode) << " C=" << C << " " << size.width << "x" << size.height << " borders "
            << b.top << "," << b.bottom << "," << b.left << "," << b.right;
      }
}

// A failed ASSERT leaves just the helper call it occurs in, so the remaining channel counts still
// run.
TEST(SpatialPadding, EveryModeAndChannelCountMatchesDefinition) {
  check_against_reference<1>();
  check_against_reference<3>();
  check_against_reference<4>();
}

TEST(SpatialPadding, SizeErrorsComeFirstAndWriteNothing) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const auto src = testing::random_image<std::uint8_t, 3>(4, 3, 1);
  struct Case {
    const char* what;
    ImageSize dst;
    BorderSizes borders;
    ImageError error;
  };
  // The source is 4x3. In unsigned arithmetic 4 + kMax wraps to 3 and 3 + (kMax - 1) wraps to 2,
  // exactly the destination sizes given, so a plain sum would accept them. The expected error
  // reports the saturated size kMax instead.
  const Case cases[] = {
      {"one column too narrow", {7, 5}, {1, 1, 2, 2}, ImageError::invalid_image_size(7, 5, 8, 5)},
      {"one row too many", {8, 6}, {1, 1, 2, 2}, ImageError::invalid_image_size(8, 6, 8, 5)},
      // Sums that wrap around would otherwise match and write far outside.
      {"width overflows", {3, 3}, {0, 0, kMax, 0}, ImageError::invalid_image_size(3, 3, kMax, 3)},
      {"height overflows", {4, 2}, {kMax - 1, 0, 0, 0}, ImageError::invalid_image_size(4, 2, 4, kMax)},
  };
  for (const Case& t : cases) {
    for (PaddingMode mode : {PaddingMode::Constant, PaddingMode::Reflect101}) {
      auto dst = blank<3>(t.dst.width, t.dst.height, 0xEE);
      const auto r = spatial_padding<3>(src, dst, t.borders, mode, {1, 2, 3});
      ASSERT_FALSE(r) << t.what;
      EXPECT_EQ(r.error(), t.error) << t.what;
      // The size check has to precede the first write, in the constant mode as well as in a mapped
      // one.
      EXPECT_EQ(pixels(dst), std::vector<std::uint8_t>(dst.numel(), 0xEE)) << t.what;
    }
  }
  auto narrow = blank<3>(7, 5);
  // The message names the actual destination size first and the required one second: 4 + 2 + 2 = 8
  // by 3 + 1 + 1 = 5.
  EXPECT_EQ(spatial_padding<3>(src, narrow, {1, 1, 2, 2}, PaddingMode::Wrap, {}).error().message(),
            "Invalid image size (7, 5) mismatch (8, 5)");
}

TEST(SpatialPadding, EmptySourceHasNothingToMap) {
  for (ImageSize size : {ImageSize{0, 3}, ImageSize{3, 0}, ImageSize{0, 0}}) {
    const auto src = blank<4>(size.width, size.height);
    const BorderSizes b{1, 2, 3, 4};
    for (PaddingMode mode : kMappingModes) {
      // The destination has the correct size, 3 + 4 columns and 1 + 2 rows more than the source,
      // so the error can come only from the empty source.
      auto dst = blank<4>(size.width + 7, size.height + 3, 0xEE);
      const auto r = spatial_padding<4>(src, dst, b, mode, {});
      ASSERT_FALSE(r);
      // The error carries the source size and 1x1 as the size it was expected to have.
      EXPECT_EQ(r.error(), ImageError::invalid_image_size(size.width, size.height, 1, 1));
      EXPECT_EQ(pixels(dst), std::vector<std::uint8_t>(dst.numel(), 0xEE));
    }
    // A constant border needs no source pixel.
    auto dst = blank<4>(size.width + 7, size.height + 3);
    ASSERT_TRUE(spatial_padding<4>(src, dst, b, PaddingMode::Constant, {1, 2, 3, 4}));
    // The whole destination is border here, so the four fill values 1 to 4 repeat from the first
    // byte to the last.
    for (std::size_t i = 0; i < dst.numel(); ++i) ASSERT_EQ(pixels(dst)[i], i % 4 + 1);
  }
}

// The vector side gather and row copy against their scalar definitions on
// every target: rows narrower and wider than a source window, sides that are
// not whole blocks, wrap sides whose blocks jump across the row (no window),
// and sides wider than the row (reflections folded several times).
template <std::size_t C>
void check_vector_rows() {
  struct Case {
    ImageSize size;
    BorderSizes borders;
  };
  // The source window is 32 bytes. An 11-pixel row has 11 bytes with one channel and 33 with
  // three, so it falls on either side of that size. The left border of 129 on a 130-pixel row is
  // the widest that reflect-101 covers with one reflection, while 150 on a 9-pixel row needs many.
  const Case cases[] = {
      {{1, 3}, {2, 1, 9, 4}},       {{5, 2}, {1, 1, 6, 7}},         {{11, 3}, {0, 2, 16, 17}},
      {{64, 3}, {2, 2, 32, 32}},    {{67, 2}, {1, 0, 33, 21}},      {{200, 4}, {3, 3, 64, 5}},
      {{9, 2}, {0, 0, 150, 131}},   {{130, 3}, {1, 1, 129, 128}},
  };
  constexpr PaddingMode kAll[] = {PaddingMode::Constant, PaddingMode::Replicate, PaddingMode::Reflect101,
                                  PaddingMode::Reflect, PaddingMode::Wrap};
  std::array<std::uint8_t, C> value;
  for (std::size_t k = 0; k < C; ++k) value[k] = static_cast<std::uint8_t>(7 * (k + 1));
  std::uint32_t seed = 40;
  for (const Case& t : cases)
    for (PaddingMode mode : kAll) {
      const auto src = testing::random_image<std::uint8_t, C>(t.size.width, t.size.height, seed++);
      const std::size_t dw = t.size.width + t.borders.left + t.borders.right;
      const std::size_t dh = t.size.height + t.borders.top + t.borders.bottom;
      auto want = blank<C>(dw, dh, 0xEE);
      // The scalar result is checked against reference before it is used as the expected output,
      // so a later mismatch points to the vector kernels.
      ASSERT_TRUE(detail::spatial_padding_with<C>(src, want, t.borders, mode, value, detail::kScalarKernels));
      ASSERT_EQ(pixels(want), reference<C>(src, t.borders, mode, value));
      testing::for_each_simd_target([&] {
        // A fresh destination per target keeps correct bytes from the previous target from hiding
        // a skipped write.
        auto got = blank<C>(dw, dh, 0xEE);
        ASSERT_TRUE(detail::spatial_padding_with<C>(src, got, t.borders, mode, value, detail::kVectorKernels));
        testing::expect_same_bytes(pixels(got), pixels(want));
      });
    }
}

TEST(SpatialPadding, VectorRowsMatchScalarOnEveryTarget) {
  check_vector_rows<1>();
  check_vector_rows<3>();
  check_vector_rows<4>();
}

TEST(SpatialPadding, ResultsDoNotDependOnThreadCount) {
  const auto src = testing::random_image<std::uint8_t, 3>(301, 207, 9);
  const BorderSizes b{40, 37, 33, 65};
  for (PaddingMode mode : kMappingModes) {
    SCOPED_TRACE(padding_mode_name(mode));
    // Each call pads into its own image, so runs share no output. EXPECT is used because ASSERT
    // cannot return from a lambda that yields a value.
    const auto pad = [&] {
      auto out = blank<3>(301 + 98, 207 + 77);
      EXPECT_TRUE(spatial_padding<3>(src, out, b, mode, {}));
      return pixels(out);
    };
    // Comparing runs with each other would accept a result that is wrong in the same way each
    // time, so one run is tied to the definition. Neither 207 nor 77 is a multiple of 16, which
    // leaves partial row groups.
    EXPECT_EQ(pad(), reference<3>(src, b, mode, {}));
    // 207 source rows and 77 border rows, in groups of 16.
    testing::expect_thread_invariant(207 + 77, kRowsPerItem, pad);
  }
}

}  // namespace
}  // namespace mivra::imgproc::padding
