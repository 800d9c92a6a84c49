// Saturating numeric conversions. A float converts by truncation towards zero
// (use std::round / std::nearbyint first where a rounding is wanted), clamps to
// the target's range and maps NaN to 0; integers clamp.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace mivra::core {

template <typename To, typename From>
constexpr To saturate_cast(From v) noexcept {
  if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (v != v) return To{0};
    constexpr From lo = static_cast<From>(std::numeric_limits<To>::min());
    // The upper limit of a 64-bit integer is not representable in a float:
    // anything at or above 2^(digits) saturates.
    constexpr From hi_excl = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * From(2);
    if (v <= lo) return std::numeric_limits<To>::min();
    if (v >= hi_excl) return std::numeric_limits<To>::max();
    return static_cast<To>(v);
  } else {
    using Wide = std::conditional_t<std::is_signed_v<From>, std::int64_t, std::uint64_t>;
    if constexpr (std::is_signed_v<From> && std::is_unsigned_v<To>) {
      if (v < 0) return To{0};
      if (static_cast<std::uint64_t>(v) > std::numeric_limits<To>::max()) {
        return std::numeric_limits<To>::max();
      }
      return static_cast<To>(v);
    } else if constexpr (std::is_unsigned_v<From> && std::is_signed_v<To>) {
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<To>::max())) {
        return std::numeric_limits<To>::max();
      }
      return static_cast<To>(v);
    } else {
      const Wide w = static_cast<Wide>(v);
      if (w < static_cast<Wide>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
      if (w > static_cast<Wide>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
      return static_cast<To>(v);
    }
  }
}

// trunc(clamp(v, 0, 255)) with NaN -> 0: the value of saturate_cast<uint8_t>
// on every float, written without branches so that loops over it vectorise.
constexpr std::uint8_t saturate_trunc_u8(float v) noexcept {
  v = v > 0.0f ? v : 0.0f;  // NaN fails the comparison: 0
  v = v < 255.0f ? v : 255.0f;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
}

// Clamp an int to 0..255.
constexpr std::uint8_t clamp_u8(int v) noexcept {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace mivra::core
