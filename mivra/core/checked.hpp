// Overflow-checked size arithmetic: every size that comes from user input or a
// file header goes through these before it reaches an allocation.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>

namespace mivra::core {

[[nodiscard]] inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

[[nodiscard]] inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Product of all factors, or nullopt on overflow.
[[nodiscard]] inline std::optional<std::size_t> checked_product(std::initializer_list<std::size_t> factors) noexcept {
  std::size_t r = 1;
  for (std::size_t f : factors) {
    if (__builtin_mul_overflow(r, f, &r)) return std::nullopt;
  }
  return r;
}

[[nodiscard]] inline std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::size_t>::max();
  return r;
}

}  // namespace mivra::core
