// Vector paths of the 8-bit pyramid row kernels (Highway, dynamic dispatch).
// Each gives exactly the bytes of its scalar definition in pyramid_rows.hpp,
// which also finishes the part of a row that does not fill a whole vector.
//
// Sums are formed in 16-bit lanes: the largest pyrdown sum plus the rounding
// term is 65,408 and the largest pyrup sum 2,044, so nothing wraps. The pixel
// strides of the horizontal passes are handled by de-interleaving loads (pixels
// of 1, 2 or 4 elements load as one lane; 3-element pixels as three planes) and
// interleaving stores; (a + b + 1) >> 1 is the rounding average.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/pyramid/pyramid_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

#include "mivra/imgproc/pyramid/pyramid_rows.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::pyramid::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

void PyrdownVsum(const std::uint8_t* const rows[5], std::uint16_t* out, std::size_t n) {
  pyrdown_vsum_scalar(rows, out, n);
}
void PyrdownHrow(const std::uint16_t* v, std::uint8_t* out, std::size_t dw, std::size_t channels) {
  pyrdown_hrow_scalar(v, out, dw, channels);
}
void PyrupHrow(const std::uint8_t* a, std::uint8_t* out, std::size_t w, std::size_t channels) {
  pyrup_hrow_scalar(a, out, w, channels);
}
void PyrupVrows(const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next, std::uint8_t* even,
                std::uint8_t* odd, std::size_t n) {
  pyrup_vrows_scalar(prev, cur, next, even, odd, n);
}

#else

using D16 = hn::ScalableTag<std::uint16_t>;
using D8h = hn::Rebind<std::uint8_t, D16>;  // as many bytes as D16 has lanes
using V16 = hn::Vec<D16>;

// Bytes from 16-bit lanes that hold at most 255 (through the signed
// narrowing, the one this Highway version offers).
template <class D16T>
HWY_INLINE hn::Vec<hn::Rebind<std::uint8_t, D16T>> Narrow(D16T d16, hn::Vec<D16T> v) {
  const hn::Rebind<std::uint8_t, D16T> d8;
  const hn::RebindToSigned<D16T> di;
  return hn::DemoteTo(d8, hn::BitCast(di, v));
}

// 1 4 6 4 1 weighted sum, 16-bit lanes.
HWY_INLINE V16 Binomial5(V16 a, V16 b, V16 c, V16 d, V16 e) {
  return hn::Add(hn::Add(a, e), hn::ShiftLeft<1>(hn::Add(hn::ShiftLeft<1>(hn::Add(b, d)), hn::Add(c, hn::Add(c, c)))));
}

// (sum + 128) >> 8 narrowed to bytes.
HWY_INLINE hn::Vec<D8h> Round8(V16 sum) {
  const D16 d16;
  return Narrow(d16, hn::ShiftRight<8>(hn::Add(sum, hn::Set(d16, 128))));
}

// (6m + l + r + 4) >> 3 on bytes.
HWY_INLINE hn::Vec<D8h> EvenTap(hn::Vec<D8h> l, hn::Vec<D8h> m, hn::Vec<D8h> r) {
  const D16 d16;
  const V16 c = hn::PromoteTo(d16, m);
  const V16 six_c = hn::ShiftLeft<1>(hn::Add(c, hn::Add(c, c)));
  const V16 s = hn::Add(hn::Add(six_c, hn::PromoteTo(d16, l)), hn::Add(hn::PromoteTo(d16, r), hn::Set(d16, 4)));
  return Narrow(d16, hn::ShiftRight<3>(s));
}

void PyrdownVsum(const std::uint8_t* const rows[5], std::uint16_t* out, std::size_t n) {
  const D16 d16;
  const D8h d8;
  const std::size_t N = hn::Lanes(d16);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    V16 v[5];
    for (int k = 0; k < 5; ++k) v[k] = hn::PromoteTo(d16, hn::LoadU(d8, rows[k] + i));
    hn::StoreU(Binomial5(v[0], v[1], v[2], v[3], v[4]), d16, out + i);
  }
  if (i < n) {
    const std::uint8_t* tail[5];
    for (int k = 0; k < 5; ++k) tail[k] = rows[k] + i;
    pyrdown_vsum_scalar(tail, out + i, n - i);
  }
}

// Pixels of P elements (P = 1, 2 or 4) handled as single lanes of type L.
template <typename L>
std::size_t PyrdownHrowLanes(const std::uint16_t* v, std::uint8_t* out, std::size_t dw) {
  constexpr std::size_t P = sizeof(L) / 2;
  const hn::ScalableTag<L> dl;
  const hn::Repartition<std::uint16_t, decltype(dl)> d16;
  const hn::Rebind<std::uint8_t, decltype(d16)> d8;
  const std::size_t N = hn::Lanes(dl);
  std::size_t x = 0;
  for (; x + N <= dw; x += N) {
    const L* base = reinterpret_cast<const L*>(v) + 2 * x;
    hn::Vec<decltype(dl)> e0, o0, e1, o1, e2, o2;
    hn::LoadInterleaved2(dl, base, e0, o0);
    hn::LoadInterleaved2(dl, base + 2, e1, o1);
    hn::LoadInterleaved2(dl, base + 4, e2, o2);
    const auto sum = Binomial5(hn::BitCast(d16, e0), hn::BitCast(d16, o0), hn::BitCast(d16, e1), hn::BitCast(d16, o1),
                               hn::BitCast(d16, e2));
    const auto bytes = Narrow(d16, hn::ShiftRight<8>(hn::Add(sum, hn::Set(d16, 128))));
    hn::StoreU(bytes, d8, out + x * P);
  }
  return x;
}

// Three-element pixels: the row is first split into planes of even and odd
// pixels per channel (pair q = padded pixels 2q and 2q + 1), a block at a
// time, so that each output vector then needs only plain loads of the planes
// at pair offsets 0, 1 and 2. The split reads up to N pairs past the block,
// which the row's slack covers.
std::size_t PyrdownHrow3(const std::uint16_t* v, std::uint8_t* out, std::size_t dw) {
  const D16 d16;
  const D8h d8;
  const std::size_t N = hn::Lanes(d16);
  constexpr std::size_t kBlock = 256;  // outputs per block, a multiple of every N
  constexpr std::size_t kPlane = kBlock + HWY_MAX_BYTES / 2;
  HWY_ALIGN std::uint16_t even[3][kPlane];
  HWY_ALIGN std::uint16_t odd[3][kPlane];
  const std::size_t vector_end = dw / N * N;
  for (std::size_t x0 = 0; x0 < vector_end; x0 += kBlock) {
    const std::size_t outputs = std::min(kBlock, vector_end - x0);
    const std::uint16_t* p = v + 6 * x0;
    for (std::size_t q = 0; q < outputs + N; q += N) {
      V16 lo[3], hi[3];
      hn::LoadInterleaved3(d16, p + 6 * q, lo[0], lo[1], lo[2]);
      hn::LoadInterleaved3(d16, p + 6 * q + 3 * N, hi[0], hi[1], hi[2]);
      for (int c = 0; c < 3; ++c) {
        hn::Store(hn::ConcatEven(d16, hi[c], lo[c]), d16, even[c] + q);
        hn::Store(hn::ConcatOdd(d16, hi[c], lo[c]), d16, odd[c] + q);
      }
    }
    for (std::size_t x = 0; x < outputs; x += N) {
      hn::Vec<D8h> r[3];
      for (int c = 0; c < 3; ++c) {
        const V16 sum = Binomial5(hn::Load(d16, even[c] + x), hn::Load(d16, odd[c] + x), hn::LoadU(d16, even[c] + x + 1),
                                  hn::LoadU(d16, odd[c] + x + 1), hn::LoadU(d16, even[c] + x + 2));
        r[c] = Round8(sum);
      }
      hn::StoreInterleaved3(r[0], r[1], r[2], d8, out + 3 * (x0 + x));
    }
  }
  return vector_end;
}

void PyrdownHrow(const std::uint16_t* v, std::uint8_t* out, std::size_t dw, std::size_t channels) {
  std::size_t x = 0;
  switch (channels) {
    case 1: x = PyrdownHrowLanes<std::uint16_t>(v, out, dw); break;
    case 3: x = PyrdownHrow3(v, out, dw); break;
    case 4: x = PyrdownHrowLanes<std::uint64_t>(v, out, dw); break;
    default: break;
  }
  pyrdown_hrow_scalar(v + 2 * x * channels, out + x * channels, dw - x, channels);
}

// Interior pixels [1, w - 1) of a doubling row; returns the first pixel not
// written. Even and odd outputs are formed element-wise on the interleaved row
// and then interleaved pixel by pixel.
template <typename L>
std::size_t PyrupHrowLanes(const std::uint8_t* a, std::uint8_t* out, std::size_t w) {
  constexpr std::size_t P = sizeof(L);
  const D8h d8;
  const hn::Repartition<L, D8h> dl;
  const std::size_t N = hn::Lanes(d8);  // elements per step
  std::size_t i = 1;
  for (; (i + 1) * P + N <= w * P; i += N / P) {
    const std::uint8_t* m = a + i * P;
    const auto l = hn::LoadU(d8, m - P), c = hn::LoadU(d8, m), r = hn::LoadU(d8, m + P);
    const auto even = EvenTap(l, c, r);
    const auto odd = hn::AverageRound(c, r);
    hn::StoreInterleaved2(hn::BitCast(dl, even), hn::BitCast(dl, odd), dl, reinterpret_cast<L*>(out) + 2 * i);
  }
  return i;
}

std::size_t PyrupHrow3(const std::uint8_t* a, std::uint8_t* out, std::size_t w) {
  const D8h d8;
  const hn::ScalableTag<std::uint8_t> d8f;
  const std::size_t N = hn::Lanes(d8);  // pixels per step
  HWY_ALIGN std::uint8_t planes[3][HWY_MAX_BYTES];
  std::size_t i = 1;
  for (; i + N + 1 <= w; i += N) {
    hn::Vec<D8h> l[3], c[3], r[3];
    hn::LoadInterleaved3(d8, a + 3 * (i - 1), l[0], l[1], l[2]);
    hn::LoadInterleaved3(d8, a + 3 * i, c[0], c[1], c[2]);
    hn::LoadInterleaved3(d8, a + 3 * (i + 1), r[0], r[1], r[2]);
    for (int k = 0; k < 3; ++k) {
      hn::StoreInterleaved2(EvenTap(l[k], c[k], r[k]), hn::AverageRound(c[k], r[k]), d8, planes[k]);
    }
    hn::StoreInterleaved3(hn::Load(d8f, planes[0]), hn::Load(d8f, planes[1]), hn::Load(d8f, planes[2]), d8f,
                          out + 6 * i);
  }
  return i;
}

void PyrupHrow(const std::uint8_t* a, std::uint8_t* out, std::size_t w, std::size_t channels) {
  if (w < 3) {
    pyrup_hrow_scalar(a, out, w, channels);
    return;
  }
  std::size_t i = 1;
  switch (channels) {
    case 1: i = PyrupHrowLanes<std::uint8_t>(a, out, w); break;
    case 3: i = PyrupHrow3(a, out, w); break;
    case 4: i = PyrupHrowLanes<std::uint32_t>(a, out, w); break;
    default: break;
  }
  pyrup_hrow_span(a, out, w, channels, 0, 1);
  pyrup_hrow_span(a, out, w, channels, i, w);
}

void PyrupVrows(const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next, std::uint8_t* even,
                std::uint8_t* odd, std::size_t n) {
  const D8h d8;
  const std::size_t N = hn::Lanes(d8);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto p = hn::LoadU(d8, prev + i), c = hn::LoadU(d8, cur + i), x = hn::LoadU(d8, next + i);
    hn::StoreU(EvenTap(p, c, x), d8, even + i);
    hn::StoreU(hn::AverageRound(c, x), d8, odd + i);
  }
  pyrup_vrows_scalar(prev + i, cur + i, next + i, even + i, odd + i, n - i);
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::pyramid::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::pyramid::detail {

HWY_EXPORT(PyrdownVsum);
HWY_EXPORT(PyrdownHrow);
HWY_EXPORT(PyrupHrow);
HWY_EXPORT(PyrupVrows);

void pyrdown_vsum_vector(const std::uint8_t* const rows[5], std::uint16_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(PyrdownVsum)(rows, out, n);
}
void pyrdown_hrow_vector(const std::uint16_t* v, std::uint8_t* out, std::size_t dw, std::size_t channels) {
  HWY_DYNAMIC_DISPATCH(PyrdownHrow)(v, out, dw, channels);
}
void pyrup_hrow_vector(const std::uint8_t* a, std::uint8_t* out, std::size_t w, std::size_t channels) {
  HWY_DYNAMIC_DISPATCH(PyrupHrow)(a, out, w, channels);
}
void pyrup_vrows_vector(const std::uint8_t* prev, const std::uint8_t* cur, const std::uint8_t* next,
                        std::uint8_t* even, std::uint8_t* odd, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(PyrupVrows)(prev, cur, next, even, odd, n);
}

}  // namespace mivra::imgproc::pyramid::detail
#endif  // HWY_ONCE
