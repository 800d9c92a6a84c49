// Vector row kernels of Canny (see canny_rows.hpp for their definitions).
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each further SIMD target, so the path
// has to stay this file's own; after a move or rename the per-target copies would not be built
// from this code.
#define HWY_TARGET_INCLUDE "mivra/imgproc/canny/canny_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "mivra/imgproc/canny/canny_rows.hpp"

// Up to HWY_AFTER_NAMESPACE the code is compiled once per target, each time in a different
// HWY_NAMESPACE, so the same function names do not collide.
HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::canny::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// S and D of a row, then dx and dy; the end columns go through the scalar
// definition (they read replicated neighbours).
void SobelRow(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t w, std::int16_t* s,
              std::int16_t* d, std::int16_t* dx, std::int16_t* dy) {
  const hn::ScalableTag<std::int16_t> di;
  // Same lane count as di but with byte lanes, so one load takes exactly the n pixels that widen
  // to one int16 vector. The sums fit: S is at most 4 * 255 = 1020.
  const hn::Rebind<std::uint8_t, decltype(di)> d8;
  const std::size_t n = hn::Lanes(di);
  std::size_t x = 0;
  for (; x + n <= w; x += n) {
    const auto va = hn::PromoteTo(di, hn::LoadU(d8, a + x));
    const auto vb = hn::PromoteTo(di, hn::LoadU(d8, b + x));
    const auto vc = hn::PromoteTo(di, hn::LoadU(d8, c + x));
    hn::StoreU(hn::Add(hn::Add(va, vc), hn::Add(vb, vb)), di, s + x);
    hn::StoreU(hn::Sub(vc, va), di, d + x);
  }
  for (; x < w; ++x) {
    s[x] = static_cast<std::int16_t>(a[x] + 2 * b[x] + c[x]);
    d[x] = static_cast<std::int16_t>(c[x] - a[x]);
  }
  // One column has no s[1] and an empty row has no dx[0], so the end-column code below must not
  // run for them. With w = 1 both neighbours are the column itself, giving dx = 0 and dy = 4 *
  // d[0].
  if (w < 3) {
    for (std::size_t i = 0; i < w; ++i) {
      const std::size_t l = i == 0 ? 0 : i - 1, r = i + 1 < w ? i + 1 : w - 1;
      dx[i] = static_cast<std::int16_t>(s[r] - s[l]);
      dy[i] = static_cast<std::int16_t>(d[l] + 2 * d[i] + d[r]);
    }
    return;
  }
  dx[0] = static_cast<std::int16_t>(s[1] - s[0]);
  // The missing left neighbour repeats d[0], so d[0] + 2 d[0] + d[1] becomes 3 d[0] + d[1]; the
  // last column mirrors this.
  dy[0] = static_cast<std::int16_t>(3 * d[0] + d[1]);
  x = 1;
  // The right-hand load starts at x + 1 and ends at x + n, which must not pass w - 1. With w = 10,
  // n = 8 and x = 1 it ends at s[9], the last valid value.
  for (; x + n + 1 <= w; x += n) {
    const auto sl = hn::LoadU(di, s + x - 1), sr = hn::LoadU(di, s + x + 1);
    const auto dl = hn::LoadU(di, d + x - 1), dm = hn::LoadU(di, d + x), dr = hn::LoadU(di, d + x + 1);
    hn::StoreU(hn::Sub(sr, sl), di, dx + x);
    hn::StoreU(hn::Add(hn::Add(dl, dr), hn::Add(dm, dm)), di, dy + x);
  }
  for (; x + 1 < w; ++x) {
    dx[x] = static_cast<std::int16_t>(s[x + 1] - s[x - 1]);
    dy[x] = static_cast<std::int16_t>(d[x - 1] + 2 * d[x] + d[x + 1]);
  }
  dx[w - 1] = static_cast<std::int16_t>(s[w - 1] - s[w - 2]);
  dy[w - 1] = static_cast<std::int16_t>(d[w - 2] + 3 * d[w - 1]);
}

// Widens to 32 bits before any arithmetic, because squares overflow 16 bits: derivatives reach
// 1020 in size, so the L2 sum reaches 2 * 1020^2 = 2080800. The scalar kernel finishes the fewer
// than n pixels left over.
void MagnitudeRow(const std::int16_t* dx, const std::int16_t* dy, std::size_t w, bool l2, std::int32_t* mag) {
  const hn::ScalableTag<std::int32_t> d32;
  const hn::Rebind<std::int16_t, decltype(d32)> d16;
  const std::size_t n = hn::Lanes(d32);
  std::size_t x = 0;
  for (; x + n <= w; x += n) {
    const auto a = hn::PromoteTo(d32, hn::LoadU(d16, dx + x));
    const auto b = hn::PromoteTo(d32, hn::LoadU(d16, dy + x));
    hn::StoreU(l2 ? hn::Add(hn::Mul(a, a), hn::Mul(b, b)) : hn::Add(hn::Abs(a), hn::Abs(b)), d32, mag + x);
  }
  magnitude_row_scalar(dx + x, dy + x, w - x, l2, mag + x);
}

// Suppression of a whole vector of pixels: every direction's test is
// evaluated for all lanes and the one the gradient angle picks is kept, as
// the scalar rule picks it per pixel. Strong maxima are then collected from
// the written cells; groups without any magnitude above `low` skip the rest.
void SuppressRow(const std::int16_t* dx, const std::int16_t* dy, const std::int32_t* above, const std::int32_t* cur,
                 const std::int32_t* below, std::size_t w, std::int32_t low, std::int32_t high, std::uint8_t* cells,
                 std::size_t base, std::vector<std::size_t>& seeds) {
  const hn::ScalableTag<std::int32_t> d32;
  const hn::Rebind<std::int16_t, decltype(d32)> d16;
  const hn::Rebind<std::uint8_t, decltype(d32)> d8;
  const std::size_t n = hn::Lanes(d32);
  const auto vlow = hn::Set(d32, low), vhigh = hn::Set(d32, high);
  const auto k13573 = hn::Set(d32, 13573), zero = hn::Zero(d32);
  const auto one = hn::Set(d32, 1), two = hn::Set(d32, 2);
  std::size_t x = 0;
  for (; x + n <= w; x += n) {
    // Magnitude rows carry one padding value on the left, so pixel x sits at index x + 1, its left
    // neighbour at x and its right neighbour at x + 2.
    const auto m = hn::LoadU(d32, cur + x + 1);
    const auto over_low = hn::Gt(m, vlow);
    if (hn::AllFalse(d32, over_low)) {
      // The byte 1 is kNotEdge; all n cells must still be written, since the row may hold anything
      // before.
      std::memset(cells + x, 1, n);
      continue;
    }
    const auto xs = hn::PromoteTo(d32, hn::LoadU(d16, dx + x));
    const auto ys = hn::PromoteTo(d32, hn::LoadU(d16, dy + x));
    const auto ax = hn::Abs(xs);
    // Shifted to Q15 to compare with ax times the Q15 tangent without division. The largest value
    // here, tg67 at ax = 1020, is 80691180 and fits in 32 bits.
    const auto ay = hn::ShiftLeft<15>(hn::Abs(ys));
    const auto tg22 = hn::Mul(ax, k13573);
    // tan(67.5°) = tan(22.5°) + 2, and 2 in Q15 is a shift by 16. For ax = 100 the limits are
    // 1357300 and 7910900, so |ys| up to 41 is horizontal, 42 to 241 diagonal and 242 or more
    // vertical.
    const auto tg67 = hn::Add(tg22, hn::ShiftLeft<16>(ax));
    const auto horizontal = hn::Lt(ay, tg22);
    const auto vertical = hn::AndNot(horizontal, hn::Gt(ay, tg67));
    // The sign bit of the xor is set exactly when one derivative is negative and the other is not;
    // it selects which diagonal is compared.
    const auto differ = hn::Lt(hn::Xor(xs, ys), zero);

    // AndNot(a, b) is b without a, so this reads m > left and not right > m, that is m >= right.
    // Of two equal neighbours the left one survives and the right one is dropped, keeping a
    // plateau from yielding a double edge.
    const auto max_h = hn::AndNot(hn::Gt(hn::LoadU(d32, cur + x + 2), m), hn::Gt(m, hn::LoadU(d32, cur + x)));
    const auto max_v =
        hn::AndNot(hn::Gt(hn::LoadU(d32, below + x + 1), m), hn::Gt(m, hn::LoadU(d32, above + x + 1)));
    // Diagonals are strict on both sides, so two equal maxima along the gradient both drop out;
    // changing this to >= would break equality with the scalar rule.
    const auto max_d1 = hn::And(hn::Gt(m, hn::LoadU(d32, above + x + 2)), hn::Gt(m, hn::LoadU(d32, below + x)));
    const auto max_d2 = hn::And(hn::Gt(m, hn::LoadU(d32, above + x)), hn::Gt(m, hn::LoadU(d32, below + x + 2)));
    const auto max_d = hn::Or(hn::And(differ, max_d1), hn::AndNot(differ, max_d2));
    const auto is_max =
        hn::Or(hn::And(horizontal, max_h),
               hn::Or(hn::And(vertical, max_v), hn::AndNot(hn::Or(horizontal, vertical), max_d)));
    const auto cand = hn::And(over_low, is_max);
    const auto strong = hn::And(cand, hn::Gt(m, vhigh));
    // Strong maxima become 2 (kEdge), lanes that are no candidate 1 (kNotEdge), and weak maxima
    // fall through to 0 (kCandidate).
    const auto cell = hn::IfThenElse(strong, two, hn::IfThenElseZero(hn::Not(cand), one));
    hn::StoreU(hn::DemoteTo(d8, cell), d8, cells + x);
    if (!hn::AllFalse(d32, strong)) {
      // Lanes are visited in ascending order, which keeps seeds in raster order within the row.
      for (std::size_t i = 0; i < n; ++i) {
        if (cells[x + i] == 2) seeds.push_back(base + x + i);
      }
    }
  }
  // The scalar rule adds the padding offset itself, so the magnitude rows advance by x, not x + 1;
  // base advances too, or the tail's seeds would point at earlier cells.
  suppress_row_scalar(dx + x, dy + x, above + x, cur + x, below + x, w - x, low, high, cells + x, base + x, seeds);
}

void OutputRow(const std::uint8_t* cells, std::uint8_t* out, std::size_t w) {
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t n = hn::Lanes(d8);
  const auto two = hn::Set(d8, 2);
  std::size_t x = 0;
  for (; x + n <= w; x += n) {
    // A true lane of the mask becomes all one bits, which in a byte is the 255 wanted for an edge.
    hn::StoreU(hn::VecFromMask(d8, hn::Eq(hn::LoadU(d8, cells + x), two)), d8, out + x);
  }
  output_row_scalar(cells + x, out + x, w - x);
}

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::canny::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::canny::detail {

// Each export builds a table of the per-target versions, from which HWY_DYNAMIC_DISPATCH picks one
// for the running CPU. HWY_ONCE keeps the tables and wrappers from being defined once per target.
HWY_EXPORT(SobelRow);
HWY_EXPORT(MagnitudeRow);
HWY_EXPORT(SuppressRow);
HWY_EXPORT(OutputRow);

// Ordinary functions around the dispatch give kVectorKernels fixed addresses to hold, whichever
// target is chosen at run time.
void sobel_row_vector(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c, std::size_t w,
                      std::int16_t* s, std::int16_t* d, std::int16_t* dx, std::int16_t* dy) {
  HWY_DYNAMIC_DISPATCH(SobelRow)(a, b, c, w, s, d, dx, dy);
}
void magnitude_row_vector(const std::int16_t* dx, const std::int16_t* dy, std::size_t w, bool l2, std::int32_t* mag) {
  HWY_DYNAMIC_DISPATCH(MagnitudeRow)(dx, dy, w, l2, mag);
}
void suppress_row_vector(const std::int16_t* dx, const std::int16_t* dy, const std::int32_t* above,
                         const std::int32_t* cur, const std::int32_t* below, std::size_t w, std::int32_t low,
                         std::int32_t high, std::uint8_t* cells, std::size_t base, std::vector<std::size_t>& seeds) {
  HWY_DYNAMIC_DISPATCH(SuppressRow)(dx, dy, above, cur, below, w, low, high, cells, base, seeds);
}
void output_row_vector(const std::uint8_t* cells, std::uint8_t* out, std::size_t w) {
  HWY_DYNAMIC_DISPATCH(OutputRow)(cells, out, w);
}

}  // namespace mivra::imgproc::canny::detail
#endif  // HWY_ONCE
