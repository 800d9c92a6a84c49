// Vector paths of the blur rows. Every lane runs the scalar definition's
// sequence of rounded steps for its own output column (a product, then true
// fused multiply-adds in the same order), so the vector results equal the
// scalar ones bit for bit. Targets without a fused multiply-add use the scalar
// rows.
#undef HWY_TARGET_INCLUDE
// The foreach_target header includes this path again for the targets being compiled, so the code
// between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is built several times, with HWY_NAMESPACE
// naming a different namespace for each. The path must resolve from the include root, and that
// header has to come before highway.h.
#define HWY_TARGET_INCLUDE "mivra/features/sift/scalespace_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>

#include "mivra/features/sift/scalespace.hpp"

// Functions from here to HWY_AFTER_NAMESPACE are compiled with the current target's instruction
// set enabled; vector code placed outside the pair would not get those target attributes.
HWY_BEFORE_NAMESPACE();
namespace mivra::features::sift {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_NATIVE_FMA

using DF = hn::ScalableTag<float>;

// Works in blocks of four vectors, then single vectors, then a scalar tail. With N = 8 and n = 65,
// two blocks cover columns 0 to 63 and the tail does column 64. Reads reach p[n + len - 2], so the
// caller supplies len - 1 values beyond the n outputs, and out must not overlap p or k.
void HSequential(const float* HWY_RESTRICT p, const float* HWY_RESTRICT k, std::size_t len, float* HWY_RESTRICT out,
                 std::size_t n) {
  const DF d;
  const std::size_t N = hn::Lanes(d);
  std::size_t x = 0;
  // Four independent accumulators keep both FMA pipes busy.
  for (; x + 4 * N <= n; x += 4 * N) {
    const auto k0 = hn::Set(d, k[0]);
    auto a0 = hn::Mul(k0, hn::LoadU(d, p + x));
    auto a1 = hn::Mul(k0, hn::LoadU(d, p + x + N));
    auto a2 = hn::Mul(k0, hn::LoadU(d, p + x + 2 * N));
    auto a3 = hn::Mul(k0, hn::LoadU(d, p + x + 3 * N));
    for (std::size_t t = 1; t < len; ++t) {
      const auto kt = hn::Set(d, k[t]);
      const float* q = p + x + t;
      // MulAdd rounds once, like std::fma. A separate multiply and add would round twice and break
      // equality with the scalar row. The load is unaligned because p + x + t moves by one float
      // per tap.
      a0 = hn::MulAdd(kt, hn::LoadU(d, q), a0);
      a1 = hn::MulAdd(kt, hn::LoadU(d, q + N), a1);
      a2 = hn::MulAdd(kt, hn::LoadU(d, q + 2 * N), a2);
      a3 = hn::MulAdd(kt, hn::LoadU(d, q + 3 * N), a3);
    }
    hn::StoreU(a0, d, out + x);
    hn::StoreU(a1, d, out + x + N);
    hn::StoreU(a2, d, out + x + 2 * N);
    hn::StoreU(a3, d, out + x + 3 * N);
  }
  for (; x + N <= n; x += N) {
    auto a = hn::Mul(hn::Set(d, k[0]), hn::LoadU(d, p + x));
    for (std::size_t t = 1; t < len; ++t) a = hn::MulAdd(hn::Set(d, k[t]), hn::LoadU(d, p + x + t), a);
    hn::StoreU(a, d, out + x);
  }
  // The scalar row counts its columns from zero, so both pointers move forward by x and only the n
  // - x remaining columns are requested.
  if (x < n) detail::h_sequential_scalar(p + x, k, len, out + x, n - x);
}

// Columns are absolute positions in both s and out. Reads span s[x0 - r] to s[x1 - 1 + r], so the
// caller keeps x0 >= r and x1 + r within the row. There is no single-vector stage, so up to 2N - 1
// columns fall to the scalar tail: with N = 8 and the range [6, 23), one block covers 6 to 21 and
// the tail does 22.
void HFolded(const float* HWY_RESTRICT s, const float* HWY_RESTRICT kc, std::size_t r, float* HWY_RESTRICT out,
             std::size_t x0, std::size_t x1) {
  const DF d;
  const std::size_t N = hn::Lanes(d);
  std::size_t x = x0;
  for (; x + 2 * N <= x1; x += 2 * N) {
    const auto c = hn::Set(d, kc[0]);
    auto a0 = hn::Mul(c, hn::LoadU(d, s + x));
    auto a1 = hn::Mul(c, hn::LoadU(d, s + x + N));
    for (std::size_t j = 1; j <= r; ++j) {
      const auto kj = hn::Set(d, kc[j]);
      // The pair sum is rounded before it enters the fused step. That extra rounding is why the
      // folded form can differ in the last bits from HSequential for the same symmetric kernel.
      a0 = hn::MulAdd(hn::Add(hn::LoadU(d, s + x + j), hn::LoadU(d, s + x - j)), kj, a0);
      a1 = hn::MulAdd(hn::Add(hn::LoadU(d, s + x + N + j), hn::LoadU(d, s + x + N - j)), kj, a1);
    }
    hn::StoreU(a0, d, out + x);
    hn::StoreU(a1, d, out + x + N);
  }
  // Unlike the tail of HSequential, the pointers stay unshifted, because the scalar form takes the
  // absolute range [x, x1).
  if (x < x1) detail::h_folded_scalar(s, kc, r, out, x, x1);
}

// The inner loop runs over the taps while a block of columns stays in registers, so out is written
// once per column, after its last tap. Entry 0 of below is the centre row, and above[0] is not
// read here.
void VRow(const float* const* below, const float* const* above, const float* HWY_RESTRICT kc, std::size_t r,
          std::size_t w, float* HWY_RESTRICT out, const float* HWY_RESTRICT prev, float* HWY_RESTRICT dog) {
  const DF d;
  const std::size_t N = hn::Lanes(d);
  std::size_t x = 0;
  for (; x + 4 * N <= w; x += 4 * N) {
    const auto c = hn::Set(d, kc[0]);
    const float* b0 = below[0] + x;
    auto a0 = hn::Mul(c, hn::LoadU(d, b0));
    auto a1 = hn::Mul(c, hn::LoadU(d, b0 + N));
    auto a2 = hn::Mul(c, hn::LoadU(d, b0 + 2 * N));
    auto a3 = hn::Mul(c, hn::LoadU(d, b0 + 3 * N));
    for (std::size_t j = 1; j <= r; ++j) {
      const auto kj = hn::Set(d, kc[j]);
      const float* b = below[j] + x;
      const float* a = above[j] + x;
      a0 = hn::MulAdd(hn::Add(hn::LoadU(d, b), hn::LoadU(d, a)), kj, a0);
      a1 = hn::MulAdd(hn::Add(hn::LoadU(d, b + N), hn::LoadU(d, a + N)), kj, a1);
      a2 = hn::MulAdd(hn::Add(hn::LoadU(d, b + 2 * N), hn::LoadU(d, a + 2 * N)), kj, a2);
      a3 = hn::MulAdd(hn::Add(hn::LoadU(d, b + 3 * N), hn::LoadU(d, a + 3 * N)), kj, a3);
    }
    hn::StoreU(a0, d, out + x);
    hn::StoreU(a1, d, out + x + N);
    hn::StoreU(a2, d, out + x + 2 * N);
    hn::StoreU(a3, d, out + x + 3 * N);
    // The difference is taken from the accumulators still in registers, which hold the same values
    // just stored to out. prev is read only when dog is given, so it may be null otherwise.
    if (dog != nullptr) {
      hn::StoreU(hn::Sub(a0, hn::LoadU(d, prev + x)), d, dog + x);
      hn::StoreU(hn::Sub(a1, hn::LoadU(d, prev + x + N)), d, dog + x + N);
      hn::StoreU(hn::Sub(a2, hn::LoadU(d, prev + x + 2 * N)), d, dog + x + 2 * N);
      hn::StoreU(hn::Sub(a3, hn::LoadU(d, prev + x + 3 * N)), d, dog + x + 3 * N);
    }
  }
  for (; x + N <= w; x += N) {
    auto a0 = hn::Mul(hn::Set(d, kc[0]), hn::LoadU(d, below[0] + x));
    for (std::size_t j = 1; j <= r; ++j) {
      a0 = hn::MulAdd(hn::Add(hn::LoadU(d, below[j] + x), hn::LoadU(d, above[j] + x)), hn::Set(d, kc[j]), a0);
    }
    hn::StoreU(a0, d, out + x);
    if (dog != nullptr) hn::StoreU(hn::Sub(a0, hn::LoadU(d, prev + x)), d, dog + x);
  }
  // Remaining columns: the scalar definition, column by column.
  for (; x < w; ++x) {
    // The tail is written out here because v_row_scalar has no column offset and would start again
    // at column 0 of the row pointers. std::fma and the sum-first order must stay as in the vector
    // steps.
    float acc = kc[0] * below[0][x];
    for (std::size_t j = 1; j <= r; ++j) acc = std::fma(below[j][x] + above[j][x], kc[j], acc);
    out[x] = acc;
    if (dog != nullptr) dog[x] = acc - prev[x];
  }
}

// Sharing loads between the two rows takes 2r + 2 source loads per vector of columns, where two
// separate rows would take 2(2r + 1): 6 instead of 10 for r = 2.
void VRowPair(const float* const* rows, std::size_t col, const float* HWY_RESTRICT kc, std::size_t r, std::size_t w,
              float* HWY_RESTRICT out0, float* HWY_RESTRICT out1, const float* HWY_RESTRICT prev0,
              const float* HWY_RESTRICT prev1, float* HWY_RESTRICT dog0, float* HWY_RESTRICT dog1) {
  const DF d;
  const std::size_t N = hn::Lanes(d);
  std::size_t x = 0;
  // Step j reads rows r - j (row y's upper tap) and r + 1 + j (row y + 1's
  // lower tap); row y's lower tap r + j is row y + 1's lower tap of step
  // j - 1, and row y + 1's upper tap r + 1 - j is row y's upper tap of step
  // j - 1, both still in registers.
  for (; x + 2 * N <= w; x += 2 * N) {
    const auto c = hn::Set(d, kc[0]);
    // col shifts only the source rows; the out, prev and dog pointers already start at the first
    // output column and are indexed by x alone.
    const std::size_t at = col + x;
    auto up0 = hn::LoadU(d, rows[r] + at), up1 = hn::LoadU(d, rows[r] + at + N);
    auto lo0 = hn::LoadU(d, rows[r + 1] + at), lo1 = hn::LoadU(d, rows[r + 1] + at + N);
    auto a0 = hn::Mul(c, up0), a1 = hn::Mul(c, up1);  // row y
    auto b0 = hn::Mul(c, lo0), b1 = hn::Mul(c, lo1);  // row y + 1
    for (std::size_t j = 1; j <= r; ++j) {
      const auto kj = hn::Set(d, kc[j]);
      // Traced for r = 2, with centres at rows 2 and 3: step 1 loads rows 1 and 4 and forms 3 + 1
      // for row y and 4 + 2 for row y + 1. Step 2 loads rows 0 and 5 and forms 4 + 0 and 5 + 1.
      const auto nu0 = hn::LoadU(d, rows[r - j] + at), nu1 = hn::LoadU(d, rows[r - j] + at + N);
      const auto nl0 = hn::LoadU(d, rows[r + 1 + j] + at), nl1 = hn::LoadU(d, rows[r + 1 + j] + at + N);
      a0 = hn::MulAdd(hn::Add(lo0, nu0), kj, a0);
      a1 = hn::MulAdd(hn::Add(lo1, nu1), kj, a1);
      b0 = hn::MulAdd(hn::Add(nl0, up0), kj, b0);
      b1 = hn::MulAdd(hn::Add(nl1, up1), kj, b1);
      // The hand-over must follow all four accumulations, since they still need the previous
      // step's taps in up and lo.
      up0 = nu0, up1 = nu1, lo0 = nl0, lo1 = nl1;
    }
    hn::StoreU(a0, d, out0 + x);
    hn::StoreU(a1, d, out0 + x + N);
    hn::StoreU(b0, d, out1 + x);
    hn::StoreU(b1, d, out1 + x + N);
    // dog0 alone decides for both rows, so when it is set, dog1, prev0 and prev1 must be valid
    // too.
    if (dog0 != nullptr) {
      hn::StoreU(hn::Sub(a0, hn::LoadU(d, prev0 + x)), d, dog0 + x);
      hn::StoreU(hn::Sub(a1, hn::LoadU(d, prev0 + x + N)), d, dog0 + x + N);
      hn::StoreU(hn::Sub(b0, hn::LoadU(d, prev1 + x)), d, dog1 + x);
      hn::StoreU(hn::Sub(b1, hn::LoadU(d, prev1 + x + N)), d, dog1 + x + N);
    }
  }
  if (x < w) {
    // Null pointers are passed on as null instead of being offset, so the scalar tail still sees
    // that no DoG is wanted. The rows array is not shifted, hence col + x.
    detail::v_row_pair_scalar(rows, col + x, kc, r, w - x, out0 + x, out1 + x, prev0 ? prev0 + x : nullptr,
                              prev1 ? prev1 + x : nullptr, dog0 ? dog0 + x : nullptr, dog1 ? dog1 + x : nullptr);
  }
}

#else

// Without native fused multiply-add the same four names forward to the scalar rows, so the export
// tables below find a function for whichever target is compiled.
void HSequential(const float* p, const float* k, std::size_t len, float* out, std::size_t n) {
  detail::h_sequential_scalar(p, k, len, out, n);
}
void HFolded(const float* s, const float* kc, std::size_t r, float* out, std::size_t x0, std::size_t x1) {
  detail::h_folded_scalar(s, kc, r, out, x0, x1);
}
void VRow(const float* const* below, const float* const* above, const float* kc, std::size_t r, std::size_t w,
          float* out, const float* prev, float* dog) {
  detail::v_row_scalar(below, above, kc, r, w, out, prev, dog);
}
void VRowPair(const float* const* rows, std::size_t col, const float* kc, std::size_t r, std::size_t w, float* out0,
              float* out1, const float* prev0, const float* prev1, float* dog0, float* dog1) {
  detail::v_row_pair_scalar(rows, col, kc, r, w, out0, out1, prev0, prev1, dog0, dog1);
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace mivra::features::sift
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::features::sift {

// Each export builds a table of the per-target versions of one function. It sits under HWY_ONCE
// because the repeated inclusion would otherwise define the tables and the wrappers more than
// once.
HWY_EXPORT(HSequential);
HWY_EXPORT(HFolded);
HWY_EXPORT(VRow);
HWY_EXPORT(VRowPair);

namespace detail {

// The version is chosen at run time from the targets the CPU supports, so callers need no
// target-specific build flags. The choice affects speed only, as the versions agree bit for bit.
void h_sequential(const float* p, const float* k, std::size_t len, float* out, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(HSequential)(p, k, len, out, n);
}
void h_folded(const float* s, const float* kc, std::size_t r, float* out, std::size_t x0, std::size_t x1) {
  HWY_DYNAMIC_DISPATCH(HFolded)(s, kc, r, out, x0, x1);
}
void v_row(const float* const* below, const float* const* above, const float* kc, std::size_t r, std::size_t w,
           float* out, const float* prev, float* dog) {
  HWY_DYNAMIC_DISPATCH(VRow)(below, above, kc, r, w, out, prev, dog);
}
void v_row_pair(const float* const* rows, std::size_t col, const float* kc, std::size_t r, std::size_t w, float* out0,
                float* out1, const float* prev0, const float* prev1, float* dog0, float* dog1) {
  HWY_DYNAMIC_DISPATCH(VRowPair)(rows, col, kc, r, w, out0, out1, prev0, prev1, dog0, dog1);
}

}  // namespace detail
}  // namespace mivra::features::sift
#endif
