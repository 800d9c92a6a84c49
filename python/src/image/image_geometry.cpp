// Image.resize, rotate, flip_vertical, flip_horizontal and crop. Interleaved
// uint8 3-channel images go through the resampling kernels with the
// interpreter lock released; other sample types and channel counts get exact
// element-size-generic copies on the caller's thread.
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "frame/binding.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"
#include "image/image_ops.hpp"
#include "mivra/imgproc/adjust/adjust.hpp"
#include "mivra/imgproc/crop/crop.hpp"
#include "mivra/imgproc/flip/flip.hpp"
#include "mivra/imgproc/resize/resize.hpp"
#include "mivra/imgproc/warp/affine.hpp"

namespace zorvane {

namespace mi = mivra::image;
namespace adj = mivra::imgproc::adjust;
using mivra::core::format;

namespace {

std::size_t pixel_bytes(const PyImageApi& s) { return s.channels * item_size(s.dtype); }

// ---- resize -------------------------------------------------------------------------------

PyImageApi resize_nearest(const PyImageApi& s, std::size_t width, std::size_t height) {
  const std::size_t n = byte_len(height, width, s.channels, Dtype::U8);
  if (n == 0) return owned_like(s, AlignedBytes::zeroed(0), height, width, s.channels);
  if (s.height == 0 || s.width == 0) value_err("resize: cannot resize an empty image");
  std::vector<std::size_t> columns;
  try {
    columns.resize(width);
  } catch (std::bad_alloc&) {
    raise(PyExc_MemoryError, format("cannot allocate a buffer of {} x {}-byte elements", width, 8));
  }
  if (n > kMaxBufferBytes) raise(PyExc_MemoryError, "resize: output too large");
  AlignedBytes out = AlignedBytes::uninitialized(n);
  adj::resize_nearest_bytes(raw_bytes(s).data(), s.height, s.width, out.data(), height, width, s.channels,
                            columns.data());
  return owned_like(s, std::move(out), height, width, s.channels);
}

py::object resize(py::handle self, const Args& a) {
  const auto width = a.get<std::uint64_t>(0);
  const auto height = a.get<std::uint64_t>(1);
  const auto interpolation = a.get_or<std::string>(2, "bilinear");
  const bool antialias = a.get_or<bool>(3, true);
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  ensure_host(s);
  require_u8(s.dtype, "resize");
  if (s.channels != 3) return make_image(resize_nearest(s, width, height));
  const auto src = view_of<std::uint8_t, 3>(s);
  const mi::InterpolationMode mode = parse_interpolation(interpolation);
  return make_image(run_into_owned<std::uint8_t, 3>(width, height, s.mode, s.color_space, [&](auto& dst) {
    return mivra::imgproc::resize::resize_fast_u8_aa(src, dst, mode, antialias);
  }));
}

// ---- rotate ---------------------------------------------------------------------------------

PyImageApi quarter_turn(const PyImageApi& s, unsigned k) {
  const std::size_t n = pixel_bytes(s);
  AlignedBytes out = AlignedBytes::zeroed(byte_len(s.height, s.width, s.channels, s.dtype));
  adj::rot90(raw_bytes(s).data(), out.data(), s.height, s.width, n, k);
  const bool swap = (k & 1u) != 0;
  return owned_like(s, std::move(out), swap ? s.width : s.height, swap ? s.height : s.width, s.channels);
}

template <std::size_t C>
PyImageApi warp_rotation(const PyImageApi& s, const std::array<float, 6>& m) {
  const auto src = view_of<std::uint8_t, C>(s);
  return run_into_owned<std::uint8_t, C>(s.width, s.height, s.mode, s.color_space, [&](auto& dst) {
    return mivra::imgproc::warp::warp_affine_u8<C>(src, dst, m);
  });
}

// Bilinear rotation counter-clockwise about (W / 2, H / 2), same output size.
PyImageApi rotate_warp(const PyImageApi& s, double angle) {
  const double theta = angle * 0.017453292519943295;
  const auto c = static_cast<float>(std::cos(theta));
  const auto sn = static_cast<float>(std::sin(theta));
  const double cx = static_cast<double>(s.width) / 2.0;
  const double cy = static_cast<double>(s.height) / 2.0;
  const double cd = c, sd = sn;
  const std::array<float, 6> m = {c,   sn, static_cast<float>(cx - cd * cx - sd * cy),
                                   -sn, c,  static_cast<float>(cy + sd * cx - cd * cy)};
  switch (s.channels) {
    case 1: return warp_rotation<1>(s, m);
    case 3: return warp_rotation<3>(s, m);
    case 4: return warp_rotation<4>(s, m);
    default: value_err(format("warp supports 1, 3, or 4 channels; got {}", s.channels));
  }
}

PyImageApi rotate(const PyImageApi& s, double angle) {
  ensure_host(s);
  require_u8(s.dtype, "rotate");
  if (!std::isfinite(angle)) value_err(format("rotate: angle must be finite, got {}", angle));
  double q = angle / 90.0;
  // Beyond the range of a quarter count the turn is taken from the angle
  // modulo a full turn (exact for doubles).
  if (std::fabs(q) >= 9223372036854775808.0) {
    angle = std::fmod(angle, 360.0);
    q = angle / 90.0;
  }
  if (q == std::trunc(q)) {
    const auto r = static_cast<unsigned>(static_cast<std::uint64_t>(static_cast<std::int64_t>(q)) & 3u);
    if (r == 0) return clone_handle(s);
    if (r == 2 || s.height == s.width) return quarter_turn(s, r);
  }
  return rotate_warp(s, angle);
}

// ---- flips ------------------------------------------------------------------------------------

PyImageApi flip(const PyImageApi& s, bool vertical) {
  ensure_host(s);
  if (s.dtype == Dtype::U8 && s.channels == 3) {
    const auto src = view_of<std::uint8_t, 3>(s);
    return run_into_owned<std::uint8_t, 3>(s.width, s.height, s.mode, s.color_space, [&](auto& dst) {
      return vertical ? mivra::imgproc::flip::vertical_flip(src, dst) : mivra::imgproc::flip::horizontal_flip(src, dst);
    });
  }
  AlignedBytes out = AlignedBytes::zeroed(byte_len(s.height, s.width, s.channels, s.dtype));
  adj::flip_bytes(raw_bytes(s).data(), out.data(), s.height, s.width, pixel_bytes(s), vertical);
  return owned_like(s, std::move(out), s.height, s.width, s.channels);
}

// ---- crop ---------------------------------------------------------------------------------------

PyImageApi crop_xywh(const PyImageApi& s, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                     std::uint64_t height) {
  ensure_host(s);
  std::uint64_t bottom = 0, right = 0;
  if (__builtin_add_overflow(y, height, &bottom) || bottom > s.height || __builtin_add_overflow(x, width, &right) ||
      right > s.width) {
    value_err(format("crop: box ({}, {}, {}x{}) out of bounds for ({}, {}, {})", x, y, width, height, s.height, s.width,
                     s.channels));
  }
  if (s.dtype == Dtype::U8 && s.channels == 3) {
    const auto src = view_of<std::uint8_t, 3>(s);
    auto bytes = AlignedBytes::uninitialized(byte_len(height, width, 3, Dtype::U8));
    Backing backing(std::move(bytes));
    auto dst = borrow_image<std::uint8_t, 3>(backing, height, width, 3, true);
    if (!dst) to_pyerr(dst.error());
    std::expected<void, mi::ImageError> result;
    {
      ReleaseGil nogil;
      result = mivra::imgproc::crop::crop_image(src, *dst, x, y);
    }
    if (!result) to_pyerr(result.error());
    return PyImageApi(std::move(backing), s.mode, height, width, 3, nullptr, Dtype::U8, s.color_space);
  }
  AlignedBytes out = AlignedBytes::zeroed(byte_len(height, width, s.channels, s.dtype));
  const std::size_t unit = pixel_bytes(s);
  const std::size_t row = width * unit;
  const std::uint8_t* src = raw_bytes(s).data();
  if (row != 0) {
    for (std::size_t r = 0; r < height; ++r) {
      std::memcpy(out.data() + r * row, src + ((y + r) * s.width + x) * unit, row);
    }
  }
  return owned_like(s, std::move(out), height, width, s.channels);
}

std::optional<std::uint64_t> as_u64(py::handle obj) {
  try {
    return from_py<std::uint64_t>(obj);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

py::object crop(py::handle self, const Args& a) {
  const auto y = a.get_or<std::optional<std::uint64_t>>(1, std::nullopt);
  const auto width = a.get_or<std::optional<std::uint64_t>>(2, std::nullopt);
  const auto height = a.get_or<std::optional<std::uint64_t>>(3, std::nullopt);
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  py::handle x = a[0];
  if (PyTuple_Check(x.ptr()) && PyTuple_GET_SIZE(x.ptr()) == 4) {
    std::array<std::optional<std::uint64_t>, 4> box;
    for (std::size_t i = 0; i < 4; ++i) box[i] = as_u64(PyTuple_GET_ITEM(x.ptr(), static_cast<Py_ssize_t>(i)));
    if (box[0] && box[1] && box[2] && box[3]) {
      if (y || width || height) value_err("crop: pass either a 4-tuple box OR (x, y, width, height) — not both");
      if (*box[2] < *box[0] || *box[3] < *box[1]) {
        value_err("crop: PIL-style box requires right >= left and lower >= upper");
      }
      return make_image(crop_xywh(s, *box[0], *box[1], *box[2] - *box[0], *box[3] - *box[1]));
    }
  }
  const auto left = as_u64(x);
  if (!left) value_err("crop: first arg must be int x or 4-tuple (left,upper,right,lower)");
  if (!y) value_err("crop: missing y");
  if (!width) value_err("crop: missing width");
  if (!height) value_err("crop: missing height");
  return make_image(crop_xywh(s, *left, *y, *width, *height));
}

}  // namespace

void image_geometry_members(ImageMembers& m) {
  m.method({"resize", {"width", "height", "interpolation", "antialias"}, 2},
           "resize($self, width, height, interpolation=\"bilinear\", antialias=True)\n--\n\n"
           "Resize to width x height. 8-bit only; 3-channel images are resampled with the given interpolation,\n"
           "other channel counts by nearest neighbour.",
           &resize);
  m.method({"flip_horizontal", {}, 0}, "flip_horizontal($self)\n--\n\nMirror left to right.",
           [](py::handle self, const Args&) {
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(flip(s, false));
           });
  m.method({"flip_vertical", {}, 0}, "flip_vertical($self)\n--\n\nMirror top to bottom.",
           [](py::handle self, const Args&) {
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(flip(s, true));
           });
  m.method({"crop", {"x", "y", "width", "height"}, 1},
           "crop($self, x, y=None, width=None, height=None)\n--\n\n"
           "Crop the box (x, y, width, height), or a PIL-style box (left, upper, right, lower) given as x.",
           &crop);
  m.method({"rotate", {"angle"}, 1},
           "rotate($self, angle)\n--\n\n"
           "Rotate counter-clockwise by angle degrees about the centre, keeping the size; quarter turns are exact.",
           [](py::handle self, const Args& a) {
             const auto angle = a.get<double>(0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             return make_image(rotate(s, angle));
           });
}

}  // namespace zorvane
