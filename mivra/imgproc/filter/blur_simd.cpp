// Vector paths of the 8-bit blur row kernels (Highway, dynamic dispatch).
// Each gives exactly the bytes of its scalar definition in blur_rows.hpp,
// which also finishes the part of a row that does not fill a whole vector.
//
// Bytes are widened to 16-bit lanes, multiplied by the weight and summed with
// the wrap-around of 16-bit lanes, which is the mod 2^16 rule of the scalar
// definition; the rounding term 128 starts the sum. Neighbouring pixels of an
// interleaved row are `stride` bytes apart, so a tap is one unaligned load at
// a byte offset and channels never mix. The binomial route is the rounding
// average of bytes.
#undef HWY_TARGET_INCLUDE
// Highway includes the file named here again for each instruction set it compiles, so the path
// must be this file's own as seen from the include root. The #undef before it lets every pass
// define the macro again without a clash.
#define HWY_TARGET_INCLUDE "mivra/imgproc/filter/blur_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "mivra/imgproc/filter/blur_rows.hpp"

// Everything up to HWY_AFTER_NAMESPACE is compiled for each target with that target's instructions
// enabled. HWY_NAMESPACE expands to a different name per target, which keeps the repeated
// definitions of the kernels apart; code using vectors must stay between the two macros.
HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::filter::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

// On the one-lane target the kernels forward to the scalar definitions. They keep the names and
// signatures of the vector forms in the other branch, since the exports at the end refer to either
// set by name.
void Hpass(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride, const std::uint8_t* w,
           std::size_t taps) {
  hpass_scalar(padded, out, n, stride, w, taps);
}
void Vpass(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w,
           std::size_t taps) {
  vpass_scalar(rows, out, n, w, taps);
}
void HpassSym7(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
               const std::uint8_t* w) {
  hpass_sym7_scalar(padded, out, n, stride, w);
}
void VpassSym7(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w) {
  vpass_sym7_scalar(rows, out, n, w);
}
void BinomialH(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride) {
  binomial_h_scalar(padded, out, n, stride);
}
void BinomialV(const std::uint8_t* prev, const std::uint8_t* mid, const std::uint8_t* next, std::uint8_t* out,
               std::size_t n) {
  binomial_v_scalar(prev, mid, next, out, n);
}

#else

using D16 = hn::ScalableTag<std::uint16_t>;
using D8h = hn::Rebind<std::uint8_t, D16>;  // as many bytes as D16 has lanes
using V16 = hn::Vec<D16>;

// Reads just as many bytes as V16 has lanes and zero-extends them. Loading a full byte vector
// instead would read past the bytes the lanes use, and so past the end of a row at the last step.
HWY_INLINE V16 Load16(const std::uint8_t* p) { return hn::PromoteTo(D16(), hn::LoadU(D8h(), p)); }

// Bits 8..15 of the sum (which already holds the rounding term), stored as bytes.
HWY_INLINE void StoreSum(V16 sum, std::uint8_t* out) {
  // DemoteTo narrows signed lanes with saturation. After the shift a lane is at most 255, so the
  // signed view is never negative and saturation never acts: a sum of 0x1234 stores 0x12 and
  // 0xFF80 stores 0xFF.
  const hn::RebindToSigned<D16> di;
  hn::StoreU(hn::DemoteTo(D8h(), hn::BitCast(di, hn::ShiftRight<8>(sum))), D8h(), out);
}

// Whether w[t] == w[taps - 1 - t] for every t: then mirrored samples are
// added before the multiplication, which changes nothing mod 2^16.
HWY_INLINE bool Symmetric(const std::uint8_t* w, std::size_t taps) {
  // The centre tap has no partner, so a single tap counts as symmetric. Callers then take w[taps /
  // 2] as the centre, which needs odd taps: with four, tap 2 would be added both as the centre and
  // as the mirror of tap 1.
  for (std::size_t t = 0; t < taps / 2; ++t) {
    if (w[t] != w[taps - 1 - t]) return false;
  }
  return true;
}

// Each round fills two vectors of output through independent sums a and b. Symmetric weights cost
// taps / 2 + 1 multiplications per sum instead of taps, for example 8 instead of 15.
void Hpass(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride, const std::uint8_t* w,
           std::size_t taps) {
  const D16 d16;
  const std::size_t N = hn::Lanes(d16);
  const std::size_t r = taps / 2;
  const bool sym = Symmetric(w, taps);
  std::size_t i = 0;
  // This bound also limits the reads: the last tap loads up to padded[i + 2 * N - 1 + (taps - 1) *
  // stride], no further than the scalar loop reads for output n - 1.
  for (; i + 2 * N <= n; i += 2 * N) {
    const std::uint8_t* p = padded + i;
    V16 a, b;
    if (sym) {
      const std::uint8_t* q = p + r * stride;
      const V16 wc = hn::Set(d16, w[r]);
      a = hn::Add(hn::Set(d16, 128), hn::Mul(Load16(q), wc));
      b = hn::Add(hn::Set(d16, 128), hn::Mul(Load16(q + N), wc));
      for (std::size_t t = 0; t < r; ++t) {
        const V16 wt = hn::Set(d16, w[t]);
        const std::uint8_t* l = p + t * stride;
        const std::uint8_t* m = p + (taps - 1 - t) * stride;
        // Two bytes add to at most 510, so the pair sum is exact in a 16-bit lane; only the
        // product and the running sum may wrap.
        a = hn::Add(a, hn::Mul(hn::Add(Load16(l), Load16(m)), wt));
        b = hn::Add(b, hn::Mul(hn::Add(Load16(l + N), Load16(m + N)), wt));
      }
    } else {
      a = hn::Set(d16, 128);
      b = a;
      for (std::size_t t = 0; t < taps; ++t, p += stride) {
        const V16 wt = hn::Set(d16, w[t]);
        a = hn::Add(a, hn::Mul(Load16(p), wt));
        b = hn::Add(b, hn::Mul(Load16(p + N), wt));
      }
    }
    StoreSum(a, out + i);
    StoreSum(b, out + i + N);
  }
  // Fewer than 2 * N bytes are left, or the whole row if it is that short. Moving padded and out
  // by the same i keeps the taps aligned, as output i reads from padded[i] onwards.
  if (i < n) hpass_scalar(padded + i, out + i, n - i, stride, w, taps);
}

// Same scheme as Hpass, but a tap selects a row pointer instead of a byte offset, so nothing
// beyond the first n bytes of a row is read and no pixel size is needed.
void Vpass(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w,
           std::size_t taps) {
  const D16 d16;
  const std::size_t N = hn::Lanes(d16);
  const std::size_t r = taps / 2;
  const bool sym = Symmetric(w, taps);
  std::size_t i = 0;
  for (; i + 2 * N <= n; i += 2 * N) {
    V16 a, b;
    if (sym) {
      const V16 wc = hn::Set(d16, w[r]);
      a = hn::Add(hn::Set(d16, 128), hn::Mul(Load16(rows[r] + i), wc));
      b = hn::Add(hn::Set(d16, 128), hn::Mul(Load16(rows[r] + i + N), wc));
      for (std::size_t j = 0; j < r; ++j) {
        const V16 wt = hn::Set(d16, w[j]);
        const std::uint8_t* l = rows[j] + i;
        const std::uint8_t* m = rows[taps - 1 - j] + i;
        a = hn::Add(a, hn::Mul(hn::Add(Load16(l), Load16(m)), wt));
        b = hn::Add(b, hn::Mul(hn::Add(Load16(l + N), Load16(m + N)), wt));
      }
    } else {
      a = hn::Set(d16, 128);
      b = a;
      for (std::size_t j = 0; j < taps; ++j) {
        const V16 wt = hn::Set(d16, w[j]);
        a = hn::Add(a, hn::Mul(Load16(rows[j] + i), wt));
        b = hn::Add(b, hn::Mul(Load16(rows[j] + i + N), wt));
      }
    }
    StoreSum(a, out + i);
    StoreSum(b, out + i + N);
  }
  // vpass_span takes the start index, so the row pointers need no shifting, and the range is empty
  // when i has reached n.
  vpass_span(rows, out, i, n, w, taps);
}

// Samples come in mirrored pairs, outermost first, with the centre a3 last. The order of the
// additions is free because they wrap mod 2^16, so adding 128 at the end equals starting from it.
HWY_INLINE V16 Sym7(V16 a0, V16 a6, V16 a1, V16 a5, V16 a2, V16 a4, V16 a3, V16 w0, V16 w1, V16 w2, V16 w3) {
  const D16 d16;
  const V16 s = hn::Add(hn::Mul(hn::Add(a0, a6), w0), hn::Mul(hn::Add(a1, a5), w1));
  return hn::Add(hn::Add(s, hn::Mul(hn::Add(a2, a4), w2)), hn::Add(hn::Mul(a3, w3), hn::Set(d16, 128)));
}

void HpassSym7(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
               const std::uint8_t* w) {
  const D16 d16;
  const std::size_t N = hn::Lanes(d16);
  const V16 w0 = hn::Set(d16, w[0]), w1 = hn::Set(d16, w[1]), w2 = hn::Set(d16, w[2]), w3 = hn::Set(d16, w[3]);
  std::size_t i = 0;
  // One vector per round here, so the scalar tail handles fewer than N bytes.
  for (; i + N <= n; i += N) {
    const std::uint8_t* p = padded + i;
    StoreSum(Sym7(Load16(p), Load16(p + 6 * stride), Load16(p + stride), Load16(p + 5 * stride),
                  Load16(p + 2 * stride), Load16(p + 4 * stride), Load16(p + 3 * stride), w0, w1, w2, w3),
             out + i);
  }
  if (i < n) hpass_sym7_scalar(padded + i, out + i, n - i, stride, w);
}

void VpassSym7(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w) {
  const D16 d16;
  const std::size_t N = hn::Lanes(d16);
  const V16 w0 = hn::Set(d16, w[0]), w1 = hn::Set(d16, w[1]), w2 = hn::Set(d16, w[2]), w3 = hn::Set(d16, w[3]);
  // Stores through a byte pointer may alias the pointer array; with local copies the seven
  // pointers need not be read again after each store.
  const std::uint8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4], *r5 = rows[5],
                     *r6 = rows[6];
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    StoreSum(Sym7(Load16(r0 + i), Load16(r6 + i), Load16(r1 + i), Load16(r5 + i), Load16(r2 + i), Load16(r4 + i),
                  Load16(r3 + i), w0, w1, w2, w3),
             out + i);
  }
  if (i < n) {
    // The scalar form counts from 0, so it gets a local array of pointers already advanced by i.
    const std::uint8_t* tail[7] = {r0 + i, r1 + i, r2 + i, r3 + i, r4 + i, r5 + i, r6 + i};
    vpass_sym7_scalar(tail, out + i, n - i, w);
  }
}

// Works on whole byte lanes without widening: AverageRound is rhadd per lane and cannot overflow.
// Samples 0, 0, 255 average to 0 and 128, then to 64.
void BinomialH(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t N = hn::Lanes(d8);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto l = hn::LoadU(d8, padded + i);
    const auto c = hn::LoadU(d8, padded + i + stride);
    const auto r = hn::LoadU(d8, padded + i + 2 * stride);
    hn::StoreU(hn::AverageRound(hn::AverageRound(l, c), hn::AverageRound(c, r)), d8, out + i);
  }
  if (i < n) binomial_h_scalar(padded + i, out + i, n - i, stride);
}

// The averages of BinomialH taken across three rows; the order matters, as each averaging step
// rounds up on its own.
void BinomialV(const std::uint8_t* prev, const std::uint8_t* mid, const std::uint8_t* next, std::uint8_t* out,
               std::size_t n) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t N = hn::Lanes(d8);
  std::size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto l = hn::LoadU(d8, prev + i);
    const auto c = hn::LoadU(d8, mid + i);
    const auto r = hn::LoadU(d8, next + i);
    hn::StoreU(hn::AverageRound(hn::AverageRound(l, c), hn::AverageRound(c, r)), d8, out + i);
  }
  if (i < n) binomial_v_scalar(prev + i, mid + i, next + i, out + i, n - i);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::filter::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::filter::detail {

// Builds a table of the per-target versions of each kernel. It belongs in the HWY_ONCE part, which
// is compiled a single time after all targets, and in the namespace that encloses HWY_NAMESPACE.
HWY_EXPORT(Hpass);
HWY_EXPORT(Vpass);
HWY_EXPORT(HpassSym7);
HWY_EXPORT(VpassSym7);
HWY_EXPORT(BinomialH);
HWY_EXPORT(BinomialV);

void hpass_vector(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
                  const std::uint8_t* w, std::size_t taps) {
  // Calls the version for the best target that is both compiled in and supported by the running
  // CPU, so one binary serves different machines; the wrappers below do the same.
  HWY_DYNAMIC_DISPATCH(Hpass)(padded, out, n, stride, w, taps);
}
void vpass_vector(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w,
                  std::size_t taps) {
  HWY_DYNAMIC_DISPATCH(Vpass)(rows, out, n, w, taps);
}
void hpass_sym7_vector(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride,
                       const std::uint8_t* w) {
  HWY_DYNAMIC_DISPATCH(HpassSym7)(padded, out, n, stride, w);
}
void vpass_sym7_vector(const std::uint8_t* const* rows, std::uint8_t* out, std::size_t n, const std::uint8_t* w) {
  HWY_DYNAMIC_DISPATCH(VpassSym7)(rows, out, n, w);
}
void binomial_h_vector(const std::uint8_t* padded, std::uint8_t* out, std::size_t n, std::size_t stride) {
  HWY_DYNAMIC_DISPATCH(BinomialH)(padded, out, n, stride);
}
void binomial_v_vector(const std::uint8_t* prev, const std::uint8_t* mid, const std::uint8_t* next,
                       std::uint8_t* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(BinomialV)(prev, mid, next, out, n);
}

}  // namespace mivra::imgproc::filter::detail
#endif  // HWY_ONCE
