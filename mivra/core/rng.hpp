// The library's seeded random generator and the draws built on it.
//
// `ChaCha12` is the ChaCha stream cipher with 12 rounds used as a generator:
// a 256-bit key, a 64-bit block counter in state words 12-13 and a 64-bit
// stream id in words 14-15 (both starting at 0). Each block's 16 output words
// are handed out in order, block after block. `seed_from_u64` expands a 64-bit
// seed into the key with eight PCG32 steps, so equal seeds give equal streams
// on every platform; seeded results of the library depend on this exact word
// stream and on the draws below, so none of them may change.
//
// Draws:
//   next_u32 / next_u64    one word / two words (low half first)
//   bounded_u32(n)         uniform in [0, n), Canon's widening-multiply method
//   bounded_u64(n)         the same on 64-bit draws and 128-bit products
//   sample_distinct(n, k)  k distinct indices in [0, n) by Floyd's algorithm
//   shuffle(span)          forward Fisher-Yates whose indices share bounded
//                          draws (several choices per 32-bit draw)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mivra::core {

// The ChaCha block function: `rounds` rounds (an even number) over the 16-word
// input state, the input added to the result. Exposed for tests.
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds, std::array<std::uint32_t, 16>& out) noexcept;

class ChaCha12 {
 public:
  // The generator keyed by the eight 32-bit words of `key`; counter and stream 0.
  explicit ChaCha12(const std::array<std::uint32_t, 8>& key) noexcept;
  // Key from a 64-bit seed by the PCG32 expansion.
  static ChaCha12 seed_from_u64(std::uint64_t seed) noexcept;
  // Key from the operating system's entropy source (getrandom).
  static ChaCha12 from_entropy();

  std::uint32_t next_u32() noexcept {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
  }
  std::uint64_t next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

  // Uniform in [0, n) for 0 < n (n = 0 is a programming error, answered with 0
  // and no draw).
  std::uint32_t bounded_u32(std::uint32_t n) noexcept;
  std::uint64_t bounded_u64(std::uint64_t n) noexcept;
  // Uniform in [0, n): 32-bit draws when n < 2^32, 64-bit ones otherwise.
  std::size_t bounded_index(std::size_t n) noexcept;

  // k distinct indices in [0, n) in Floyd's order (n < 2^32; for larger n the
  // values are drawn by rejection of repeats). k > n throws InternalFailure.
  std::vector<std::size_t> sample_distinct(std::size_t n, std::size_t k);

  // Uniform permutation of `values` in place.
  template <typename T>
  void shuffle(std::span<T> values) noexcept {
    if (values.size() <= 1) return;
    IncreasingChooser chooser(*this);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::size_t j = chooser.next_index();
      std::swap(values[i], values[j]);
    }
  }

 private:
  static constexpr std::size_t kBufferWords = 64;  // four blocks per refill

  // Hands out j uniform in [0, i] for i = 0, 1, 2, ..., packing several
  // successive choices into one bounded draw below (i+1)(i+2)...(i+m) < 2^32.
  class IncreasingChooser {
   public:
    explicit IncreasingChooser(ChaCha12& rng) noexcept : rng_(rng) {}
    std::size_t next_index() noexcept;

   private:
    ChaCha12& rng_;
    std::uint32_t n_ = 0;
    std::uint32_t chunk_ = 0;
    std::uint32_t chunk_remaining_ = 1;
  };

  void refill() noexcept;

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;
};

}  // namespace mivra::core
