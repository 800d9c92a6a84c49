// Test helpers shared by the colour kernels' GoogleTests: vector kernel against
// its scalar definition on every compiled SIMD target, and whole `_impl`
// operations across the serial/strip threshold and thread counts.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <type_traits>
#include <vector>

#include "mivra/core/parallel.hpp"
#include "mivra/image/image.hpp"
#include "mivra/imgproc/color/kernel_common.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::imgproc::color::testing {

using mivra::testing::expect_same_bytes;
using mivra::testing::expect_thread_invariant;
using mivra::testing::for_each_simd_target;

template <typename T>
using KernelFn = void (*)(const T*, T*, std::size_t);

// Pixel counts around every vector width in use (4..64 lanes), plus an odd
// large run.
inline const std::vector<std::size_t>& kernel_lengths() {
  static const std::vector<std::size_t> lengths = {0,  1,  2,  3,  4,  5,  7,  8,  9,  15, 16,  17,
                                                   31, 32, 33, 47, 63, 64, 65, 95, 97, 129, 1001};
  return lengths;
}

// Seeded values spread over [lo, hi] (integers for integral T).
template <typename T>
std::vector<T> random_values(std::size_t count, double lo, double hi, std::uint32_t seed = 7) {
  std::mt19937 gen(seed);
  std::vector<T> v(count);
  if constexpr (std::is_integral_v<T>) {
    std::uniform_int_distribution<int> dist(static_cast<int>(lo), static_cast<int>(hi));
    for (auto& x : v) x = static_cast<T>(dist(gen));
  } else {
    std::uniform_real_distribution<double> dist(lo, hi);
    for (auto& x : v) x = static_cast<T>(dist(gen));
  }
  return v;
}

// Bitwise equality (NaNs of the same pattern compare equal).
template <typename T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Distance in units in the last place between two finite floats.
inline std::int64_t ulp_distance(float a, float b) {
  auto key = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? std::int64_t{INT32_MIN} - i : std::int64_t{i};
  };
  return std::llabs(key(a) - key(b));
}

// For every compiled SIMD target and every length of kernel_lengths(), runs
// `vec` and `ref` on the same pixels (starting at pixel 0 and at pixel 1, so the
// data is not always vector-aligned) and calls check(vector_value, scalar_value,
// element_index) on every destination element. Elements past n must stay
// untouched.
template <typename Ts, typename Td, typename Check>
void expect_kernel_matches(void (*vec)(const Ts*, Td*, std::size_t), void (*ref)(const Ts*, Td*, std::size_t),
                           std::size_t cs, std::size_t cd, const std::vector<Ts>& pool, Check check) {
  constexpr std::size_t kGuard = 64;
  for_each_simd_target([&] {
    for (std::size_t n : kernel_lengths()) {
      for (std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
        ASSERT_LE((n + offset) * cs, pool.size());
        const Ts* src = pool.data() + offset * cs;
        std::vector<Td> got(n * cd + kGuard, Td(77)), want(n * cd + kGuard, Td(77));
        vec(src, got.data(), n);
        ref(src, want.data(), n);
        for (std::size_t k = 0; k < n * cd; ++k) {
          SCOPED_TRACE(::testing::Message() << "n=" << n << " offset=" << offset << " element=" << k);
          check(got[k], want[k], offset * cd + k);
          if (::testing::Test::HasFailure()) return;
        }
        for (std::size_t k = n * cd; k < got.size(); ++k) {
          ASSERT_TRUE(same_bits(got[k], Td(77))) << "wrote past n=" << n;
        }
      }
    }
  });
}

// Exact comparison: vector bytes equal the scalar bytes.
template <typename Ts, typename Td>
void expect_kernel_exact(void (*vec)(const Ts*, Td*, std::size_t), void (*ref)(const Ts*, Td*, std::size_t),
                         std::size_t cs, std::size_t cd, const std::vector<Ts>& pool) {
  expect_kernel_matches(vec, ref, cs, cd, pool, [](Td got, Td want, std::size_t) {
    EXPECT_TRUE(same_bits(got, want)) << +got << " vs " << +want;
  });
}

// A streamed kernel (simd/stream_store.hpp) against its scalar definition on
// every compiled target, with the destination at every element offset from a
// 64-byte line (so the ordinary head before the first aligned vector takes
// every length) and runs of every length of kernel_lengths(): equal bytes,
// and the elements before and after the run untouched.
template <typename Ts, typename Td>
void expect_streamed_exact(void (*streamed)(const Ts*, Td*, std::size_t), void (*ref)(const Ts*, Td*, std::size_t),
                           std::size_t cs, std::size_t cd, const std::vector<Ts>& pool) {
  constexpr std::size_t kLine = 64 / sizeof(Td);
  for_each_simd_target([&] {
    for (std::size_t n : kernel_lengths()) {
      ASSERT_LE(n * cs, pool.size());
      for (std::size_t offset = 0; offset < kLine; ++offset) {
        std::vector<Td> got(n * cd + 3 * kLine, Td(77)), want(n * cd + 3 * kLine, Td(77));
        const auto line_start = [&](std::vector<Td>& v) {
          const auto misalign = reinterpret_cast<std::uintptr_t>(v.data()) % 64 / sizeof(Td);
          return (kLine - misalign) % kLine;
        };
        const std::size_t at = line_start(got) + offset;
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(got.data() + at) % 64, offset * sizeof(Td));
        streamed(pool.data(), got.data() + at, n);
        ref(pool.data(), want.data() + at, n);
        for (std::size_t k = 0; k < got.size(); ++k) {
          ASSERT_TRUE(same_bits(got[k], want[k]))
              << "n=" << n << " offset=" << offset << " element " << k << " (run from " << at << "): " << +got[k]
              << " vs " << +want[k];
        }
      }
    }
  });
}

// An `_impl` operation on images just below and at the serial threshold, and of
// 2^20 - 1 and 2^20 pixels: every run gives the same value for the same source
// pixel, and the sizes that split into strips give the same values at one
// thread as at the default. `fill` writes the source pixels as a function of
// the pixel index only.
template <typename Ts, std::size_t Cs, typename Td, std::size_t Cd, typename Op>
void expect_threshold_independent(Op op, const std::function<void(std::span<Ts>)>& fill) {
  const image::ImageSize sizes[] = {{255, 257}, {256, 256}, {1023, 1025}, {1024, 1024}};
  static_assert(255 * 257 == kSerialThreshold - 1 && 256 * 256 == kSerialThreshold);
  static_assert(1023 * 1025 == (1 << 20) - 1);
  std::vector<std::vector<Td>> results;
  for (image::ImageSize size : sizes) {
    auto src = image::Image<Ts, Cs>::from_size_val(size, Ts{}).value();
    fill(src.as_slice_mut());
    const auto convert = [&] {
      auto dst = image::Image<Td, Cd>::from_size_val(size, Td{}).value();
      EXPECT_TRUE(op(src, dst).has_value());
      return std::vector<Td>(dst.as_slice().begin(), dst.as_slice().end());
    };
    results.push_back(convert());
    const std::size_t pixels = size.width * size.height;
    if (pixels >= kSerialThreshold) {
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
      mivra::testing::expect_thread_invariant(pixels, kSerialThreshold - 1, convert);
    }
  }
  const std::vector<Td>& largest = results.back();
  for (std::size_t r = 0; r < results.size(); ++r) {
    for (std::size_t k = 0; k < results[r].size(); ++k) {
      ASSERT_TRUE(same_bits(results[r][k], largest[k])) << "run " << r << " element " << k;
    }
  }
}

}  // namespace mivra::imgproc::color::testing
