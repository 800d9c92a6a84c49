// Vector paths of depth sampling under a mask of the depth image's own size:
// lanes test mask bytes and depths together, and blocks without a set mask
// byte are skipped before any depth is looked at. Integer results, equal to
// the scalar loops.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/depth/sample_depth_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/depth/sample_depth.hpp"
#include "mivra/imgproc/depth/sample_depth_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// At most 32 lanes, so that a block's selection fits in 32 mask bits.
using D16 = hn::CappedTag<std::uint16_t, 32>;
using D8 = hn::Rebind<std::uint8_t, D16>;
using D32 = hn::Repartition<std::uint32_t, D16>;

// The selected depths of the block at i (depth != 0 and mask byte != 0),
// and whether any lane is selected.
HWY_INLINE hn::Mask<D16> Selected(D16 d16, D8 d8, const std::uint16_t* depth, const std::uint8_t* mask,
                                  hn::Vec<D16>& values) {
  const auto m = hn::PromoteTo(d16, hn::LoadU(d8, mask));
  values = hn::LoadU(d16, depth);
  return hn::And(hn::Ne(m, hn::Zero(d16)), hn::Ne(values, hn::Zero(d16)));
}

SumCount MaskedSum(const std::uint16_t* depth, const std::uint8_t* mask, std::size_t n) {
  SumCount out;
  std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const D16 d16;
  const D8 d8;
  const D32 d32;
  const std::size_t lanes = hn::Lanes(d16);
  // Each u32 lane gains at most 2 * 65535 per block: flushed long before 2^32.
  constexpr std::size_t kBlocksPerFlush = 16384;
  HWY_ALIGN std::uint32_t partial[32];
  while (i + lanes <= n) {
    auto acc = hn::Zero(d32);
    for (std::size_t b = 0; b < kBlocksPerFlush && i + lanes <= n; ++b, i += lanes) {
      if (hn::AllFalse(d8, hn::Ne(hn::LoadU(d8, mask + i), hn::Zero(d8)))) continue;
      hn::Vec<D16> v;
      const auto sel = Selected(d16, d8, depth + i, mask + i, v);
      // Pairs of u16 lanes read as one u32 lane: add both halves.
      const auto kept = hn::BitCast(d32, hn::IfThenElseZero(sel, v));
      acc = hn::Add(acc, hn::And(kept, hn::Set(d32, 0xFFFFu)));
      acc = hn::Add(acc, hn::ShiftRight<16>(kept));
      out.count += hn::CountTrue(d16, sel);
    }
    hn::Store(acc, d32, partial);
    for (std::size_t k = 0; k < hn::Lanes(d32); ++k) out.sum += partial[k];
  }
#endif
  for (; i < n; ++i) {
    if (mask[i] != 0 && depth[i] != 0) {
      out.sum += depth[i];
      ++out.count;
    }
  }
  return out;
}

void MaskedCollect(const std::uint16_t* depth, const std::uint8_t* mask, std::size_t n,
                   std::vector<std::uint16_t>& samples) {
  const D16 d16;
  const D8 d8;
  const std::size_t lanes = hn::Lanes(d16);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    if (hn::AllFalse(d8, hn::Ne(hn::LoadU(d8, mask + i), hn::Zero(d8)))) continue;
    hn::Vec<D16> v;
    const auto sel = Selected(d16, d8, depth + i, mask + i, v);
    std::uint8_t bytes[8] = {};
    hn::StoreMaskBits(d16, sel, bytes);
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(bytes[k]) << (8 * k);
    while (bits != 0) {
      samples.push_back(depth[i + static_cast<std::size_t>(__builtin_ctzll(bits))]);
      bits &= bits - 1;
    }
  }
  for (; i < n; ++i) {
    if (mask[i] != 0 && depth[i] != 0) samples.push_back(depth[i]);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::detail {

HWY_EXPORT(MaskedSum);
HWY_EXPORT(MaskedCollect);

SumCount masked_sum(const std::uint16_t* depth, const std::uint8_t* mask, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(MaskedSum)(depth, mask, n);
}

void masked_collect(const std::uint16_t* depth, const std::uint8_t* mask, std::size_t n,
                    std::vector<std::uint16_t>& samples) {
  HWY_DYNAMIC_DISPATCH(MaskedCollect)(depth, mask, n, samples);
}

}  // namespace mivra::imgproc::detail
#endif
