// Highway body of the Bayer interior rows. Samples are widened to 16-bit
// lanes, so the rounded averages (a + b + 1) >> 1 and (a + b + c + d + 2) >> 2
// are exact; even and odd columns take their site kind's channels through a
// lane-parity select. Every byte equals kernels::demosaic_px.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "mivra/imgproc/color/bayer_simd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "mivra/imgproc/color/bayer.hpp"

HWY_BEFORE_NAMESPACE();
namespace mivra::imgproc::color::bayer::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR
// One-lane fallback target: demosaic_px does all the work.
std::size_t InteriorRow(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t x0,
                        std::size_t, std::uint8_t, std::uint8_t) {
  return x0;
}
#else

using D16 = hn::ScalableTag<std::uint16_t>;
using D8 = hn::Rebind<std::uint8_t, D16>;
using V16 = hn::Vec<D16>;

// The candidate values of one block of pixels.
struct Candidates {
  V16 centre, edge4, diag4, horiz2, vert2;
};

HWY_INLINE V16 load(const std::uint8_t* p) { return hn::PromoteTo(D16(), hn::LoadU(D8(), p)); }

HWY_INLINE Candidates candidates(const std::uint8_t* up, const std::uint8_t* cur, const std::uint8_t* down) {
  const D16 d;
  const V16 left = load(cur - 1), right = load(cur + 1), above = load(up), below = load(down);
  const V16 diag = hn::Add(hn::Add(load(up - 1), load(up + 1)), hn::Add(load(down - 1), load(down + 1)));
  const V16 one = hn::Set(d, 1), two = hn::Set(d, 2);
  const V16 h = hn::Add(left, right), v = hn::Add(above, below);
  return {load(cur), hn::ShiftRight<2>(hn::Add(hn::Add(h, v), two)), hn::ShiftRight<2>(hn::Add(diag, two)),
          hn::ShiftRight<1>(hn::Add(h, one)), hn::ShiftRight<1>(hn::Add(v, one))};
}

// Channel `ch` (0 R, 1 G, 2 B) of a pixel of site kind `kind`.
HWY_INLINE V16 channel(const Candidates& c, int kind, int ch) {
  static constexpr int kPick[4][3] = {{0, 1, 2}, {3, 0, 4}, {4, 0, 3}, {2, 1, 0}};
  switch (kPick[kind][ch]) {
    case 0: return c.centre;
    case 1: return c.edge4;
    case 2: return c.diag4;
    case 3: return c.horiz2;
    default: return c.vert2;
  }
}

template <int kEven, int kOdd>
std::size_t Row(const std::uint8_t* up, const std::uint8_t* cur, const std::uint8_t* down, std::uint8_t* out,
                std::size_t x, std::size_t end) {
  const D16 d;
  const D8 d8;
  const hn::RebindToSigned<D16> di;
  const std::size_t n = hn::Lanes(d);
  const auto even = hn::Eq(hn::And(hn::Iota(d, 0), hn::Set(d, 1)), hn::Zero(d));
  for (; x + n <= end; x += n) {
    const Candidates c = candidates(up + x, cur + x, down + x);
    const auto r = hn::IfThenElse(even, channel(c, kEven, 0), channel(c, kOdd, 0));
    const auto g = hn::IfThenElse(even, channel(c, kEven, 1), channel(c, kOdd, 1));
    const auto b = hn::IfThenElse(even, channel(c, kEven, 2), channel(c, kOdd, 2));
    hn::StoreInterleaved3(hn::DemoteTo(d8, hn::BitCast(di, r)), hn::DemoteTo(d8, hn::BitCast(di, g)),
                          hn::DemoteTo(d8, hn::BitCast(di, b)), d8, out + 3 * x);
  }
  return x;
}

// Demosaics columns x0, x0 + 1, ... of one row whose rows above and below
// exist, in whole vector blocks while a block and its right neighbour stay
// before column `end` (x0 >= 1, end <= width - 1). `up`, `cur` and `down` point
// at column 0 of the three source rows, `out` at column 0 of the output row;
// kind_even / kind_odd are the site kinds of columns x0 and x0 + 1. Returns the
// first column not done.
std::size_t InteriorRow(const std::uint8_t* up, const std::uint8_t* cur, const std::uint8_t* down, std::uint8_t* out,
                        std::size_t x0, std::size_t end, std::uint8_t kind_even, std::uint8_t kind_odd) {
  // A row holds either red and red-row green sites or blue and blue-row green.
  switch (kind_even * 4 + kind_odd) {
    case 0 * 4 + 1: return Row<0, 1>(up, cur, down, out, x0, end);
    case 1 * 4 + 0: return Row<1, 0>(up, cur, down, out, x0, end);
    case 2 * 4 + 3: return Row<2, 3>(up, cur, down, out, x0, end);
    case 3 * 4 + 2: return Row<3, 2>(up, cur, down, out, x0, end);
    default: return x0;
  }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace HWY_NAMESPACE
}  // namespace mivra::imgproc::color::bayer::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace mivra::imgproc::color::bayer::kernels {

HWY_EXPORT(InteriorRow);

// The vector blocks cover the columns whose block and right neighbour stay
// inside the row and return the first column not done; demosaic_px finishes
// the row.
void demosaic_interior_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t y, std::size_t height,
                           std::size_t width, const SiteTable& sites) {
  const std::uint8_t* cur = src + y * width;
  const std::size_t parity = 2 * (y % 2);
  std::size_t x = HWY_DYNAMIC_DISPATCH(InteriorRow)(cur - width, cur, cur + width, dst + 3 * y * width, 1, width - 1,
                                                    sites[parity + 1], sites[parity]);
  for (; x + 1 < width; ++x) demosaic_px(src, dst, y, x, height, width, sites);
}

}  // namespace mivra::imgproc::color::bayer::kernels
#endif
