// zorvane.imgproc.pyrup, pyrdown and build_pyramid: Gaussian pyramids on uint8
// (1, 3, 4 channels) and float32 (1, 3 channels) arrays or Images.
#include <cstdint>
#include <expected>
#include <string>

#include "frame/binding.hpp"
#include "mivra/imgproc/pyramid/pyramid.hpp"

namespace zorvane {
namespace {

namespace pyr = mivra::imgproc::pyramid;
using mivra::image::Image;
using mivra::image::ImageError;
using mivra::image::ImageSize;

// What distinguishes pyrup from pyrdown: the name in messages, the output
// size and the kernels.
struct Direction {
  const char* name;
  ImageSize (*size)(ImageSize);
  std::expected<void, ImageError> (*u8_1)(const Image<std::uint8_t, 1>&, Image<std::uint8_t, 1>&);
  std::expected<void, ImageError> (*u8_3)(const Image<std::uint8_t, 3>&, Image<std::uint8_t, 3>&);
  std::expected<void, ImageError> (*u8_4)(const Image<std::uint8_t, 4>&, Image<std::uint8_t, 4>&);
  std::expected<void, ImageError> (*f32_1)(const Image<float, 1>&, Image<float, 1>&);
  std::expected<void, ImageError> (*f32_3)(const Image<float, 3>&, Image<float, 3>&);
};

const Direction kUp{"pyrup",        pyr::pyrup_size,  pyr::pyrup_u8<1>, pyr::pyrup_u8<3>,
                    pyr::pyrup_u8<4>, pyr::pyrup_f32<1>, pyr::pyrup_f32<3>};
const Direction kDown{"pyrdown",          pyr::pyrdown_size,  pyr::pyrdown_u8<1>, pyr::pyrdown_u8<3>,
                      pyr::pyrdown_u8<4>, pyr::pyrdown_f32<1>, pyr::pyrdown_f32<3>};

// Borrows the image, allocates the output of the direction's size, runs
// `kernel` with the interpreter lock released and returns the output array.
template <typename T, std::size_t C>
py::object run_cpu(ImageArg& image, const Direction& dir,
                   std::expected<void, ImageError> (*kernel)(const Image<T, C>&, Image<T, C>&)) {
  const auto src = image.view<T, C>();
  const ImageSize size = dir.size(src.size());
  return run_into_new_output<T, C>(size.width, size.height, [&](auto& dst) { return kernel(src, dst); });
}

// The array path of pyrup / pyrdown on a 3-D array of the dtype just chosen.
py::object run_body(ImageArg& image, bool is_u8, const Direction& dir) {
  const std::size_t channels = image.channels();
  if (is_u8) {
    switch (channels) {
      case 1: return run_cpu<std::uint8_t, 1>(image, dir, dir.u8_1);
      case 3: return run_cpu<std::uint8_t, 3>(image, dir, dir.u8_3);
      case 4: return run_cpu<std::uint8_t, 4>(image, dir, dir.u8_4);
      default: value_err(mivra::core::format("{}: CPU path supports u8 1/3/4 channels, got {}", dir.name, channels));
    }
  }
  switch (channels) {
    case 1: return run_cpu<float, 1>(image, dir, dir.f32_1);
    case 3: return run_cpu<float, 3>(image, dir, dir.f32_3);
    default: value_err(mivra::core::format("{}: CPU path supports f32 1/3 channels, got {}", dir.name, channels));
  }
}

// pyrup(image) / pyrdown(image): dispatch on the dtype name, then on an Image
// or an array; an Image in gives an Image out.
py::object run_pyramid(py::handle obj, const Direction& dir) {
  ImageArg image(obj);
  const std::string dtype = image.require_array().dtype_name();
  const bool is_u8 = dtype == "uint8";
  if (!is_u8 && dtype != "float32") {
    value_err(mivra::core::format("{}: supports uint8 or float32, got dtype={}", dir.name, dtype));
  }
  image.require(is_u8 ? NPY_UBYTE : NPY_FLOAT);
  return image.result(run_body(image, is_u8, dir));
}

py::object pyrdown(py::handle image) { return run_pyramid(image, kDown); }

const Signature kPyrupSig{"pyrup", {"image"}, 1};
constexpr const char* kPyrupDoc = "pyrup(image)\n--\n\nUpsample an image by 2x using a Gaussian filter.";
const Signature kPyrdownSig{"pyrdown", {"image"}, 1};
constexpr const char* kPyrdownDoc = "pyrdown(image)\n--\n\nDownsample an image by 2x using a Gaussian filter.";
const Signature kBuildSig{"build_pyramid", {"image", "max_level"}, 2};
constexpr const char* kBuildDoc = "build_pyramid(image, max_level)\n--\n\n";

// build_pyramid(image, max_level): level 0 is a copy of the input (or of an
// Image's array); each further level is pyrdown of the previous one, until
// max_level levels were added, a level measures 1x1, or a level has no rows
// or no columns (it could never shrink to 1x1).
py::object build_pyramid(const Args& a) {
  const auto max_level = a.get<std::uint64_t>(1);
  ImageArg base(a, 0);
  base.require_array();
  py::object current;
  {
    // Level 0 is read while no writer holds the bytes.
    const ArrayBorrow borrow = ArrayBorrow::shared(base.array());
    current = base.array().attr("copy")();
  }
  py::list levels;
  levels.append(current);
  for (std::uint64_t level = 0; level < max_level; ++level) {
    py::object shape = current.attr("shape");
    if (!PyTuple_Check(shape.ptr())) type_err(cast_text(shape, "tuple"));
    const auto items = py::reinterpret_borrow<py::tuple>(shape);
    if (items.size() != 3) {
      value_err(mivra::core::format("expected tuple of length {}, but got tuple of length {}", 3, items.size()));
    }
    const auto height = from_py<std::uint64_t>(items[0]);
    const auto width = from_py<std::uint64_t>(items[1]);
    from_py<std::uint64_t>(items[2]);
    if ((height == 1 && width == 1) || height == 0 || width == 0) break;
    current = pyrdown(current);
    levels.append(current);
  }
  return levels;
}

}  // namespace

void register_pyramid(Entries& imgproc) {
  imgproc.def(kPyrupSig, kPyrupDoc, [](const Args& a) { return run_pyramid(a[0], kUp); });
  imgproc.def(kPyrdownSig, kPyrdownDoc, [](const Args& a) { return pyrdown(a[0]); });
  imgproc.def(kBuildSig, kBuildDoc, &build_pyramid);
}

}  // namespace zorvane
