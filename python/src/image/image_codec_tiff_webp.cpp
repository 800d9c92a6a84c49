// The WebP and TIFF members of the Image codecs: decoding by the requested
// mode and encoding by sample type and channel count, over the codecs of
// mivra/io. The format sniffing, the refusals of other layouts and the
// `format` field are the business of image_codec.cpp.
#include <pybind11/pybind11.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image_ops_common.hpp"
#include "io/io.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/io/webp.hpp"

namespace zorvane {

using mivra::core::format;
using namespace image_ops;
namespace mio = mivra::io;

namespace {

using Bytes = std::span<const std::uint8_t>;

// Moves WebP and TIFF images between bytes and image states, turning the runtime channel count and
// sample type into template arguments. On decoding, the layout is read first, since its size fixes
// the array that alloc_decoded makes; the codec writes through the view and wrap_array takes the
// array over with a mode label. On encoding, view_of gives the codec typed access to the state's
// pixels. Failures leave as exceptions, so the optionals returned here always hold a value. A mode
// other than L or RGBA counts as three channels.
std::size_t channels_of_mode(const std::string& mode) { return mode == "L" ? 1 : mode == "RGBA" ? 4 : 3; }

template <std::size_t C>
py::object decode_webp_as(Bytes data, const mi::ImageSize& size) {
  auto out = io::alloc_decoded<std::uint8_t, C>(size.width, size.height);
  mio::IoResult<> r;
  // The branch is chosen at compile time because the type of the view depends on C, and each codec
  // function accepts only its own channel count.
  if constexpr (C == 1) r = mio::decode_image_webp_gray8(data, out.view);
  else if constexpr (C == 3) r = mio::decode_image_webp_rgb8(data, out.view);
  else r = mio::decode_image_webp_rgba8(data, out.view);
  if (!r) io::raise_io(r.error());
  return std::move(out.array);
}

template <typename T, std::size_t C>
py::object decode_tiff_as(Bytes data, const mi::ImageSize& size) {
  auto out = io::alloc_decoded<T, C>(size.width, size.height);
  mio::IoResult<> r;
  // The order matters: the first branch takes gray uint8, so the second can test the type alone.
  // Only C of 1 and 3 are instantiated, which leaves RGB for both last branches of their type.
  if constexpr (std::is_same_v<T, std::uint8_t> && C == 1) r = mio::decode_image_tiff_mono8(data, out.view);
  else if constexpr (std::is_same_v<T, std::uint8_t>) r = mio::decode_image_tiff_rgb8(data, out.view);
  else if constexpr (C == 1) r = mio::decode_image_tiff_mono16(data, out.view);
  else r = mio::decode_image_tiff_rgb16(data, out.view);
  if (!r) io::raise_io(r.error());
  return std::move(out.array);
}

// Takes the result by value so that the encoded bytes can be moved out and not copied.
std::vector<std::uint8_t> encoded(mio::IoResult<std::vector<std::uint8_t>> r) {
  if (!r) io::raise_io(r.error());
  return std::move(*r);
}

}  // namespace

std::optional<PyImageApi> decode_webp_state(Bytes data, const std::string& mode) {
  const auto layout = mio::decode_image_webp_layout(data);
  if (!layout) value_err(format("decode: invalid WebP: {}", layout.error().message()));
  const std::size_t c = channels_of_mode(mode);
  py::object arr = c == 1   ? decode_webp_as<1>(data, layout->image_size)
                   : c == 3 ? decode_webp_as<3>(data, layout->image_size)
                            : decode_webp_as<4>(data, layout->image_size);
  return wrap_array(std::move(arr), mode);
}

std::optional<PyImageApi> decode_tiff_state(Bytes data, const std::string& mode) {
  const auto layout = mio::decode_image_tiff_layout(data);
  if (!layout) value_err(format("decode: invalid TIFF: {}", layout.error().message()));
  const auto& size = layout->image_size;
  const std::size_t c = channels_of_mode(mode);
  // The F32 case needs no break because value_err throws. The U16 case returns from within, so
  // only 8-bit images reach the code after the switch.
  switch (layout->pixel_format) {
    case mi::PixelFormat::F32: value_err("decode: float32 TIFF must use zorvane.io.read_image_tiff_f32");
    case mi::PixelFormat::U16: {
      if (c == 4) value_err(format("decode: TIFF u16 with mode={:?} not supported (channels={})", mode, c));
      py::object arr = c == 1 ? decode_tiff_as<std::uint16_t, 1>(data, size) : decode_tiff_as<std::uint16_t, 3>(data, size);
      // The requested mode names an 8-bit layout, so the label is derived again from the channel
      // count with the 16-bit flag set.
      return wrap_array(std::move(arr), mode_from_channels(c, true));
    }
    case mi::PixelFormat::U8: break;
  }
  if (c == 4) value_err(format("decode: TIFF u8 with mode={:?} not supported (channels={})", mode, c));
  py::object arr = c == 1 ? decode_tiff_as<std::uint8_t, 1>(data, size) : decode_tiff_as<std::uint8_t, 3>(data, size);
  return wrap_array(std::move(arr), mode);
}

// The caller has refused every layout but uint8 with 1, 3 or 4 channels.
std::optional<std::vector<std::uint8_t>> encode_webp_bytes(const PyImageApi& s) {
  std::vector<std::uint8_t> out;
  mio::IoResult<> r;
  switch (s.channels) {
    case 1: r = mio::encode_image_webp_gray8(view_of<std::uint8_t, 1>(s), out); break;
    case 3: r = mio::encode_image_webp_rgb8(view_of<std::uint8_t, 3>(s), out); break;
    // Given the caller's checks, the default can only mean four channels.
    default: r = mio::encode_image_webp_rgba8(view_of<std::uint8_t, 4>(s), out); break;
  }
  if (!r) io::raise_io(r.error());
  return out;
}

// The caller has refused int32 images and channel counts other than 1 and 3.
std::optional<std::vector<std::uint8_t>> encode_tiff_bytes(const PyImageApi& s) {
  const bool mono = s.channels == 1;
  switch (s.dtype) {
    case Dtype::U8:
      return encoded(mono ? mio::encode_image_tiff_mono8(view_of<std::uint8_t, 1>(s))
                          : mio::encode_image_tiff_rgb8(view_of<std::uint8_t, 3>(s)));
    case Dtype::U16:
      return encoded(mono ? mio::encode_image_tiff_mono16(view_of<std::uint16_t, 1>(s))
                          : mio::encode_image_tiff_rgb16(view_of<std::uint16_t, 3>(s)));
    // With uint8 and uint16 handled above and int32 refused by the caller, the samples are read as
    // float.
    default:
      return encoded(mono ? mio::encode_image_tiff_mono32f(view_of<float, 1>(s))
                          : mio::encode_image_tiff_rgb32f(view_of<float, 3>(s)));
  }
}

}  // namespace zorvane
