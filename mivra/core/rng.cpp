/*
 * Turns a 256-bit key into a stream of 32-bit words and builds uniform draws on that stream. A key
 * comes from a seed or from the system, refill() runs the block function over the state to fill
 * the word buffer, and the draws take words from it through next_u32() and next_u64(). All draws
 * advance the same buffer position and counter, so the result of a call depends on every draw made
 * before it. Changing how many words a draw takes shifts all later results of that generator.
 */
#include "mivra/core/rng.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "mivra/core/internal.hpp"

namespace mivra::core {
namespace {

// c must lie in 1..31, since a shift by 32 would be undefined; the callers pass 16, 12, 8 and 7.
constexpr std::uint32_t rotl(std::uint32_t v, int c) noexcept { return (v << c) | (v >> (32 - c)); }

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds, std::array<std::uint32_t, 16>& out) noexcept {
  std::array<std::uint32_t, 16> x = input;
  // One pass is two rounds, four column mixes and then four diagonal ones, so 12 rounds take six
  // passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input keeps the block from being inverted; the rounds alone could be run backwards
  // to the key.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

ChaCha12::ChaCha12(const std::array<std::uint32_t, 8>& key) noexcept {
  // "expand 32-byte k"
  state_[0] = 0x61707865u;
  state_[1] = 0x3320646eu;
  state_[2] = 0x79622d32u;
  state_[3] = 0x6b206574u;
  for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // words 12-13: block counter, 14-15: stream id; all zero.
}

ChaCha12 ChaCha12::seed_from_u64(std::uint64_t seed) noexcept {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t s = seed;
  for (auto& word : key) {
    // The state advances before each output, so even seed 0 gives a nonzero first state.
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto rot = static_cast<int>(s >> 59);
    // The mask keeps the left shift below 32: for rot = 0 it gives 0, not 32, and the word is
    // xorshifted unchanged.
    word = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
  return ChaCha12(key);
}

ChaCha12 ChaCha12::from_entropy() {
  std::array<std::uint32_t, 8> key{};
  auto* p = reinterpret_cast<unsigned char*>(key.data());
  std::size_t got = 0;
  while (got < sizeof(key)) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 32 bytes are filled.
    const ssize_t r = getrandom(p + got, sizeof(key) - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(r);
  }
  return ChaCha12(key);
}

void ChaCha12::refill() noexcept {
  for (std::size_t b = 0; b < kBufferWords / 16; ++b) {
    std::array<std::uint32_t, 16> out;
    chacha_block(state_, 12, out);
    std::memcpy(buffer_.data() + 16 * b, out.data(), sizeof(out));
    // Words 12 and 13 form one 64-bit counter: when the low word wraps to 0, the carry goes into
    // the high word.
    if (++state_[12] == 0) ++state_[13];
  }
  index_ = 0;
}

std::uint32_t ChaCha12::bounded_u32(std::uint32_t n) noexcept {
  if (n == 0) return 0;
  const std::uint64_t p = static_cast<std::uint64_t>(next_u32()) * n;
  std::uint32_t result = static_cast<std::uint32_t>(p >> 32);
  const auto lo = static_cast<std::uint32_t>(p);
  // The second draw adds at most n - 1 to the low half, so a carry is possible only above 2^32 -
  // n. For n = 10 that means lo > 4294967286; otherwise one word is enough.
  if (lo > 0u - n) {
    const auto hi2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(next_u32()) * n) >> 32);
    std::uint32_t sum;
    // The carry cannot push the result to n, because the product plus n - 1 stays below n * 2^32.
    if (__builtin_add_overflow(lo, hi2, &sum)) result += 1;
  }
  return result;
}

std::uint64_t ChaCha12::bounded_u64(std::uint64_t n) noexcept {
  if (n == 0) return 0;
  const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * n;
  std::uint64_t result = static_cast<std::uint64_t>(p >> 64);
  const auto lo = static_cast<std::uint64_t>(p);
  if (lo > 0ull - n) {
    const auto hi2 = static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_u64()) * n) >> 64);
    std::uint64_t sum;
    if (__builtin_add_overflow(lo, hi2, &sum)) result += 1;
  }
  return result;
}

std::size_t ChaCha12::bounded_index(std::size_t n) noexcept {
  if (n <= 0xFFFFFFFFull) return bounded_u32(static_cast<std::uint32_t>(n));
  return static_cast<std::size_t>(bounded_u64(n));
}

std::vector<std::size_t> ChaCha12::sample_distinct(std::size_t n, std::size_t k) {
  if (k > n) internal_failure("sample_distinct: cannot draw more distinct indices than the range holds");
  std::vector<std::size_t> out;
  out.reserve(k);
  if (n < (std::size_t{1} << 32)) {
    // Floyd's algorithm: j runs over the last k values of the range; a repeat
    // of t is replaced by j, and t is appended.
    for (std::size_t j = n - k; j < n; ++j) {
      const std::size_t t = bounded_u32(static_cast<std::uint32_t>(j + 1));
      for (auto& v : out) {
        if (v == t) {
          v = j;
          break;
        }
      }
      out.push_back(t);
    }
    return out;
  }
  // Very large ranges: rejection of repeats on 64-bit draws.
  std::unordered_set<std::size_t> seen;
  while (out.size() < k) {
    std::uint64_t v;
    for (;;) {
      const unsigned __int128 p = static_cast<unsigned __int128>(next_u64()) * n;
      const std::uint64_t zone = (0ull - n) % n;  // 2^64 mod n
      // Dropping low halves below 2^64 mod n leaves each index the same number of 64-bit draws,
      // which makes the choice exactly uniform.
      if (static_cast<std::uint64_t>(p) >= zone) {
        v = static_cast<std::uint64_t>(p >> 64);
        break;
      }
    }
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

std::size_t ChaCha12::IncreasingChooser::next_index() noexcept {
  const std::uint32_t next_n = n_ + 1;
  std::uint32_t next_remaining;
  if (chunk_remaining_ == 0) {
    // A fresh chunk: one draw below (n+1)(n+2)...(n+m), the largest such
    // product that fits in 32 bits.
    std::uint32_t product = next_n;
    std::uint32_t current = next_n + 1;
    for (;;) {
      std::uint32_t p;
      // The second call starts at 2 and multiplies up to 12! = 479001600, as 13! no longer fits;
      // one draw then serves 11 choices. The first call uses the initial chunk of 0 and draws
      // nothing.
      if (__builtin_mul_overflow(product, current, &p)) break;
      product = p;
      ++current;
    }
    const std::uint32_t count = current - next_n;
    chunk_ = rng_.bounded_u32(product);
    next_remaining = count - 1;
  } else {
    next_remaining = chunk_remaining_ - 1;
  }
  std::size_t result;
  if (next_remaining == 0) {
    // Earlier divisions have left a value below next_n, so the last choice of a chunk needs no
    // remainder.
    result = chunk_;
  } else {
    result = chunk_ % next_n;
    chunk_ /= next_n;
  }
  chunk_remaining_ = next_remaining;
  n_ = next_n;
  return result;
}

}  // namespace mivra::core
