// Shared GoogleTest support for the kernel tests: the vector path on every
// compiled SIMD target, byte-exact comparison that names the first
// difference, thread-count invariance, and seeded random images.
//
//   for_each_simd_target(check)      check() once per compiled target this
//                                    CPU runs, dispatch forced to it
//   expect_same_bytes(got, want)     bit-for-bit equality; a failure names
//                                    the first differing element and pixel
//   expect_thread_invariant(...)     one thread against the default count, on
//                                    an input the kernel really splits; skips
//                                    on a one-core machine
//   random_image<T, C>(w, h, seed)   seeded pixels (full range for integers,
//                                    [0, 1) for floats)
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <ranges>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/image/image.hpp"
#include "mivra/testing/simd_targets.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::testing {

// Runs check() (or check(target_name)) once per target of simd_targets(), with
// dynamic dispatch forced to that target and the target named in every
// failure, then restores the normal choice.
template <typename F>
void for_each_simd_target(F&& check) {
  for (const std::int64_t target : simd_targets()) {
    const std::string name = simd_target_name(target);
    const ScopedSimdTarget use(target);
    SCOPED_TRACE(::testing::Message() << "SIMD target " << name);
    if constexpr (std::is_invocable_v<F&, const char*>) {
      check(name.c_str());
    } else {
      check();
    }
  }
}

// n seeded bytes, uniform over 0..255.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, 255);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(dist(rng));
  return v;
}

// A w x h image of seeded values: uniform over the whole range for integer T
// (the bytes of random_bytes for 8-bit), uniform over [0, 1) for float T.
template <typename T, std::size_t C>
image::Image<T, C> random_image(std::size_t w, std::size_t h, std::uint32_t seed) {
  std::vector<T> data;
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    data = random_bytes(w * h * C, seed);
  } else {
    data.resize(w * h * C);
    std::mt19937 rng(seed);
    if constexpr (std::is_integral_v<T>) {
      std::uniform_int_distribution<long long> dist(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      for (auto& v : data) v = static_cast<T>(dist(rng));
    } else {
      std::uniform_real_distribution<T> dist(T(0), T(1));
      for (auto& v : data) v = dist(rng);
    }
  }
  return image::Image<T, C>::new_({w, h}, std::move(data)).value();
}

namespace detail {

template <typename T>
std::string describe(T v) {
  ::testing::Message m;
  if constexpr (std::is_integral_v<T>) {
    m << static_cast<long long>(v);
  } else {
    m << ::testing::PrintToString(v);
  }
  return m.GetString();
}

// Compares element by element by their bytes (NaNs of one pattern are
// equal). `channels` elements make a pixel and `width` pixels a row (0: a
// flat run, reported by index and pixel).
template <typename T>
bool same_bytes(std::span<const T> got, std::span<const T> want, std::size_t channels, std::size_t width) {
  static_assert(std::is_floating_point_v<T> || std::has_unique_object_representations_v<T>,
                "padding bytes have no defined value: compare such types with ==");
  if (got.size() != want.size()) {
    ADD_FAILURE() << "sizes differ: got " << got.size() << " elements, want " << want.size();
    return false;
  }
  std::size_t first = got.size(), count = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
      if (count++ == 0) first = i;
    }
  }
  if (count == 0) return true;
  const std::size_t pixel = first / channels, channel = first % channels;
  ::testing::Message where;
  if (width > 0) {
    where << "pixel (x " << pixel % width << ", y " << pixel / width << ") channel " << channel;
  } else {
    where << "element " << first << " (pixel " << pixel << " channel " << channel << ")";
  }
  ADD_FAILURE() << "first difference at " << where << ": got " << describe(got[first]) << ", want "
                << describe(want[first]) << "; " << count << " of " << got.size() << " elements differ";
  return false;
}

template <typename R>
concept ContiguousRange = std::ranges::contiguous_range<R> && std::ranges::sized_range<R>;

template <typename R>
struct IsImage : std::false_type {};
template <typename T, std::size_t C>
struct IsImage<image::Image<T, C>> : std::true_type {};

}  // namespace detail

// Bit-for-bit equality of two images, reporting the first differing pixel.
template <typename T, std::size_t C>
bool expect_same_bytes(const image::Image<T, C>& got, const image::Image<T, C>& want) {
  if (got.size() != want.size()) {
    ADD_FAILURE() << "image sizes differ: got " << got.width() << "x" << got.height() << ", want " << want.width()
                  << "x" << want.height();
    return false;
  }
  return detail::same_bytes<T>(got.as_slice(), want.as_slice(), C, got.width());
}

// Bit-for-bit equality of two runs of elements (vectors, arrays, spans),
// `channels` elements per pixel for the report of the first difference.
template <detail::ContiguousRange A, detail::ContiguousRange B>
bool expect_same_bytes(const A& got, const B& want, std::size_t channels = 1) {
  using T = std::remove_cv_t<std::ranges::range_value_t<A>>;
  static_assert(std::is_same_v<T, std::remove_cv_t<std::ranges::range_value_t<B>>>);
  return detail::same_bytes<T>(std::span<const T>(std::ranges::data(got), std::ranges::size(got)),
                               std::span<const T>(std::ranges::data(want), std::ranges::size(want)),
                               channels == 0 ? 1 : channels, 0);
}

namespace detail {

// The comparison of expect_thread_invariant: bytes for images and runs of
// numbers, == otherwise.
template <typename R>
void expect_same_result(const R& one, const R& many) {
  if constexpr (IsImage<R>::value) {
    expect_same_bytes(one, many);
  } else if constexpr (ContiguousRange<R>) {
    using T = std::ranges::range_value_t<R>;
    if constexpr (std::is_floating_point_v<T> || std::has_unique_object_representations_v<T>) {
      expect_same_bytes(one, many);
    } else {
      EXPECT_TRUE(one == many) << "one thread and the default thread count give different results";
    }
  } else {
    EXPECT_TRUE(one == many) << "one thread and the default thread count give different results";
  }
}

}  // namespace detail

// Runs run() at the default thread count and again limited to one thread, and
// holds the results with compare(one_thread, default) (which records its own
// failures). `work` is the input's size in the unit the kernel splits by
// (rows, pixels, items) and `serial_max` the most it still runs serially on
// one thread (its grain or serial threshold): the input must exceed it, or the
// check would compare two serial runs. Skips the test on a one-core machine,
// where both runs are serial.
template <typename Run, typename Compare>
void expect_thread_invariant(std::size_t work, std::size_t serial_max, Run&& run, Compare&& compare) {
  if (core::max_threads() < 2) GTEST_SKIP() << "one core: thread-count invariance needs two threads";
  ASSERT_GT(work, serial_max) << "the input does not reach the kernel's parallel path";
  const auto many = run();
  const auto one = [&] {
    const core::ScopedThreadLimit limit(1);
    return run();
  }();
  compare(one, many);
}

// The same, expecting equal results: bytes for images and runs of numbers
// (the first difference reported), == otherwise.
template <typename Run>
void expect_thread_invariant(std::size_t work, std::size_t serial_max, Run&& run) {
  expect_thread_invariant(work, serial_max, std::forward<Run>(run),
                          [](const auto& one, const auto& many) { detail::expect_same_result(one, many); });
}

}  // namespace mivra::testing
