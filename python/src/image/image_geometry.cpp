// Geometric operations of the Image class: resize, rotate, flips and crop.
// 8-bit 3-channel images go through the resampling kernels with the lock
// released; other layouts through the element-size-generic byte operations.
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "image/image_ops_common.hpp"
#include "imgproc/resize.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/imgproc/crop/crop.hpp"
#include "mivra/imgproc/flip/flip.hpp"
#include "mivra/imgproc/resize/nearest.hpp"
#include "mivra/imgproc/warp/affine.hpp"

namespace zorvane {

using mivra::core::format;
using namespace image_ops;

namespace {

// The byte-based flip, turn and crop move whole pixels of this size without looking at the
// samples, which is how they serve any dtype: a 3-channel uint16 pixel is 6 bytes.
std::size_t pixel_bytes(const PyImageApi& s) { return s.channels * item_size(s.dtype); }

// A same-layout owned result holding `bytes`, with the source's metadata.
PyImageApi like_source(const PyImageApi& s, AlignedBytes bytes, std::size_t height, std::size_t width) {
  // Channels and dtype are taken from the source, so bytes must hold samples of that type. Only
  // height and width may differ.
  return owned_state(std::move(bytes), s.mode, height, width, s.channels, s.dtype, s.color_space);
}

PyImageApi resize_image(const PyImageApi& s, std::size_t width, std::size_t height, const std::string& interpolation,
                  bool antialias) {
  ensure_host(s);
  require_u8(s.dtype, "resize");
  // The interpolation name and the antialias flag matter only on this path; other channel counts
  // use nearest neighbour and never parse the name.
  if (s.channels == 3) {
    const auto src = view_of<std::uint8_t, 3>(s);
    const auto mode = parse_interpolation(interpolation);
    // Mind the argument order: alloc_output_owned takes width then height, while view_over and
    // like_source take height then width.
    auto [bytes, size] = alloc_output_owned<3>(Dtype::U8, width, height);
    auto dst = view_over<std::uint8_t, 3>(bytes, height, width);
    resize::resample_rgb(src, dst, mode, antialias);
    return like_source(s, std::move(bytes), height, width);
  }
  const std::size_t n = byte_len(height, width, s.channels, Dtype::U8);
  // An empty target is answered before the source is checked, so resizing an empty image to an
  // empty size succeeds. Past this line there is at least one output pixel, and the next check
  // makes sure there is a source pixel to read for it.
  if (n == 0) return like_source(s, AlignedBytes::zeroed(0), height, width);
  if (s.height == 0 || s.width == 0) value_err("resize: cannot resize an empty image");
  // The column table first, then the output, each with its own text.
  std::unique_ptr<std::size_t[]> columns(
      width <= PTRDIFF_MAX / sizeof(std::size_t) ? new (std::nothrow) std::size_t[width] : nullptr);
  // A null pointer means either that width times the element size would pass PTRDIFF_MAX or that
  // the allocation itself failed. Both end in the same MemoryError text.
  if (!columns) memory_err(format("cannot allocate a buffer of {} x {}-byte elements", width, sizeof(std::size_t)));
  // Returns an empty result instead of throwing, so an oversized target gets a message that names
  // resize.
  auto bytes = AlignedBytes::try_uninitialized(n);
  if (!bytes) memory_err("resize: output too large");
  const auto src = raw_bytes(s);
  // The column table is scratch space with one entry per output column and is freed on return.
  // This call keeps the interpreter lock.
  mivra::imgproc::resize::resize_nearest_top_left(src, {bytes->data(), n}, s.height, s.width, height, width,
                                                 s.channels, {columns.get(), width});
  return like_source(s, std::move(*bytes), height, width);
}

// Quarter turns of n-byte pixels, with the lock held.
PyImageApi quarter_turn(const PyImageApi& s, int k) {
  // The byte count is the same before and after a turn, so it can be computed from the source
  // shape whether or not the sides swap.
  const std::size_t n = byte_len(s.height, s.width, s.channels, s.dtype);
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  const auto src = raw_bytes(s);
  mivra::imgproc::flip::rot90_bytes(src, {bytes.data(), n}, s.height, s.width, pixel_bytes(s), k);
  // Odd turns exchange the sides: 2 high by 3 wide would become 3 high by 2 wide. rotate_image
  // sends odd turns here only for square images, so for it the size stays the same.
  const bool swap = k % 2 == 1;
  return like_source(s, std::move(bytes), swap ? s.width : s.height, swap ? s.height : s.width);
}

// The warp writes every destination byte (0 where no source pixel maps), so
// the output starts uninitialized.
template <std::size_t C>
PyImageApi warp_rotation(const PyImageApi& s, const std::array<float, 6>& m) {
  // The view also holds a shared borrow of the pixels, so it must stay alive until run_released
  // returns; otherwise another thread could write them during the warp.
  const auto src = view_of<std::uint8_t, C>(s);
  AlignedBytes bytes = AlignedBytes::uninitialized(byte_len(s.height, s.width, C, Dtype::U8));
  auto dst = view_over<std::uint8_t, C>(bytes, s.height, s.width);
  run_released([&] { return mivra::imgproc::warp::warp_affine_u8<C>(src, dst, m); });
  return like_source(s, std::move(bytes), s.height, s.width);
}

// Bilinear rotation about (W / 2, H / 2), counter-clockwise by `angle` degrees.
PyImageApi rotate_general(const PyImageApi& s, double angle) {
  const double theta = angle * 0.017453292519943295;
  const float c = static_cast<float>(std::cos(theta));
  const float sn = static_cast<float>(std::sin(theta));
  const double cx = static_cast<double>(s.width) / 2.0;
  const double cy = static_cast<double>(s.height) / 2.0;
  // The offsets use the cosine and sine already rounded to float, so they agree with the float
  // coefficients stored in m. Mixing in the unrounded values would shift the centre slightly.
  const double dc = c, ds = sn;
  // Two rows of (x, y, offset), with y growing downward; the offsets make the centre map to
  // itself. For width 4, height 2 and 90 degrees, c is about 0 and sn is 1, so the offsets are 1
  // and 3: the centre (2, 1) stays at (2, 1), and the right edge point (4, 1) goes to (2, -1),
  // above it.
  const std::array<float, 6> m = {c, sn, static_cast<float>(cx - dc * cx - ds * cy),
                                  -sn, c, static_cast<float>(cy + ds * cx - dc * cy)};
  // The kernel needs the channel count at compile time. Only this general path has the limit: a
  // 2-channel image can be turned by 180 degrees but not by 45.
  switch (s.channels) {
    case 1: return warp_rotation<1>(s, m);
    case 3: return warp_rotation<3>(s, m);
    case 4: return warp_rotation<4>(s, m);
    default: value_err(format("warp supports 1, 3, or 4 channels; got {}", s.channels));
  }
}

}  // namespace

// Picks the cheapest way that keeps the image size: a cloned handle for full turns, a byte-wise
// turn where the shape allows it, and bilinear warping for everything else.
PyImageApi rotate_image(const PyImageApi& s, double angle) {
  ensure_host(s);
  require_u8(s.dtype, "rotate");
  // Infinity would otherwise pass the whole-number test below, and neither it nor NaN gives a
  // usable matrix.
  if (!std::isfinite(angle)) value_err(format("rotate: angle must be finite, got {}", angle));
  const double q = angle / 90.0;
  if (q == std::trunc(q)) {
    // Past 2^63 the quarter count would saturate: the quarter then comes from
    // the angle modulo 360, which is exact for doubles.
    const std::int64_t k = std::fabs(q) < 9.2e18 ? mivra::core::saturate_cast<std::int64_t>(q)
                                                  : mivra::core::saturate_cast<std::int64_t>(std::fmod(angle, 360.0) / 90.0);
    // Masking with 3 gives the turn count modulo 4 for negative values as well: -90 gives k = -1
    // and r = 3, the same as 270, and 450 gives k = 5 and r = 1.
    const int r = static_cast<int>(k & 3);
    if (r == 0) return clone_handle(s);
    // A quarter turn of a non-square image would swap its sides, but rotate keeps the size. Such
    // angles fall through to the warp, which leaves 0 where no source pixel maps.
    if (r == 2 || s.height == s.width) return quarter_turn(s, r);
  }
  return rotate_general(s, angle);
}

// There is no dtype check because a flip only moves pixels. The uint8 3-channel case uses the
// typed kernels with the lock released; the rest is moved byte-wise with the lock held.
PyImageApi flip_image(const PyImageApi& s, bool vertical) {
  ensure_host(s);
  if (s.dtype == Dtype::U8 && s.channels == 3) {
    const auto src = view_of<std::uint8_t, 3>(s);
    return owned_result<3, std::uint8_t>(s, s.mode, s.color_space, Dtype::U8, [&](mi::Image<std::uint8_t, 3>& dst) {
      return vertical ? mivra::imgproc::flip::vertical_flip(src, dst) : mivra::imgproc::flip::horizontal_flip(src, dst);
    });
  }
  const std::size_t n = byte_len(s.height, s.width, s.channels, s.dtype);
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  const auto src = raw_bytes(s);
  mivra::imgproc::flip::flip_bytes(src, {bytes.data(), n}, s.height, s.width, pixel_bytes(s), vertical);
  return like_source(s, std::move(bytes), s.height, s.width);
}

PyImageApi crop_xywh(const PyImageApi& s, std::size_t x, std::size_t y, std::size_t width, std::size_t height) {
  ensure_host(s);
  // An addition that overflows yields no value and is rejected like any other box outside the
  // image; a plain sum could wrap to a small number and pass.
  const auto bottom = mivra::core::checked_add(y, height);
  const auto right = mivra::core::checked_add(x, width);
  // The far edges may equal the image size: on a width of 10, x = 6 with width 4 fits, and x = 10
  // with width 0 is an allowed empty crop.
  if (!bottom || *bottom > s.height || !right || *right > s.width) {
    value_err(format("crop: box ({}, {}, {}x{}) out of bounds for ({}, {}, {})", x, y, width, height, s.height, s.width,
                     s.channels));
  }
  const std::size_t n = byte_len(height, width, s.channels, s.dtype);
  if (s.dtype == Dtype::U8 && s.channels == 3) {
    const auto src = view_of<std::uint8_t, 3>(s);
    AlignedBytes bytes = AlignedBytes::uninitialized(n);
    auto dst = view_over<std::uint8_t, 3>(bytes, height, width);
    run_released([&] { return mivra::imgproc::crop::crop_image(src, dst, x, y); });
    return like_source(s, std::move(bytes), height, width);
  }
  AlignedBytes bytes = AlignedBytes::zeroed(n);
  const auto src = raw_bytes(s);
  // The source width is passed along because rows are that many pixels apart in the input, while
  // the output rows are packed at the crop width.
  mivra::imgproc::crop::crop_bytes(src, {bytes.data(), n}, s.width, x, y, width, height, pixel_bytes(s));
  return like_source(s, std::move(bytes), height, width);
}

namespace {

// The 2 and the 1 in these signatures are the required argument counts. Crop requires only x,
// since a box tuple replaces the other three; crop_method checks for them itself.
const Signature kResizeSig{"resize", {"width", "height", "interpolation", "antialias"}, 2};
const Signature kCropSig{"crop", {"x", "y", "width", "height"}, 1};

// (left, upper, right, lower) when `x` is a tuple of four unsigned integers.
std::optional<std::array<std::size_t, 4>> box_of(py::handle x) {
  // Only tuples count as a box. A list of four numbers is not one and goes on to the integer
  // conversion in crop_method, which rejects it.
  if (!PyTuple_Check(x.ptr()) || PyTuple_GET_SIZE(x.ptr()) != 4) return std::nullopt;
  try {
    return From<std::array<std::size_t, 4>>::convert(x);
  } catch (py::error_already_set& e) {
    // A tuple with unsuitable elements, such as a negative number, is reported as no box rather
    // than as an error here, so the caller ends up with its own message about the first argument.
    drop_expected(e, {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
    return std::nullopt;
  }
}

py::object crop_method(py::handle self, const Args& a) {
  const auto y = a.get_or<std::optional<std::size_t>>(1, std::nullopt);
  const auto width = a.get_or<std::optional<std::size_t>>(2, std::nullopt);
  const auto height = a.get_or<std::optional<std::size_t>>(3, std::nullopt);
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  // The box form is tried first because the meaning of the other arguments depends on it: they
  // must be absent with a box and present without one.
  if (const auto box = box_of(a[0])) {
    if (y || width || height) value_err("crop: pass either a 4-tuple box OR (x, y, width, height) \xE2\x80\x94 not both");
    const auto [left, upper, right, lower] = *box;
    // This has to precede the subtractions, which are unsigned and would wrap to huge sizes. The
    // box (2, 3, 10, 8) becomes x = 2, y = 3, 8 wide and 5 high; equal edges give an empty crop.
    if (right < left || lower < upper) value_err("crop: PIL-style box requires right >= left and lower >= upper");
    return make_image(crop_xywh(s, left, upper, right - left, lower - upper));
  }
  std::size_t x;
  try {
    // x is declared outside the try so it can be used afterwards. The handler ends in value_err,
    // so the code below runs only with x set.
    x = from_py<std::size_t>(a[0]);
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
    value_err("crop: first arg must be int x or 4-tuple (left,upper,right,lower)");
  }
  // Checked in parameter order, so the first missing one is named even when several are absent.
  if (!y) value_err("crop: missing y");
  if (!width) value_err("crop: missing width");
  if (!height) value_err("crop: missing height");
  return make_image(crop_xywh(s, x, *y, *width, *height));
}

}  // namespace

void image_geometry_members(ImageMembers& m) {
  m.method(kResizeSig,
           "resize($self, width, height, interpolation=\"bilinear\", antialias=True)\n--\n\n"
           "Resize to width x height (a new image). 8-bit only; 3-channel images are resampled with the\n"
           "given interpolation, others by nearest neighbour.",
           [](py::handle self, const Args& a) -> py::object {
             // Arguments are converted before the borrow is taken, as in the other members, so a
             // conversion error never happens while the image is held.
             const auto width = a.get<std::size_t>(0);
             const auto height = a.get<std::size_t>(1);
             const auto interpolation = a.get_or<std::string>(2, "bilinear");
             const auto antialias = a.get_or<bool>(3, true);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             // The borrow lasts until the result has been built, which covers the stretch where
             // the resampling kernel runs without the lock.
             return make_image(resize_image(s, width, height, interpolation, antialias));
           });
  m.method({"flip_horizontal", {}, 0}, "flip_horizontal($self)\n--\n\nMirror every row (a new image).",
           [](py::handle self, const Args&) -> py::object {
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(flip_image(s, false));
           });
  m.method({"flip_vertical", {}, 0}, "flip_vertical($self)\n--\n\nReverse the row order (a new image).",
           [](py::handle self, const Args&) -> py::object {
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(flip_image(s, true));
           });
  m.method(kCropSig,
           "crop($self, x, y=None, width=None, height=None)\n--\n\n"
           "Crop the box (x, y, width, height), or a PIL-style box (left, upper, right, lower) given as x.",
           &crop_method);
  m.method({"rotate", {"angle"}, 1},
           "rotate($self, angle)\n--\n\n"
           "Rotate counter-clockwise by `angle` degrees about the centre, keeping the size. 8-bit only.",
           [](py::handle self, const Args& a) -> py::object {
             // Any double is accepted at this point; rotate_image rejects values that are not
             // finite.
             const auto angle = a.get<double>(0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(rotate_image(s, angle));
           });
}

}  // namespace zorvane
