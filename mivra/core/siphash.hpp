// SipHash (Aumasson and Bernstein, "SipHash: a fast short-input PRF", 2012)
// with C compression and D finalisation rounds over a byte stream fed in
// pieces: SipHash<1, 3> is the variant CPython uses for str and bytes,
// SipHash<2, 4> the one of the paper's test vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mivra::core {

template <int C, int D>
class SipHash {
 public:
  SipHash(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ull), v1_(k1 ^ 0x646f72616e646f6dull), v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void write(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    total_ += n;
    while (n > 0 && fill_ != 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * fill_);
      --n;
      if (++fill_ == 8) {
        compress(tail_);
        tail_ = 0;
        fill_ = 0;
      }
    }
    for (; n >= 8; n -= 8, p += 8) compress(load_le(p));
    for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * fill_++);
  }
  void write(std::string_view text) { write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
  void write_u8(std::uint8_t v) { write({&v, 1}); }
  void write_u32_le(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b);
  }
  void write_u64_le(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    write(b);
  }

  // The 64-bit result; the state is not changed.
  std::uint64_t finish() const {
    SipHash s = *this;
    s.compress(s.tail_ | (static_cast<std::uint64_t>(s.total_ & 0xff) << 56));
    s.v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t total_ = 0;
  int fill_ = 0;
};

using SipHash13 = SipHash<1, 3>;

}  // namespace mivra::core
