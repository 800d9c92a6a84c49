// Erosion and dilation over the image extended by its padding mode.
//
// The element is read as horizontal runs of member cells. A run of length L
// on element row ky, starting at column kx, contributes the minimum (maximum)
// of L consecutive padded pixels of padded row y + ky; those window minima are
// computed for a whole row at once by doubling (windows of 1, 2, 4, ... pixels,
// then one overlapping step), which needs about log2(L) row passes instead of
// L - 1. Minimum and maximum are exact and idempotent, so every order of
// visiting the cells gives the value the cell-by-cell definition gives. The
// padded image is produced one band of rows per task (PaddedRows) instead of
// as one whole copy: the same bytes, without a second image-sized buffer.
// An all-member element (a box) is separable: the op down the rows straight
// from the source rows (van Herk / Gil-Werman windows beyond 4 rows, about
// three operations per byte whatever the height), then along the row in
// log_4(kw) passes (reduce_box). Crosses up to 7 x 7 also skip the bands
// and combine source rows directly (reduce_cross).
#include "mivra/imgproc/morphology/ops.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/malloc_allocator.hpp"
#include "mivra/core/parallel.hpp"
#include "mivra/imgproc/morphology/ops_internal.hpp"
#include "mivra/imgproc/morphology/rows.hpp"

namespace mivra::imgproc::morphology {

using image::Image;
using image::ImageError;

namespace {

constexpr std::size_t kRowsPerTask = 32;

// out[i] = op over src[i + k * unit] for k < window, for every i below
// len - (window - 1) * unit. `out` may equal `src`; both hold len bytes.
void window_reduce(std::uint8_t* out, const std::uint8_t* src, std::size_t len, std::size_t unit, std::size_t window,
                   detail::RowOp op) {
  if (window <= 1) {
    if (out != src) std::memcpy(out, src, len);
    return;
  }
  std::size_t s = 1, valid = len;
  const std::uint8_t* in = src;
  while (2 * s <= window) {
    op(out, in, in + s * unit, valid - s * unit);
    valid -= s * unit;
    in = out;
    s *= 2;
  }
  if (s < window) {
    const std::size_t off = (window - s) * unit;
    op(out, out, out + off, valid - off);
  }
}

// A run of member cells on one element row.
struct Run {
  std::size_t ky, kx, len;
};

std::vector<Run> element_runs(const StructuringElement& e) {
  std::vector<Run> runs;
  for (std::size_t ky = 0; ky < e.height; ++ky) {
    std::size_t kx = 0;
    while (kx < e.width) {
      if (!e.member(ky, kx)) {
        ++kx;
        continue;
      }
      const std::size_t start = kx;
      while (kx < e.width && e.member(ky, kx)) ++kx;
      runs.push_back({ky, start, kx - start});
    }
  }
  return runs;
}

// Source rows as the padded image sees them: row(sy) of any padded row
// offset (the mapped source row, or a row of the constant pixel), and the side
// pixels of a row buffer whose middle holds w pixels. The column mapping does not
// depend on the row, so filling the sides of a reduced row gives the reduced
// side pixels.
template <std::size_t C>
class SourceRows {
 public:
  SourceRows(const Image<std::uint8_t, C>& src, std::size_t side, padding::PaddingMode mode,
             const std::array<std::uint8_t, C>& constant)
      : src_(src), side_(side), mode_(mode), constant_(constant) {
    const std::size_t w = src.width();
    if (mode == padding::PaddingMode::Constant) {
      constant_row_.resize(w * C);
      for (std::size_t i = 0; i < constant_row_.size(); ++i) constant_row_[i] = constant[i % C];
      return;
    }
    for (std::size_t j = 0; j < side; ++j) {
      left_.push_back(padding::map_coordinate(mode, static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(side), w));
      right_.push_back(padding::map_coordinate(mode, static_cast<std::ptrdiff_t>(w + j), w));
    }
  }

  const std::uint8_t* row(std::ptrdiff_t sy) const {
    const std::size_t h = src_.height();
    if (sy >= 0 && sy < static_cast<std::ptrdiff_t>(h)) return src_.row(static_cast<std::size_t>(sy));
    if (mode_ == padding::PaddingMode::Constant) return constant_row_.data();
    return src_.row(padding::map_coordinate(mode_, sy, h));
  }

  // Fills the side pixels of `padded` (side + w + side pixels).
  void fill_sides(std::uint8_t* padded) const {
    std::uint8_t* mid = padded + side_ * C;
    const std::size_t w = src_.width();
    for (std::size_t j = 0; j < side_; ++j) {
      const bool constant = mode_ == padding::PaddingMode::Constant;
      std::memcpy(padded + j * C, constant ? constant_.data() : mid + left_[j] * C, C);
      std::memcpy(mid + (w + j) * C, constant ? constant_.data() : mid + right_[j] * C, C);
    }
  }

 private:
  const Image<std::uint8_t, C>& src_;
  std::size_t side_;
  padding::PaddingMode mode_;
  std::array<std::uint8_t, C> constant_;
  std::vector<std::uint8_t> constant_row_;
  std::vector<std::size_t> left_, right_;
};

// The padded image, produced a band of rows at a time: padded row pr holds
// source row map(pr - top) (or the constant pixel) with the left and right
// borders filled by the same mode. Each band is exactly the corresponding
// rows of the whole padded image, which is never stored.
template <std::size_t C>
class PaddedRows {
 public:
  PaddedRows(const SourceRows<C>& rows, std::size_t width, std::size_t top, std::size_t side)
      : rows_(rows), width_(width), top_(top), side_(side) {}

  std::size_t row_len() const { return (width_ + 2 * side_) * C; }

  // Writes padded rows first .. first + count - 1 to out, row_len() bytes each.
  void fill(std::size_t first, std::size_t count, std::uint8_t* out) const {
    const std::size_t len = row_len();
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* row = out + i * len;
      const auto sy = static_cast<std::ptrdiff_t>(first + i) - static_cast<std::ptrdiff_t>(top_);
      std::memcpy(row + side_ * C, rows_.row(sy), width_ * C);
      rows_.fill_sides(row);
    }
  }

 private:
  const SourceRows<C>& rows_;
  std::size_t width_, top_, side_;
};

// Scratch of one band. Up to 4 MiB it is a per-thread buffer kept between
// bands and calls; larger bands (tall elements) get their own buffer, freed
// when the band ends, so that no thread holds on to it after the call.
class BandScratch {
 public:
  std::uint8_t* get(std::size_t bytes) {
    constexpr std::size_t kKeep = std::size_t{4} << 20;
    if (bytes > kKeep) {
      own_.resize(bytes);
      return own_.data();
    }
    thread_local core::SizedVector<std::uint8_t> kept;
    if (kept.size() < bytes) kept.resize(bytes);
    return kept.data();
  }

 private:
  core::SizedVector<std::uint8_t> own_;
};

// out[i] = op over in[i + j * unit], j < window, for i < n; `in` holds
// n + (window - 1) * unit bytes. Passes of kMaxShifts shifted copies widen the
// windows from 1 to F, F^2, ... pixels (F = kMaxShifts) in `scratch` (two
// buffers of that many bytes), then one pass of up to F copies, the last one
// overlapping, writes `out`: log_F(window) passes instead of the log_2 of
// doubling.
void horizontal_window(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::size_t unit,
                       std::size_t window, std::uint8_t* scratch, const detail::RowKernels& kernels) {
  constexpr std::size_t F = detail::kMaxShifts;
  std::size_t offsets[F];
  std::size_t span = 1, len = n + (window - 1) * unit;  // current windows, bytes of them
  std::uint8_t* next = scratch;
  while (window > F * span) {
    for (std::size_t j = 0; j < F; ++j) offsets[j] = j * span * unit;
    len -= (F - 1) * span * unit;
    kernels.shifts(next, in, offsets, F, len);
    in = next;
    next = next == scratch ? scratch + (n + (window - 1) * unit) : scratch;
    span *= F;
  }
  const std::size_t count = (window + span - 1) / span;
  for (std::size_t j = 0; j + 1 < count; ++j) offsets[j] = j * span * unit;
  offsets[count - 1] = (window - span) * unit;
  kernels.shifts(out, in, offsets, count, n);
}

// Boxes, as two one-dimensional passes: op down the kh source rows under each
// output row into the middle of a padded row (at most kDirectRows rows at
// once, taller boxes through the row windows of a whole band), the side
// pixels filled by the border mode, then op along kw pixels of that row into
// the destination. Source rows are read in place, never copied. Up to
// kDirectRows x kMaxShifts, the op along one row runs in the sweep that
// takes the op down the rows of the next (two row buffers in turn).
template <std::size_t C>
void reduce_box(const SourceRows<C>& rows, Image<std::uint8_t, C>& dst, std::size_t kh, std::size_t kw,
                const detail::RowKernels& kernels) {
  const std::size_t w = dst.width(), n = w * C, side = kw / 2, prow = (w + 2 * side) * C;
  const bool direct = kh <= detail::kDirectRows;
  const bool paired = direct && kw <= detail::kMaxShifts;
  std::size_t offsets[detail::kMaxShifts];
  for (std::size_t j = 0; paired && j < kw; ++j) offsets[j] = j * C;
  // Bands of whole window blocks where a block is shorter than a band.
  const std::size_t band_rows = direct || kh > kRowsPerTask ? kRowsPerTask : kRowsPerTask / kh * kh;
  core::for_row_groups(dst.height(), band_rows, [&](std::size_t, std::size_t y0, std::size_t y1) {
    const std::size_t count = y1 - y0, band = direct ? 1 : count;
    std::vector<const std::uint8_t*> src(count + kh - 1);
    for (std::size_t i = 0; i < src.size(); ++i) {
      src[i] = rows.row(static_cast<std::ptrdiff_t>(y0 + i) - static_cast<std::ptrdiff_t>(kh / 2));
    }
    BandScratch scratch;
    std::uint8_t* buf = scratch.get((band + 2) * prow);
    std::uint8_t* passes = buf + band * prow;
    if (paired) {
      for (std::size_t r = 0; r < count; ++r) {
        std::uint8_t* row = r % 2 ? passes : buf;
        if (r == 0) {
          kernels.rows(row + side * C, src.data(), kh, n);
        } else {
          kernels.rows_and_shifts(row + side * C, src.data() + r, kh, dst.row_mut(y0 + r - 1), r % 2 ? buf : passes,
                                  offsets, kw, n);
        }
        rows.fill_sides(row);
      }
      kernels.shifts(dst.row_mut(y1 - 1), count % 2 ? buf : passes, offsets, kw, n);
      return;
    }
    if (!direct) kernels.windows(buf + side * C, prow, src.data(), count, kh, n);
    for (std::size_t r = 0; r < count; ++r) {
      std::uint8_t* row = direct ? buf : buf + r * prow;
      if (direct) kernels.rows(row + side * C, src.data() + r, kh, n);
      rows.fill_sides(row);
      horizontal_window(dst.row_mut(y0 + r), row, n, C, kw, passes, kernels);
    }
  });
}

// Crosses up to 7 x 7 straight from the source rows: the op of kw shifted
// copies of the padded middle row, then with the op of the kh source rows at
// the middle column.
constexpr std::size_t kSmallCross = 7;

template <std::size_t C>
void reduce_cross(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst, std::size_t kh, std::size_t kw,
                  const SourceRows<C>& rows, detail::RowOp op) {
  const std::size_t w = src.width(), h = src.height(), side = kw / 2, n = w * C;
  core::for_row_groups(h, kRowsPerTask, [&](std::size_t, std::size_t y0, std::size_t y1) {
    BandScratch scratch;
    std::uint8_t* row = scratch.get((w + 2 * side) * C + n);
    std::uint8_t* mid = row + side * C;
    std::uint8_t* column = row + (w + 2 * side) * C;  // the vertical bar
    for (std::size_t y = y0; y < y1; ++y) {
      const auto top = static_cast<std::ptrdiff_t>(y) - static_cast<std::ptrdiff_t>(kh / 2);
      if (kh == 1) {
        std::memcpy(column, rows.row(top), n);
      } else {
        op(column, rows.row(top), rows.row(top + 1), n);
        for (std::size_t ky = 2; ky < kh; ++ky) op(column, column, rows.row(top + static_cast<std::ptrdiff_t>(ky)), n);
      }
      std::memcpy(mid, rows.row(static_cast<std::ptrdiff_t>(y)), n);
      rows.fill_sides(row);
      std::uint8_t* out = dst.row_mut(y);
      if (kw == 1) {
        std::memcpy(out, row, n);
      } else {
        op(out, row, row + C, n);
        for (std::size_t kx = 2; kx < kw; ++kx) op(out, out, row + kx * C, n);
      }
      op(out, out, column, n);
    }
  });
}

bool is_cross(const StructuringElement& e) {
  for (std::size_t ky = 0; ky < e.height; ++ky) {
    for (std::size_t kx = 0; kx < e.width; ++kx) {
      if (e.member(ky, kx) != (ky == e.height / 2 || kx == e.width / 2)) return false;
    }
  }
  return true;
}

template <std::size_t C>
void reduce_runs(const PaddedRows<C>& padded, Image<std::uint8_t, C>& dst, const std::vector<Run>& runs,
                 std::size_t kh, detail::RowOp op) {
  std::vector<std::size_t> lengths;
  for (const Run& r : runs) lengths.push_back(r.len);
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());

  const std::size_t prow = padded.row_len(), out_len = dst.row_stride();
  core::for_row_groups(dst.height(), kRowsPerTask, [&](std::size_t, std::size_t y0, std::size_t y1) {
    const std::size_t rows = y1 - y0, rows_in = rows + kh - 1;
    // Padded rows of the band, then one row of window results per padded row.
    BandScratch scratch;
    std::uint8_t* src_rows = scratch.get(2 * rows_in * prow);
    std::uint8_t* reduced = src_rows + rows_in * prow;
    padded.fill(y0, rows_in, src_rows);
    std::vector<bool> started(rows, false);
    for (const std::size_t len : lengths) {
      std::size_t ky_lo = kh, ky_hi = 0;
      for (const Run& run : runs) {
        if (run.len != len) continue;
        ky_lo = std::min(ky_lo, run.ky);
        ky_hi = std::max(ky_hi, run.ky);
      }
      for (std::size_t r = ky_lo; r < ky_hi + rows; ++r) {
        window_reduce(reduced + r * prow, src_rows + r * prow, prow, C, len, op);
      }
      for (const Run& run : runs) {
        if (run.len != len) continue;
        for (std::size_t r = 0; r < rows; ++r) {
          const std::uint8_t* s = reduced + (r + run.ky) * prow + run.kx * C;
          std::uint8_t* d = dst.row_mut(y0 + r);
          if (started[r]) {
            op(d, d, s, out_len);
          } else {
            std::memcpy(d, s, out_len);
            started[r] = true;
          }
        }
      }
    }
  });
}

}  // namespace

std::optional<std::array<std::size_t, 2>> padded_size(std::size_t width, std::size_t height,
                                                      const StructuringElement& element, std::size_t channels) {
  const auto ph = core::checked_add(height, 2 * (element.height / 2));
  const auto pw = core::checked_add(width, 2 * (element.width / 2));
  if (!ph || !pw) return std::nullopt;
  const auto bytes = core::checked_product({*ph, *pw, channels});
  if (!bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) return std::nullopt;
  return std::array<std::size_t, 2>{*ph, *pw};
}

namespace detail {

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, ImageError> morph(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                      const StructuringElement& element, padding::PaddingMode mode,
                                      std::array<std::uint8_t, C> constant, const RowKernels& kernels) {
  if (auto ok = image::check_same_size(src, dst); !ok) return ok;
  const std::size_t w = src.width(), h = src.height();
  if (w == 0 || h == 0) return {};
  // Sides beyond 2 * image side + 1 read nothing more: fold them first.
  if (const auto folded = fold_element(element, h, w, mode)) return morph(src, dst, *folded, mode, constant, kernels);
  const std::vector<Run> runs = element_runs(element);
  if (runs.empty()) {
    std::memset(dst.as_mut_ptr(), 0, dst.numel());
    return {};
  }
  const std::size_t kh = element.height, kw = element.width;
  const auto size = padded_size(w, h, element, C);
  if (!size) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const auto ph = core::checked_add(h, 2 * (kh / 2)), pw = core::checked_add(w, 2 * (kw / 2));
    return std::unexpected(ImageError::tensor(tensor::TensorError::shape_overflow({ph.value_or(kMax), pw.value_or(kMax), C})));
  }
  const SourceRows<C> rows(src, kw / 2, mode, constant);
  const bool box = std::all_of(element.mask.begin(), element.mask.end(), [](std::uint8_t m) { return m != 0; });
  if (box) {
    reduce_box(rows, dst, kh, kw, kernels);
  } else if (kh <= kSmallCross && kw <= kSmallCross && is_cross(element)) {
    reduce_cross(src, dst, kh, kw, rows, kernels.pair);
  } else {
    reduce_runs(PaddedRows<C>(rows, w, kh / 2, kw / 2), dst, runs, kh, kernels.pair);
  }
  return {};
}

#define MIVRA_MORPH_INSTANCE(C)                                                                                   \
  template std::expected<void, ImageError> morph<C>(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&,     \
                                                    const StructuringElement&, padding::PaddingMode,             \
                                                    std::array<std::uint8_t, C>, const RowKernels&);
MIVRA_MORPH_INSTANCE(1)
MIVRA_MORPH_INSTANCE(3)
MIVRA_MORPH_INSTANCE(4)
#undef MIVRA_MORPH_INSTANCE

}  // namespace detail

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, ImageError> erode(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                      const StructuringElement& element, padding::PaddingMode mode,
                                      std::array<std::uint8_t, C> constant) {
  return detail::morph(src, dst, element, mode, constant, detail::kVectorMin);
}

template <std::size_t C>
  requires(C == 1 || C == 3 || C == 4)
std::expected<void, ImageError> dilate(const Image<std::uint8_t, C>& src, Image<std::uint8_t, C>& dst,
                                       const StructuringElement& element, padding::PaddingMode mode,
                                       std::array<std::uint8_t, C> constant) {
  return detail::morph(src, dst, element, mode, constant, detail::kVectorMax);
}

#define MIVRA_MORPH_OPS(C)                                                                                  \
  template std::expected<void, ImageError> erode<C>(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&,     \
                                                    const StructuringElement&, padding::PaddingMode,             \
                                                    std::array<std::uint8_t, C>);                                \
  template std::expected<void, ImageError> dilate<C>(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&,    \
                                                     const StructuringElement&, padding::PaddingMode,            \
                                                     std::array<std::uint8_t, C>);
MIVRA_MORPH_OPS(1)
MIVRA_MORPH_OPS(3)
MIVRA_MORPH_OPS(4)
#undef MIVRA_MORPH_OPS

}  // namespace mivra::imgproc::morphology
