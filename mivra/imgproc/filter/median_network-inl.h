// Selection templates of the median filter over any value type with min and
// max (bytes or vectors). No include guard: median_rows.hpp includes it for
// bytes and median_simd.cpp once per vector target, each inside its own
// namespace.

#include "mivra/imgproc/filter/median_network.inc"  // NOLINT(build/include)

// Sorts three values into (lo, mid, hi).
template <class V, class Min, class Max>
inline void sort3(V a, V b, V c, V& lo, V& mid, V& hi, Min min, Max max) {
  const V mn = min(b, c), mx = max(b, c);
  lo = min(a, mn);
  hi = max(a, mx);
  mid = max(mn, min(a, mx));
}

template <class V, class Min, class Max>
inline V med3(V a, V b, V c, Min min, Max max) {
  return max(min(a, b), min(max(a, b), c));
}

// Median of a 3 x 3 window whose three rows (or three columns) are sorted,
// row j into (lo[j], mid[j], hi[j]): the greatest low, the median middle and
// the least high bound the median from both sides.
template <class V, class Min, class Max>
inline V median9_of_sorted_triples(const V lo[3], const V mid[3], const V hi[3], Min min, Max max) {
  const V l = max(max(lo[0], lo[1]), lo[2]);
  const V m = med3(mid[0], mid[1], mid[2], min, max);
  const V h = min(min(hi[0], hi[1]), hi[2]);
  return med3(l, m, h, min, max);
}

// Sorts five values in place with the nine-comparator network.
template <class V, class Min, class Max>
inline void sort5(V v[5], Min min, Max max) {
  auto cx = [&](int i, int j) {
    const V a = v[i], b = v[j];
    v[i] = min(a, b);
    v[j] = max(a, b);
  };
  cx(0, 1); cx(3, 4); cx(2, 4); cx(2, 3); cx(0, 3); cx(0, 2); cx(1, 4); cx(1, 3); cx(1, 2);
}

