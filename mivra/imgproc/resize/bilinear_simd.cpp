// Vector version of the bilinear row.
//
// Per source row, h = wx0 * p0 + wx1 * p1 (< 2^22) comes from one 16-byte load
// per destination pixel: a byte shuffle pairs (p0.c, p1.c) in 16-bit lanes and a
// pairwise widening multiply-add applies (wx0, wx1). The 64-bit blend
// (wy0 * h0 + wy1 * h1 + 2^27) >> 28 is evaluated in 32-bit lanes by splitting
// h = 256 * a + b: with A = wy0 * a0 + wy1 * a1 (< 2^28) and
// B = wy0 * b0 + wy1 * b1 (< 2^22), the result is (A + (B >> 8) + 2^19) >> 20,
// since floor(floor(x / 2^8) / 2^20) = floor(x / 2^28).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/resize/bilinear_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <vector>

#include "mivra/imgproc/resize/bilinear.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::resize {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128

void BilinearRow(const BilinearColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower, std::int32_t wy1,
                 std::uint8_t* out) {
  bilinear_row_scalar(cols, upper, lower, wy1, out);
}

#else

// h values of one source row; h has room for one value past the row.
void HorizontalBlend(const BilinearColumns& cols, const std::uint8_t* row, std::int32_t* h) {
  const hn::Full128<std::uint8_t> d8;
  const hn::Full128<std::int16_t> d16;
  const hn::Full128<std::int32_t> d32;
  const std::size_t ch = cols.channels;
  alignas(16) std::uint8_t idx_bytes[16];
  for (std::size_t k = 0; k < 16; ++k) {
    const std::size_t lane = k / 2;
    idx_bytes[k] = (k % 2 == 0 && lane < 2 * ch) ? static_cast<std::uint8_t>(ch * (lane % 2) + lane / 2) : 0x80;
  }
  const auto idx = hn::Load(d8, idx_bytes);
  std::size_t x = 0;
  for (; x < cols.vec_end; ++x) {
    const auto v = hn::BitCast(d16, hn::TableLookupBytesOr0(hn::LoadU(d8, row + cols.offset0[x]), idx));
    const std::uint32_t wp = static_cast<std::uint16_t>(cols.weight_here[x]) |
                             (std::uint32_t{static_cast<std::uint16_t>(cols.weight_next[x])} << 16);
    const auto w = hn::BitCast(d16, hn::Set(d32, static_cast<std::int32_t>(wp)));
    auto acc1 = hn::Zero(d32);
    const auto acc0 = hn::ReorderWidenMulAccumulate(d32, v, w, hn::Zero(d32), acc1);
    hn::StoreU(hn::RearrangeToOddPlusEven(acc0, acc1), d32, h + x * ch);
  }
  for (; x < cols.dst_w; ++x) {
    const std::int32_t a0 = cols.weight_here[x], a1 = cols.weight_next[x];
    for (std::size_t c = 0; c < ch; ++c) h[x * ch + c] = a0 * row[cols.offset0[x] + c] + a1 * row[cols.offset1[x] + c];
  }
}

void BilinearRow(const BilinearColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower, std::int32_t wy1,
                 std::uint8_t* out) {
  thread_local std::vector<std::int32_t> h0, h1;
  const std::size_t n = cols.dst_w * cols.channels;
  if (h0.size() < n + 4) {
    h0.resize(n + 4);
    h1.resize(n + 4);
  }
  const hn::ScalableTag<std::int32_t> d32;
  const hn::Rebind<std::uint8_t, decltype(d32)> d8;
  const std::size_t lanes = hn::Lanes(d32);
  std::size_t j = 0;
  if (wy1 == 0) {
    // Only the upper row counts: (16384 * h0 + 2^27) >> 28 = (h0 + 2^13) >> 14.
    HorizontalBlend(cols, upper, h0.data());
    const auto half = hn::Set(d32, 1 << 13);
    for (; j + lanes <= n; j += lanes) {
      const auto r = hn::ShiftRight<14>(hn::Add(hn::LoadU(d32, h0.data() + j), half));
      hn::StoreU(hn::DemoteTo(d8, r), d8, out + j);
    }
    for (; j < n; ++j) out[j] = static_cast<std::uint8_t>((h0[j] + (1 << 13)) >> 14);
    return;
  }
  HorizontalBlend(cols, upper, h0.data());
  HorizontalBlend(cols, lower, h1.data());
  const std::int32_t wy0 = kQ14 - wy1;
  const auto w0 = hn::Set(d32, wy0);
  const auto w1 = hn::Set(d32, wy1);
  const auto low = hn::Set(d32, 255);
  const auto round = hn::Set(d32, 1 << 19);
  for (; j + lanes <= n; j += lanes) {
    const auto a = hn::LoadU(d32, h0.data() + j);
    const auto b = hn::LoadU(d32, h1.data() + j);
    const auto hi = hn::Add(hn::Mul(w0, hn::ShiftRight<8>(a)), hn::Mul(w1, hn::ShiftRight<8>(b)));
    const auto lo = hn::Add(hn::Mul(w0, hn::And(a, low)), hn::Mul(w1, hn::And(b, low)));
    const auto r = hn::ShiftRight<20>(hn::Add(hn::Add(hi, hn::ShiftRight<8>(lo)), round));
    hn::StoreU(hn::DemoteTo(d8, r), d8, out + j);
  }
  for (; j < n; ++j) {
    const std::uint64_t t = std::uint64_t(wy0) * std::uint32_t(h0[j]) + std::uint64_t(wy1) * std::uint32_t(h1[j]);
    out[j] = static_cast<std::uint8_t>((t + (std::uint64_t{1} << 27)) >> 28);
  }
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::resize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::resize {

HWY_EXPORT(BilinearRow);

void bilinear_row(const BilinearColumns& cols, const std::uint8_t* upper, const std::uint8_t* lower, std::int32_t wy1,
                  std::uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(BilinearRow)(cols, upper, lower, wy1, out);
}

}  // namespace mivra::imgproc::resize
#endif
