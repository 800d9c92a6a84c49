/*
 * Checks the pyramid operations against slow reference versions that evaluate the defining
 * formulas element by element, and against small vectors worked by hand. Most tests build a source
 * image, allocate a destination of the expected size, run the operation, and compare a copy of the
 * destination's pixels with a reference vector. 8-bit results are compared by value and the float
 * reference results by bit pattern, so the float references must repeat the exact order of
 * products and sums. Further tests cover size errors, empty sources, the spread of a NaN and
 * independence from the thread count.
 */
#include "mivra/imgproc/pyramid/pyramid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/pyramid/pyramid_rows.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::pyramid {
namespace {

using image::Image;
using image::ImageError;
using image::ImageSize;

template <typename T, std::size_t C>
Image<T, C> make(std::size_t w, std::size_t h, std::vector<T> data) {
  return Image<T, C>::new_({w, h}, std::move(data)).value();
}

// Destinations come from here. A non-zero fill acts as a marker that shows elements an operation
// failed to write, or wrote when it should not have.
template <typename T, std::size_t C>
Image<T, C> blank(ImageSize size, T fill = T{}) {
  return Image<T, C>::from_size_val(size, fill).value();
}

// Copies the whole buffer, rows in order and channels interleaved, so that one vector comparison
// covers every element and its size.
template <typename T, std::size_t C>
std::vector<T> pixels(const Image<T, C>& img) {
  const auto s = img.as_slice();
  return {s.begin(), s.end()};
}

// The caller's seed fixes the data, so a failing size can be run again with the same pixels. Bytes
// cover the full range 0 to 255, and floats take both signs so that sums involve cancellation and
// rounding.
template <typename T, std::size_t C>
Image<T, C> random_image(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> data(w * h * C);
  if constexpr (std::is_same_v<T, float>) {
    std::uniform_real_distribution<float> dist(-300.0f, 300.0f);
    for (auto& v : data) v = dist(rng);
  } else {
    for (auto& v : data) v = static_cast<T>(rng() & 0xff);
  }
  return make<T, C>(w, h, std::move(data));
}

// Reflect-101 written as repeated mirroring, independent of the library's
// modular form.
std::size_t fold(std::ptrdiff_t i, std::size_t n) {
  const auto sn = static_cast<std::ptrdiff_t>(n);
  // Length 1 must leave here: index 1 would mirror to -1, then back to 1, without end. From length
  // 2 the loop ends, if need be after several folds: with n = 2, index -2 becomes 2 and then 2 * 2
  // - 2 - 2 = 0. n must not be 0.
  if (sn == 1) return 0;
  while (i < 0 || i >= sn) i = i < 0 ? -i : 2 * sn - 2 - i;
  return static_cast<std::size_t>(i);
}

// The taps sum to 16, so the 25 products of a 5x5 window sum to 256. That is why the references
// divide by 256 or shift right by 8.
constexpr int kTaps[5] = {1, 4, 6, 4, 1};

// Direct definitions, pixel by pixel.
template <std::size_t C>
std::vector<std::uint8_t> ref_pyrdown_u8(const Image<std::uint8_t, C>& src) {
  // w - w / 2 is the half rounded up, so width 5 gives 3 and width 1 gives 1.
  const std::size_t w = src.width(), h = src.height(), dw = w - w / 2, dh = h - h / 2;
  const auto s = src.as_slice();
  std::vector<std::uint8_t> out(dw * dh * C);
  for (std::size_t y = 0; y < dh; ++y)
    for (std::size_t x = 0; x < dw; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        int sum = 0;
        for (int i = 0; i < 5; ++i)
          for (int j = 0; j < 5; ++j) {
            // The cast to signed comes before the subtraction. For y = 0 and i = 0 the index is
            // -2, which unsigned arithmetic would wrap to a huge value.
            const std::size_t sy = fold(2 * std::ptrdiff_t(y) + i - 2, h);
            const std::size_t sx = fold(2 * std::ptrdiff_t(x) + j - 2, w);
            sum += kTaps[i] * kTaps[j] * s[(sy * w + sx) * C + c];
          }
        // No clamp is needed: the largest sum is 255 * 256 = 65280, and (65280 + 128) >> 8 is 255.
        out[(y * dw + x) * C + c] = static_cast<std::uint8_t>((sum + 128) >> 8);
      }
  return out;
}

// Doubles a line a[0..n) (element stride `step`) with the 8-bit rule.
std::vector<int> ref_double_u8(const std::vector<int>& a) {
  const std::size_t n = a.size();
  std::vector<int> o(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // The right neighbour serves both outputs. At the last sample it folds to a[n - 2], so the
    // final odd output is an average with the mirrored sample and not a copy. With n = 1 both
    // neighbours are a[0].
    const int l = a[fold(std::ptrdiff_t(i) - 1, n)], r = a[fold(std::ptrdiff_t(i) + 1, n)];
    o[2 * i] = (6 * a[i] + l + r + 4) >> 3;
    o[2 * i + 1] = (a[i] + r + 1) >> 1;
  }
  return o;
}

template <std::size_t C>
std::vector<std::uint8_t> ref_pyrup_u8(const Image<std::uint8_t, C>& src) {
  const std::size_t w = src.width(), h = src.height();
  const auto s = src.as_slice();
  // Holds values already rounded to the 8-bit range, kept as int. The rounding between the passes
  // is part of the definition, so the column pass has to start from these values and not from
  // exact ones.
  std::vector<int> mid(h * 2 * w * C);  // rows doubled first
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t c = 0; c < C; ++c) {
      std::vector<int> line(w);
      for (std::size_t x = 0; x < w; ++x) line[x] = s[(y * w + x) * C + c];
      const auto o = ref_double_u8(line);
      for (std::size_t x = 0; x < 2 * w; ++x) mid[(y * 2 * w + x) * C + c] = o[x];
    }
  std::vector<std::uint8_t> out(4 * w * h * C);
  // Vertical neighbours share a channel, so this pass treats each element of a doubled row as its
  // own column and needs no channel loop.
  for (std::size_t x = 0; x < 2 * w * C; ++x) {
    std::vector<int> col(h);
    for (std::size_t y = 0; y < h; ++y) col[y] = mid[y * 2 * w * C + x];
    const auto o = ref_double_u8(col);
    for (std::size_t y = 0; y < 2 * h; ++y) out[y * 2 * w * C + x] = static_cast<std::uint8_t>(o[y]);
  }
  return out;
}

template <std::size_t C>
std::vector<float> ref_pyrdown_f32(const Image<float, C>& src) {
  const std::size_t w = src.width(), h = src.height(), dw = w - w / 2, dh = h - h / 2;
  const auto s = src.as_slice();
  std::vector<float> out(dw * dh * C);
  for (std::size_t y = 0; y < dh; ++y)
    for (std::size_t x = 0; x < dw; ++x)
      for (std::size_t c = 0; c < C; ++c) {
        // Starting from positive zero matters for the bitwise comparison, because pyrdown_row_f32
        // also starts its sums there: adding -0 to it gives +0, not -0.
        float acc = 0.0f;
        for (int i = 0; i < 5; ++i)
          for (int j = 0; j < 5; ++j) {
            // The numerator is a small integer and the divisor a power of two, so each weight is
            // exact and equals the matching entry of kWeights.
            const float wgt = static_cast<float>(kTaps[i] * kTaps[j]) / 256.0f;
            const std::size_t sy = fold(2 * std::ptrdiff_t(y) + i - 2, h);
            const std::size_t sx = fold(2 * std::ptrdiff_t(x) + j - 2, w);
            // One product and one rounded addition per step, rows outside and columns inside.
            // Summing the rows or columns separately first could change the last bits.
            acc = acc + wgt * s[(sy * w + sx) * C + c];
          }
        out[(y * dw + x) * C + c] = acc;
      }
  return out;
}

// The float doubling table; `vertical` selects the rule for a single row.
std::vector<float> ref_double_f32(const std::vector<float>& a, bool vertical) {
  const std::size_t n = a.size();
  std::vector<float> o(2 * n);
  // A lone sample is copied twice along a row but blended with itself along a column. The results
  // differ once v + v overflows: the blend gives infinity where the copy keeps v.
  if (n == 1) {
    const float v = a[0];
    o[0] = vertical ? (6.0f * v + (v + v)) * 0.125f : v;
    o[1] = vertical ? (v + v) * 0.5f : v;
    return o;
  }
  // Both neighbours of the first sample fold to a[1], hence the factor 2.
  o[0] = (6.0f * a[0] + 2.0f * a[1]) * 0.125f;
  o[1] = (a[0] + a[1]) * 0.5f;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // The grouping is part of the expected result: left neighbour plus six times the centre first,
    // then the right neighbour.
    o[2 * i] = ((a[i - 1] + 6.0f * a[i]) + a[i + 1]) * 0.125f;
    o[2 * i + 1] = (a[i] + a[i + 1]) * 0.5f;
  }
  // The far edge does not mirror. For 0, 8, 16 the last pair is (7 * 16 + 8) / 8 = 15 and a copy
  // of 16.
  o[2 * n - 2] = (7.0f * a[n - 1] + a[n - 2]) * 0.125f;
  o[2 * n - 1] = a[n - 1];
  return o;
}

template <std::size_t C>
std::vector<float> ref_pyrup_f32(const Image<float, C>& src) {
  const std::size_t w = src.width(), h = src.height();
  const auto s = src.as_slice();
  std::vector<float> mid(h * 2 * w * C);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t c = 0; c < C; ++c) {
      std::vector<float> line(w);
      for (std::size_t x = 0; x < w; ++x) line[x] = s[(y * w + x) * C + c];
      // Rows use the copying rule for a single sample; the column pass below passes true to get
      // the blending rule.
      const auto o = ref_double_f32(line, false);
      for (std::size_t x = 0; x < 2 * w; ++x) mid[(y * 2 * w + x) * C + c] = o[x];
    }
  std::vector<float> out(4 * w * h * C);
  for (std::size_t x = 0; x < 2 * w * C; ++x) {
    std::vector<float> col(h);
    for (std::size_t y = 0; y < h; ++y) col[y] = mid[y * 2 * w * C + x];
    const auto o = ref_double_f32(col, true);
    for (std::size_t y = 0; y < 2 * h; ++y) out[y * 2 * w * C + x] = o[y];
  }
  return out;
}

// Bitwise equality, so that NaN payloads and signed zeros count.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The sizes are compared first, so memcmp never reads past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(PyramidU8, ExampleVectors) {
  {
    auto src = make<std::uint8_t, 1>(4, 1, {10, 20, 30, 40});
    auto dst = blank<std::uint8_t, 1>({2, 1});
    ASSERT_TRUE(pyrdown_u8(src, dst));
    // The window of output 0 folds to 30, 20, 10, 20, 30, with weighted sum 280. The single row is
    // used for all five rows, a factor of 16, so the result is (4480 + 128) >> 8 = 18. Output 1
    // reads 10, 20, 30, 40, 30: sum 460, then (7360 + 128) >> 8 = 29.
    EXPECT_EQ(pixels(dst), (std::vector<std::uint8_t>{18, 29}));
  }
  {
    std::vector<std::uint8_t> centre(25, 0);
    centre[12] = 255;
    auto src = make<std::uint8_t, 1>(5, 5, centre);
    auto dst = blank<std::uint8_t, 1>({3, 3});
    ASSERT_TRUE(pyrdown_u8(src, dst));
    // The centre output weighs the impulse by 36: (36 * 255 + 128) >> 8 = 36. For an outer output
    // the window folds onto index 2 twice per axis, with weight 1 each time, so a corner gets 2 *
    // 2 = 4 and an edge 2 * 6 = 12.
    EXPECT_EQ(pixels(dst), (std::vector<std::uint8_t>{4, 12, 4, 12, 36, 12, 4, 12, 4}));
  }
  struct Up {
    std::vector<std::uint8_t> row, doubled;
  };
  // For 10, 20, 30 the last pair is (180 + 20 + 20 + 4) >> 3 = 28 and (30 + 20 + 1) >> 1 = 25. The
  // final value drops below 30 because the right neighbour is mirrored.
  for (const Up& t : {Up{{10, 20, 30}, {13, 15, 20, 25, 28, 25}}, Up{{0, 8, 16}, {2, 4, 8, 12, 14, 12}}}) {
    auto src = make<std::uint8_t, 1>(3, 1, t.row);
    auto dst = blank<std::uint8_t, 1>({6, 2});
    ASSERT_TRUE(pyrup_u8(src, dst));
    // With one source row the vertical neighbours are the row itself, and (8c + 4) >> 3 and (2c +
    // 1) >> 1 both return c, so the two output rows are equal.
    std::vector<std::uint8_t> both = t.doubled;
    both.insert(both.end(), t.doubled.begin(), t.doubled.end());
    EXPECT_EQ(pixels(dst), both);
  }
}

TEST(PyramidF32, ExampleVectors) {
  {
    auto src = make<float, 1>(4, 1, {10, 20, 30, 40});
    auto dst = blank<float, 1>({2, 1});
    ASSERT_TRUE(pyrdown_f32(src, dst));
    // The same sums as in the 8-bit case, 280 / 16 and 460 / 16, now without rounding.
    EXPECT_EQ(pixels(dst), (std::vector<float>{17.5f, 28.75f}));
  }
  {
    std::vector<float> centre(25, 0.0f);
    centre[12] = 1.0f;
    auto src = make<float, 1>(5, 5, centre);
    auto dst = blank<float, 1>({3, 3});
    ASSERT_TRUE(pyrdown_f32(src, dst));
    EXPECT_EQ(pixels(dst), (std::vector<float>{0.015625f, 0.046875f, 0.015625f, 0.046875f, 0.140625f, 0.046875f,
                                               0.015625f, 0.046875f, 0.015625f}));
  }
  {
    auto src = make<float, 1>(3, 1, {0, 8, 16});
    auto dst = blank<float, 1>({6, 2});
    ASSERT_TRUE(pyrup_f32(src, dst));
    // The source matches the second 8-bit vector, but the right edge ends in 15, 16 instead of 14,
    // 12.
    EXPECT_EQ(pixels(dst), (std::vector<float>{2, 4, 8, 12, 15, 16, 2, 4, 8, 12, 15, 16}));
  }
  {
    auto src = make<float, 1>(3, 2, {0, 8, 16, 8, 16, 24});
    auto dst = blank<float, 1>({6, 4});
    ASSERT_TRUE(pyrup_f32(src, dst));
    // The doubled rows begin with 2 and 10. Down the first column this gives (6 * 2 + 2 * 10) / 8
    // = 4, (2 + 10) / 2 = 6, (7 * 10 + 2) / 8 = 9 and a copy of 10.
    EXPECT_EQ(pixels(dst), (std::vector<float>{4, 6, 10, 14, 17, 18, 6, 8, 12, 16, 19, 20,  //
                                               9, 11, 15, 19, 22, 23, 10, 12, 16, 20, 23, 24}));
  }
  // A single pixel: the vertical rule still blends the row with itself.
  for (float v : {0.3f, -7.25f, 3.0e38f}) {
    auto src = make<float, 1>(1, 1, {v});
    auto dst = blank<float, 1>({2, 2});
    ASSERT_TRUE(pyrup_f32(src, dst));
    const float top = (6.0f * v + 2.0f * v) * 0.125f, bottom = (v + v) * 0.5f;
    EXPECT_TRUE(same_bits(pixels(dst), {top, top, bottom, bottom})) << v;
  }
  auto big = make<float, 1>(1, 1, {3.0e38f});
  auto out = blank<float, 1>({2, 2});
  ASSERT_TRUE(pyrup_f32(big, out));
  EXPECT_TRUE(std::isinf(pixels(out)[2]));  // v + v overflows
}

TEST(Pyramid, SizeMismatchLeavesDestinationUntouched) {
  auto src8 = blank<std::uint8_t, 3>({5, 4}, 9);
  auto srcf = blank<float, 3>({5, 4}, 9.0f);
  struct Case {
    const char* name;
    ImageSize dst;
    // The common signature lets one table hold 8-bit and float operations. Each entry uses one of
    // the two sources and ignores the other.
    std::function<std::expected<void, ImageError>(const Image<std::uint8_t, 3>&, const Image<float, 3>&, ImageSize,
                                                  bool&)>
        run;
    std::string message;
  };
  auto run_u8 = [](auto op) {
    return [op](const Image<std::uint8_t, 3>& s, const Image<float, 3>&, ImageSize size, bool& untouched) {
      auto d = blank<std::uint8_t, 3>(size, 77);
      auto r = op(s, d);
      // The verdict on the destination is taken here, after the call, because d does not outlive
      // the wrapper.
      untouched = pixels(d) == std::vector<std::uint8_t>(d.numel(), 77);
      return r;
    };
  };
  auto run_f32 = [](auto op) {
    return [op](const Image<std::uint8_t, 3>&, const Image<float, 3>& s, ImageSize size, bool& untouched) {
      auto d = blank<float, 3>(size, 77.0f);
      auto r = op(s, d);
      untouched = pixels(d) == std::vector<float>(d.numel(), 77.0f);
      return r;
    };
  };
  using U8 = Image<std::uint8_t, 3>;
  using F = Image<float, 3>;
  // The 5 x 4 source calls for 3 x 2 going down and 10 x 8 going up. The cases get only the width,
  // only the height or both wrong, and the message names the expected size first.
  const Case cases[] = {
      {"pyrdown_u8", {2, 2}, run_u8([](const U8& s, U8& d) { return pyrdown_u8(s, d); }),
       "Invalid image size (3, 2) mismatch (2, 2)"},
      {"pyrup_u8", {10, 7}, run_u8([](const U8& s, U8& d) { return pyrup_u8(s, d); }),
       "Invalid image size (10, 8) mismatch (10, 7)"},
      {"pyrdown_f32", {4, 2}, run_f32([](const F& s, F& d) { return pyrdown_f32(s, d); }),
       "Invalid image size (3, 2) mismatch (4, 2)"},
      {"pyrup_f32", {5, 4}, run_f32([](const F& s, F& d) { return pyrup_f32(s, d); }),
       "Invalid image size (10, 8) mismatch (5, 4)"},
  };
  for (const Case& c : cases) {
    bool untouched = false;
    auto r = c.run(src8, srcf, c.dst, untouched);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ImageError::Kind::InvalidImageSize) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_TRUE(untouched) << c.name;
  }
  auto wrong = blank<std::uint8_t, 3>({2, 2});
  auto r = pyrdown_u8(src8, wrong);
  EXPECT_EQ(r.error(), ImageError::invalid_image_size(3, 2, 2, 2));
}

TEST(Pyramid, EmptySourcesSucceed) {
  // Emptiness on one axis does not excuse the other: 0 x 5 still needs a destination of 0 x 3
  // going down and 0 x 10 going up.
  for (ImageSize size : {ImageSize{0, 0}, ImageSize{0, 5}, ImageSize{7, 0}}) {
    auto s8 = blank<std::uint8_t, 4>(size);
    auto sf = blank<float, 1>(size);
    auto down8 = blank<std::uint8_t, 4>(pyrdown_size(size));
    auto up8 = blank<std::uint8_t, 4>(pyrup_size(size));
    auto downf = blank<float, 1>(pyrdown_size(size));
    auto upf = blank<float, 1>(pyrup_size(size));
    EXPECT_TRUE(pyrdown_u8(s8, down8));
    EXPECT_TRUE(pyrup_u8(s8, up8));
    EXPECT_TRUE(pyrdown_f32(sf, downf));
    EXPECT_TRUE(pyrup_f32(sf, upf));
  }
}

TEST(PyramidU8, ConstantImagesStayConstant) {
  // Weights that sum to a power of two reproduce a constant exactly: (256v + 128) >> 8, (8v + 4)
  // >> 3 and (2v + 1) >> 1 all give v. Any drift would point to a wrong weight, rounding term or
  // edge fold.
  for (int v = 0; v < 256; ++v) {
    const auto value = static_cast<std::uint8_t>(v);
    auto src = blank<std::uint8_t, 3>({37, 11}, value);
    auto down = blank<std::uint8_t, 3>({19, 6});
    auto up = blank<std::uint8_t, 3>({74, 22});
    ASSERT_TRUE(pyrdown_u8(src, down));
    ASSERT_TRUE(pyrup_u8(src, up));
    ASSERT_EQ(pixels(down), std::vector<std::uint8_t>(down.numel(), value)) << v;
    ASSERT_EQ(pixels(up), std::vector<std::uint8_t>(up.numel(), value)) << v;
  }
}

// Widths around the vector lengths of every target (8, 16, 32, 64 lanes) and
// an odd large one; heights that exercise the folded first and last rows.
constexpr std::size_t kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 34,
                                   63, 64, 65, 66, 127, 128, 129, 130, 331};
constexpr std::size_t kHeights[] = {1, 2, 3, 6, 17};

// A failed ASSERT returns from this function only, so the other kernel sets and channel counts are
// still checked.
template <std::size_t C>
void check_u8_against_definition(const detail::RowKernelsU8& kernels, const std::string& path) {
  std::uint32_t seed = 1;
  for (std::size_t h : kHeights)
    for (std::size_t w : kWidths) {
      auto src = random_image<std::uint8_t, C>(w, h, seed++);
      // The fill makes an element that a kernel skips stand out, where a zero could pass for a
      // computed value.
      auto down = blank<std::uint8_t, C>(pyrdown_size(src.size()), 0xAB);
      auto up = blank<std::uint8_t, C>(pyrup_size(src.size()), 0xAB);
      ASSERT_TRUE(detail::pyrdown_u8_with(src, down, kernels));
      ASSERT_TRUE(detail::pyrup_u8_with(src, up, kernels));
      ASSERT_EQ(pixels(down), ref_pyrdown_u8(src)) << path << " C=" << C << " w=" << w << " h=" << h;
      ASSERT_EQ(pixels(up), ref_pyrup_u8(src)) << path << " C=" << C << " w=" << w << " h=" << h;
    }
}

template <std::size_t C>
void check_u8_paths() {
  // The scalar set does not go through dynamic dispatch, so one run is enough.
  check_u8_against_definition<C>(detail::kScalarKernels, "scalar");
  // The vector path on every instruction set this machine runs.
  mivra::testing::for_each_simd_target(
      [](const char* target) { check_u8_against_definition<C>(detail::kVectorKernels, target); });
}

TEST(PyramidU8, ScalarAndVectorPathsMatchDefinition) {
  check_u8_paths<1>();
  check_u8_paths<3>();
  check_u8_paths<4>();
}

template <std::size_t C>
void check_f32_against_definition() {
  std::uint32_t seed = 100;
  for (std::size_t h : kHeights)
    for (std::size_t w : {1, 2, 3, 4, 5, 8, 17, 33}) {
      auto src = random_image<float, C>(w, h, seed++);
      auto down = blank<float, C>(pyrdown_size(src.size()));
      auto up = blank<float, C>(pyrup_size(src.size()));
      ASSERT_TRUE(pyrdown_f32(src, down));
      ASSERT_TRUE(pyrup_f32(src, up));
      // Compared by bits, since even a reordered sum that is off by one unit in the last place
      // counts as a failure.
      ASSERT_TRUE(same_bits(pixels(down), ref_pyrdown_f32(src))) << "C=" << C << " w=" << w << " h=" << h;
      ASSERT_TRUE(same_bits(pixels(up), ref_pyrup_f32(src))) << "C=" << C << " w=" << w << " h=" << h;
    }
}

TEST(PyramidF32, MatchesDefinitionBitForBit) {
  check_f32_against_definition<1>();
  check_f32_against_definition<3>();
}

TEST(PyramidF32, NanReachesExactlyThePixelsThatReadIt) {
  auto src = random_image<float, 1>(12, 10, 7);
  src.as_slice_mut()[4 * 12 + 6] = std::numeric_limits<float>::quiet_NaN();  // (x 6, y 4)
  auto down = blank<float, 1>({6, 5});
  auto up = blank<float, 1>({24, 20});
  ASSERT_TRUE(pyrdown_f32(src, down));
  ASSERT_TRUE(pyrup_f32(src, up));
  // pyrdown: outputs whose 5x5 window covers source x 6 and y 4 (x, y in 2..4, 1..3).
  for (std::size_t y = 0; y < 5; ++y)
    for (std::size_t x = 0; x < 6; ++x) {
      // Output x reads columns 2x - 2 to 2x + 2, so 2 reads 2 to 6 and 4 reads 6 to 10. Folding
      // adds no further reader: output 5 reaches column 12, which folds to 10.
      const bool reads = x >= 2 && x <= 4 && y >= 1 && y <= 3;
      EXPECT_EQ(std::isnan(pixels(down)[y * 6 + x]), reads) << x << "," << y;
    }
  // pyrup: sample i is read by outputs 2i - 2 .. 2i + 2 (columns 10..14,
  // rows 6..10).
  for (std::size_t y = 0; y < 20; ++y)
    for (std::size_t x = 0; x < 24; ++x) {
      // The even outputs 2i - 2, 2i and 2i + 2 read sample i as right neighbour, centre and left
      // neighbour; the odd ones beside 2i average it with a neighbour.
      const bool reads = x >= 10 && x <= 14 && y >= 6 && y <= 10;
      EXPECT_EQ(std::isnan(pixels(up)[y * 24 + x]), reads) << x << "," << y;
    }
}

TEST(Pyramid, ResultsDoNotDependOnThreadCount) {
  auto s8 = random_image<std::uint8_t, 3>(613, 389, 11);
  auto sf = random_image<float, 3>(301, 203, 12);
  // Both directions split one item per destination row (pyrdown) or per
  // source row (pyrup).
  const auto down8 = [&] {
    auto d = blank<std::uint8_t, 3>(pyrdown_size(s8.size()));
    // EXPECT and not ASSERT, because the lambda returns an image and ASSERT works only in
    // functions returning void. Each call fills a new destination, so no run can see the output of
    // another.
    EXPECT_TRUE(pyrdown_u8(s8, d));
    return d;
  };
  const auto up8 = [&] {
    auto u = blank<std::uint8_t, 3>(pyrup_size(s8.size()));
    EXPECT_TRUE(pyrup_u8(s8, u));
    return u;
  };
  const auto downf = [&] {
    auto d = blank<float, 3>(pyrdown_size(sf.size()));
    EXPECT_TRUE(pyrdown_f32(sf, d));
    return d;
  };
  const auto upf = [&] {
    auto u = blank<float, 3>(pyrup_size(sf.size()));
    EXPECT_TRUE(pyrup_f32(sf, u));
    return u;
  };
  testing::expect_thread_invariant(pyrdown_size(s8.size()).height, 1, down8);
  // The source height, 389, since doubling hands out source rows; the halving calls pass the
  // destination height, 195 for this image.
  testing::expect_thread_invariant(389, 1, up8);
  testing::expect_thread_invariant(pyrdown_size(sf.size()).height, 1, downf);
  testing::expect_thread_invariant(203, 1, upf);
  // Agreement between thread counts would also hold for a result that is equally wrong each time,
  // so the 8-bit outputs are compared with the definition as well.
  EXPECT_EQ(pixels(down8()), ref_pyrdown_u8(s8));
  EXPECT_EQ(pixels(up8()), ref_pyrup_u8(s8));
}

}  // namespace
}  // namespace mivra::imgproc::pyramid
