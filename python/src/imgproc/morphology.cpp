// zorvane.imgproc.erode and dilate on uint8 (H, W, 1 | 3 | 4) arrays or
// Images, and the morphology hook that registers this family's functions.
#include <array>
#include <cstdint>
#include <string>

#include "frame/binding.hpp"
#include "imgproc/morphology_family.hpp"
#include "mivra/imgproc/morphology/kernels.hpp"
#include "mivra/imgproc/morphology/ops.hpp"

namespace zorvane {
namespace {

namespace morph = mivra::imgproc::morphology;
using mivra::image::Image;
using mivra::image::ImageError;
using mivra::imgproc::padding::PaddingMode;

// A validated element request: its shape and (height, width). The element is
// built once the image is known, folded to what that image can see, so that
// a side far larger than the image costs neither time nor memory.
struct ElementRequest {
  morph::ElementShape shape;
  // Height comes first, as in the Python `size` tuple. For a box or a cross parse_kernel
  // guarantees that the two are equal.
  std::size_t height, width;
};

// Names are compared exactly, so "Box" is rejected. Sizes are only compared with each other here;
// how they fit the image is settled later in `run`.
ElementRequest parse_kernel(const std::string& name, std::size_t height, std::size_t width) {
  if (name == "box" || name == "cross") {
    // A (3, 5) box or cross is refused here, while an ellipse of that size passes.
    if (height != width) value_err(name + " kernel requires a square size");
    return {name == "box" ? morph::ElementShape::Box : morph::ElementShape::Cross, height, width};
  }
  if (name == "ellipse") return {morph::ElementShape::Ellipse, height, width};
  value_err(mivra::core::format("unknown kernel shape '{}' (expected 'box', 'cross', or 'ellipse')", name));
}

PaddingMode parse_border(const std::string& name) {
  // The names come from padding_mode_name, so the comparison follows the library's spelling. The
  // list of modes and the message below are written by hand, and a new mode has to be added to
  // both.
  for (PaddingMode mode : {PaddingMode::Constant, PaddingMode::Replicate, PaddingMode::Reflect101,
                           PaddingMode::Reflect, PaddingMode::Wrap}) {
    if (name == mivra::imgproc::padding::padding_mode_name(mode)) return mode;
  }
  value_err(mivra::core::format(
      "unknown border mode '{}' (expected 'constant', 'replicate', 'reflect101', 'reflect', or 'wrap')", name));
}

// Erosion and dilation share this signature, so `run` can take either one as a plain function
// pointer.
template <std::size_t C>
using MorphKernel = std::expected<void, ImageError> (*)(const Image<std::uint8_t, C>&, Image<std::uint8_t, C>&,
                                                        const morph::StructuringElement&, PaddingMode,
                                                        std::array<std::uint8_t, C>);

template <std::size_t C>
py::object run(ImageArg& image, const ElementRequest& request, PaddingMode mode, std::uint8_t value,
               MorphKernel<C> kernel) {
  const auto src = image.view<std::uint8_t, C>();
  // The element depends on the image size and the border mode, so it can't be built while the
  // arguments are parsed. Height goes before width in this call, but width before height in
  // padded_size below.
  auto built = morph::element_for_image(request.shape, request.height, request.width, src.height(), src.width(), mode);
  // The message names the requested size, since no built element exists at this point.
  if (!built) dims_too_large({request.height, request.width});
  const morph::StructuringElement element = std::move(*built);
  // Tested before the output is allocated, so an image too large once padded fails early, with its
  // padded shape in the error.
  if (!morph::padded_size(src.width(), src.height(), element, C)) {
    // Unsigned addition wraps, and a wrapped sum is smaller than its first operand: SIZE_MAX + 2
    // gives 1, so SIZE_MAX is reported instead of a misleading small number.
    const auto sat_add = [](std::size_t a, std::size_t b) { return a + b < a ? SIZE_MAX : a + b; };
    // The border is half the element, rounded down, on both sides. A height of 100 with an element
    // height of 5 gives 100 + 2 * 2 = 104.
    dims_too_large({sat_add(src.height(), 2 * (element.height / 2)), sat_add(src.width(), 2 * (element.width / 2)), C});
  }
  std::array<std::uint8_t, C> constant;
  // Every channel gets the same border value, as the Python argument is a single byte.
  constant.fill(value);
  return image.result(run_into_new_output<std::uint8_t, C>(
      src.width(), src.height(), [&](auto& dst) { return kernel(src, dst, element, mode, constant); }));
}

template <bool kDilate>
py::object morphology(const Args& a) {
  // All options are read and checked before the image, so an unknown kernel or border name is
  // reported even when the image is invalid too.
  const auto kernel_name = a.get_or<std::string>(1, "box");
  const auto size = a.passed(2) ? a.get<TupleOf<std::uint64_t, 2>>(2) : TupleOf<std::uint64_t, 2>{{3, 3}};
  const auto border = a.get_or<std::string>(3, "replicate");
  const auto value = a.get_or<std::uint8_t>(4, 0);
  const ElementRequest element = parse_kernel(kernel_name, size[0], size[1]);
  const PaddingMode mode = parse_border(border);

  ImageArg image(a, 0);
  const std::size_t channels = image.require(NPY_UBYTE).channels();
  switch (channels) {
    // kDilate is a template constant, so each instantiation of this function refers to one of the
    // two kernels throughout.
    case 1: return run<1>(image, element, mode, value, kDilate ? morph::dilate<1> : morph::erode<1>);
    case 3: return run<3>(image, element, mode, value, kDilate ? morph::dilate<3> : morph::erode<3>);
    case 4: return run<4>(image, element, mode, value, kDilate ? morph::dilate<4> : morph::erode<4>);
    default: value_err(mivra::core::format("morphology supports 1, 3, or 4 channels; got {}", channels));
  }
}

const Signature kErodeSig{"erode", {"image", "kernel", "size", "border", "constant_value"}, 1};
constexpr const char* kErodeDoc =
    "erode(image, kernel=\"box\", size=..., border=\"replicate\", constant_value=0)\n--\n\n"
    "Erode a uint8 (H, W, C) image (C = 1, 3 or 4) or Image: every sample becomes the minimum of its channel under "
    "the structuring element ('box', 'cross' or 'ellipse' of size (height, width), default (3, 3)), the image "
    "extended by the border mode ('constant' with constant_value, 'replicate', 'reflect101', 'reflect', 'wrap').";
const Signature kDilateSig{"dilate", {"image", "kernel", "size", "border", "constant_value"}, 1};
constexpr const char* kDilateDoc =
    "dilate(image, kernel=\"box\", size=..., border=\"replicate\", constant_value=0)\n--\n\n"
    "Dilate a uint8 (H, W, C) image (C = 1, 3 or 4) or Image: every sample becomes the maximum of its channel under "
    "the structuring element ('box', 'cross' or 'ellipse' of size (height, width), default (3, 3)), the image "
    "extended by the border mode ('constant' with constant_value, 'replicate', 'reflect101', 'reflect', 'wrap').";

}  // namespace

void add_morphology_ops(Entries& imgproc) {
  // The flag is the sole difference between the two entries: false erodes and true dilates.
  imgproc.def(kErodeSig, kErodeDoc, &morphology<false>);
  imgproc.def(kDilateSig, kDilateDoc, &morphology<true>);
}

void register_morphology(Entries& imgproc) {
  // The adders fill the same `imgproc` entries, one group of functions each, so a new group needs
  // its own call here to become visible.
  add_morphology_ops(imgproc);
  add_canny(imgproc);
  add_histogram(imgproc);
  add_ccl(imgproc);
  add_enhance(imgproc);
}

}  // namespace zorvane
