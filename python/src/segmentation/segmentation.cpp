// zorvane.segmentation: COCO uncompressed run-length counts of two-valued
// masks. Pixels are walked down each column, columns left to right; the counts
// alternate background and foreground runs, starting with background. Both
// functions run on the calling thread with the interpreter lock held.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "frame/binding.hpp"
#include "mivra/core/checked.hpp"

namespace zorvane {
namespace {

const Signature kToRleSig{"mask_to_rle", {"mask"}, 1};
constexpr const char* kToRleDoc =
    "mask_to_rle(mask)\n--\n\n"
    "Encode a (H, W) uint8 mask to COCO column-major RLE counts. Non-zero pixels are foreground. The first element of "
    "the returned list is always the background run count (which may be 0).";
const Signature kToMaskSig{"rle_to_mask", {"rle", "shape"}, 2};
constexpr const char* kToMaskDoc =
    "rle_to_mask(rle, shape)\n--\n\n"
    "Decode COCO column-major RLE counts to a (H, W) uint8 mask with 1 for foreground. rle alternates background and "
    "foreground counts, starting with the background count (0 when the top-left pixel is foreground); shape is the "
    "(H, W) of the mask that was encoded.";

py::object mask_to_rle(const Args& a) {
  py::array mask = a.array(0, NPY_UBYTE, 2);
  const auto pixels = c_slice<std::uint8_t>(mask, "mask");  // borrowed shared while counted
  const std::vector<std::size_t> shape = array_shape(mask);
  const std::size_t h = shape[0], w = shape[1];
  const std::uint8_t* p = pixels.data();
  // Run lengths are 64-bit: a run of 2^32 or more pixels is counted exactly.
  std::vector<std::uint64_t> counts;
  // Room for H + W runs, but never more than the H * W + 1 runs a mask can
  // hold: an empty mask of 2^40 rows needs one count, not 2^40.
  counts.reserve(std::min(h + w, h * w + 1));
  bool current = false;
  std::uint64_t run = 0;
  if (h != 0) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t y = 0; y < h; ++y) {
        const bool fg = p[y * w + x] != 0;
        if (fg == current) {
          ++run;
        } else {
          counts.push_back(run);
          current = fg;
          run = 1;
        }
      }
    }
  }
  counts.push_back(run);
  py::list out(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    out[i] = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(counts[i]));
  }
  return out;
}

// Transposes an 8 x 8 byte block held as eight little-endian words (byte j of
// word i is element (i, j)) in three rounds of block swaps: 4 x 4, 2 x 2,
// 1 x 1.
inline void transpose8x8(std::uint64_t (&a)[8]) {
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t t = ((a[i] >> 32) ^ a[i + 4]) & 0x00000000FFFFFFFFull;
    a[i] ^= t << 32;
    a[i + 4] ^= t;
  }
  for (int i : {0, 1, 4, 5}) {
    const std::uint64_t t = ((a[i] >> 16) ^ a[i + 2]) & 0x0000FFFF0000FFFFull;
    a[i] ^= t << 16;
    a[i + 2] ^= t;
  }
  for (int i : {0, 2, 4, 6}) {
    const std::uint64_t t = ((a[i] >> 8) ^ a[i + 1]) & 0x00FF00FF00FF00FFull;
    a[i] ^= t << 8;
    a[i + 1] ^= t;
  }
}

// out[y][x] = col[x * h + y]: whole 8 x 8 blocks through transpose8x8, the
// remaining rows and columns one byte at a time.
void transpose_to_rows(const std::uint8_t* col, std::uint8_t* out, std::size_t h, std::size_t w) {
  constexpr std::size_t kB = 8;
  const std::size_t hb = h - h % kB, wb = w - w % kB;
  for (std::size_t x0 = 0; x0 < wb; x0 += kB) {
    for (std::size_t y0 = 0; y0 < hb; y0 += kB) {
      std::uint64_t block[8];
      for (std::size_t i = 0; i < kB; ++i) std::memcpy(&block[i], col + (x0 + i) * h + y0, 8);
      transpose8x8(block);
      for (std::size_t j = 0; j < kB; ++j) std::memcpy(out + (y0 + j) * w + x0, &block[j], 8);
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t x_start = y < hb ? wb : 0;
    for (std::size_t x = x_start; x < w; ++x) out[y * w + x] = col[x * h + y];
  }
}

py::object rle_to_mask(const Args& a) {
  const auto counts = a.get<std::vector<std::uint32_t>>(0);
  const auto shape = a.get<TupleOf<std::uint64_t, 2>>(1);
  const std::size_t h = shape[0], w = shape[1];
  if (h == 0 || w == 0) value_err("shape dimensions must be > 0");
  const auto total = mivra::core::checked_mul(h, w);
  if (!total) dims_too_large({h, w});
  std::uint64_t sum = 0;
  for (std::uint32_t c : counts) sum += c;  // at most 2^32 counts of < 2^32: no wrap in practice
  if (sum > *total) {
    value_err(mivra::core::format("rle_to_mask: RLE counts sum to {}, more than the {}x{} = {} mask pixels", sum, h, w,
                                  *total));
  }
  std::unique_ptr<std::uint8_t[]> col(new (std::nothrow) std::uint8_t[*total]);
  if (!col) memory_err(mivra::core::format("cannot allocate a buffer of {} x {}-byte elements", *total, 1));
  std::memset(col.get(), 0, *total);
  std::size_t pos = 0;
  bool fg = false;
  for (std::uint32_t c : counts) {
    if (pos >= *total) break;
    const std::size_t end = std::min<std::size_t>(*total, pos + c);
    if (fg) std::memset(col.get() + pos, 1, end - pos);
    pos = end;
    fg = !fg;
  }
  const std::size_t out_shape[2] = {h, w};
  checked_numel({h, w}, 1);
  py::object out = detail::new_array(NPY_UBYTE, out_shape, false);
  transpose_to_rows(col.get(), static_cast<std::uint8_t*>(array_data(out)), h, w);
  return out;
}

}  // namespace

void register_segmentation(Entries& segmentation) {
  segmentation.def(kToRleSig, kToRleDoc, &mask_to_rle);
  segmentation.def(kToMaskSig, kToMaskDoc, &rle_to_mask);
}

}  // namespace zorvane
