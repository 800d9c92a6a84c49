// Vector helpers of the 8-bit luma/chroma kernels: N interleaved 3-byte pixels
// to and from three vectors of 32-bit lanes, through one lane permutation and
// byte shuffles inside each 128-bit block. They replace the de-interleaving
// load with three widenings, and three saturating narrowings with the
// interleaving store.

#if defined(MIVRA_IMGPROC_COLOR_YUV_PACK_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef MIVRA_IMGPROC_COLOR_YUV_PACK_INL_H_
#undef MIVRA_IMGPROC_COLOR_YUV_PACK_INL_H_
#else
#define MIVRA_IMGPROC_COLOR_YUV_PACK_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// Stores N pixels (c0, c1, c2), each channel clamped to 0..255, as 3N bytes.
// A store writes 4N bytes: the last N are scratch, so the caller keeps 4N
// bytes of room and overwrites them with later pixels.
template <class D32>
class PackedStore3 {
 public:
  using V = hn::Vec<D32>;

  explicit PackedStore3(D32 d) : wide_(hn::Lanes(d) > 4) {
    // The 12 bytes of every block next to each other, the scratch words last.
    alignas(64) std::int32_t idx[HWY_MAX_BYTES / 4] = {};
    const std::size_t n = hn::Lanes(d);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 4 != 3) idx[k++] = static_cast<std::int32_t>(i);
    }
    for (std::size_t i = 3; i < n; i += 4) idx[k++] = static_cast<std::int32_t>(i);
    idx_ = hn::SetTableIndices(d, idx);
  }

  HWY_INLINE void operator()(V c0, V c1, V c2, std::uint8_t* HWY_RESTRICT out) const {
    const D32 d;
    const hn::Repartition<std::uint8_t, D32> d8;
    const V zero = hn::Zero(d), top = hn::Set(d, 255);
    c0 = hn::Min(hn::Max(c0, zero), top);
    c1 = hn::Min(hn::Max(c1, zero), top);
    c2 = hn::Min(hn::Max(c2, zero), top);
    const V word = hn::Or(c0, hn::Or(hn::ShiftLeft<8>(c1), hn::ShiftLeft<16>(c2)));
    // Within each 16-byte block: the 3 bytes of its 4 pixels first.
    alignas(16) static constexpr std::uint8_t kPack[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15};
    V packed = hn::BitCast(d, hn::TableLookupBytes(hn::BitCast(d8, word), hn::LoadDup128(d8, kPack)));
    if (wide_) packed = hn::TableLookupLanes(packed, idx_);
    hn::StoreU(hn::BitCast(d8, packed), d8, out);
  }

 private:
  bool wide_;
  decltype(hn::SetTableIndices(D32(), static_cast<const std::int32_t*>(nullptr))) idx_;
};

// Loads N pixels of 3 bytes as three vectors of 32-bit lanes (one channel
// each). A load reads 4N bytes: the caller keeps 4N bytes of room.
template <class D32>
class PackedLoad3 {
 public:
  using V = hn::Vec<D32>;

  explicit PackedLoad3(D32 d) : wide_(hn::Lanes(d) > 4) {
    // Block b takes the words 3b, 3b+1, 3b+2: its 4 pixels.
    alignas(64) std::int32_t idx[HWY_MAX_BYTES / 4] = {};
    for (std::size_t i = 0; i < hn::Lanes(d); ++i) {
      idx[i] = static_cast<std::int32_t>(3 * (i / 4) + (i % 4 == 3 ? 2 : i % 4));
    }
    idx_ = hn::SetTableIndices(d, idx);
  }

  HWY_INLINE void operator()(const std::uint8_t* HWY_RESTRICT in, V& c0, V& c1, V& c2) const {
    const D32 d;
    const hn::Repartition<std::uint8_t, D32> d8;
    V words = hn::BitCast(d, hn::LoadU(d8, in));
    if (wide_) words = hn::TableLookupLanes(words, idx_);
    const auto bytes = hn::BitCast(d8, words);
    constexpr std::uint8_t Z = 0x80;  // a zero byte
    alignas(16) static constexpr std::uint8_t k0[16] = {0, Z, Z, Z, 3, Z, Z, Z, 6, Z, Z, Z, 9, Z, Z, Z};
    alignas(16) static constexpr std::uint8_t k1[16] = {1, Z, Z, Z, 4, Z, Z, Z, 7, Z, Z, Z, 10, Z, Z, Z};
    alignas(16) static constexpr std::uint8_t k2[16] = {2, Z, Z, Z, 5, Z, Z, Z, 8, Z, Z, Z, 11, Z, Z, Z};
    c0 = hn::BitCast(d, hn::TableLookupBytesOr0(bytes, hn::LoadDup128(d8, k0)));
    c1 = hn::BitCast(d, hn::TableLookupBytesOr0(bytes, hn::LoadDup128(d8, k1)));
    c2 = hn::BitCast(d, hn::TableLookupBytesOr0(bytes, hn::LoadDup128(d8, k2)));
  }

 private:
  bool wide_;
  decltype(hn::SetTableIndices(D32(), static_cast<const std::int32_t*>(nullptr))) idx_;
};

#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace mivra::imgproc::color::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard
