// The deprecated top-level functions of the root module. Each converts its
// arguments (the old, narrower types: images only as 3-D uint8 arrays, paths
// only as str), then warns with DeprecationWarning naming the new path, then
// runs its successor's body. A conversion failure raises before the warning;
// a warning turned into an error stops the call before the body runs.
//
// To add a shim: a Signature, a body that converts, calls warn_deprecation
// and runs the successor's body, a line in register_deprecated and one in
// manifest.def.
#include "frame/binding.hpp"
#include "g3d/icp.hpp"
#include "io/io.hpp"

namespace zorvane {
namespace {

// Issues DeprecationWarning(message) attributed to the Python line that called
// the deprecated function (what `warnings.warn(..., stacklevel=2)` gives inside
// a Python function; from C that line is the current frame, level 1); throws
// the warning machinery's exception when warnings are errors.
void warn_deprecation(const char* message) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) != 0) throw py::error_already_set();
}

// A 3-D uint8 array argument of the old signatures.
py::array u8_image(const Args& a, std::size_t i) { return a.array(i, NPY_UBYTE, 3); }

const Signature kReadImageSig{"read_image", {"file_path"}, 1};
const Signature kReadImageAnySig{"read_image_any", {"file_path"}, 1};
const Signature kReadJpegSig{"read_image_jpeg", {"file_path", "mode"}, 2};
const Signature kWriteJpegSig{"write_image_jpeg", {"file_path", "image", "mode", "quality"}, 4};
const Signature kReadPngSig{"read_image_png_u8", {"file_path", "mode"}, 2};
const Signature kWritePngSig{"write_image_png_u8", {"file_path", "image", "mode"}, 3};

constexpr const char* kReadImageAnyDoc =
    "read_image_any(file_path)\n--\n\n"
    "Deprecated: Reads an image from a file path.\n\n"
    ".. warning::\n    ``read_image_any`` is deprecated; use ``zorvane.io.read_image`` instead.";

py::object read_image(const Args& a) {
  py::object path = a.get<py::object>(0);
  warn_deprecation("zorvane.read_image is deprecated. Use zorvane.io.read_image.");
  return io::read_image(path);
}

py::object read_image_any(const Args& a) {
  py::object path = a.get<py::object>(0);
  warn_deprecation("zorvane.read_image_any is deprecated. Use zorvane.io.read_image instead.");
  return io::read_image(path);
}

py::object read_image_jpeg(const Args& a) {
  const auto path = a.get<std::string>(0);
  const auto mode = a.get<std::string>(1);
  warn_deprecation("zorvane.read_image_jpeg is deprecated. Use zorvane.io.read_image_jpeg.");
  return io::read_image_jpeg(path, mode);
}

py::object write_image_jpeg(const Args& a) {
  const auto path = a.get<std::string>(0);
  py::array image = u8_image(a, 1);
  const auto mode = a.get<std::string>(2);
  const auto quality = a.get<std::uint8_t>(3);
  warn_deprecation("zorvane.write_image_jpeg is deprecated. Use zorvane.io.write_image_jpeg.");
  io::write_image_jpeg(path, image, mode, quality);
  return py::none();
}

py::object read_image_png_u8(const Args& a) {
  const auto path = a.get<std::string>(0);
  const auto mode = a.get<std::string>(1);
  warn_deprecation("zorvane.read_image_png_u8 is deprecated. Use zorvane.io.read_image_png_u8.");
  return io::read_image_png_u8(path, mode);
}

py::object write_image_png_u8(const Args& a) {
  const auto path = a.get<std::string>(0);
  py::array image = u8_image(a, 1);
  const auto mode = a.get<std::string>(2);
  warn_deprecation("zorvane.write_image_png_u8 is deprecated. Use zorvane.io.write_image_png_u8.");
  io::write_image_png_u8(path, image, mode);
  return py::none();
}

// Runs the body of the zorvane.imgproc function `name` (the successor as its
// family defined it, whatever zorvane.imgproc.<name> is bound to now).
template <typename... A>
py::object run_successor(const char* name, A&&... args) {
  return call_body("imgproc", name, py::make_tuple(std::forward<A>(args)...));
}

// The old functions return only 3-D uint8 arrays.
py::object as_pyimage(py::object result) {
  if (!is_typed_array(result, NPY_UBYTE, 3)) type_err(cast_text(result, array_type_text(NPY_UBYTE, 3)));
  return result;
}

// A colour triple: None or three integers 0..255.
py::object color_triple(const Args& a, std::size_t i) {
  if (!a.given(i)) return py::none();
  const auto c = a.get<std::array<std::uint8_t, 3>>(i);
  return py::make_tuple(c[0], c[1], c[2]);
}

// Single-precision values as Python floats.
py::object f32_value(const Args& a, std::size_t i) { return py::float_(static_cast<double>(a.get<float>(i))); }

template <std::size_t N>
py::object f32_list(const Args& a, std::size_t i) {
  py::list out;
  for (float v : a.get<std::array<float, N>>(i)) out.append(static_cast<double>(v));
  return out;
}

py::object size_tuple(const Args& a, std::size_t i) {
  const auto s = a.get<TupleOf<std::size_t, 2>>(i);
  return py::make_tuple(s[0], s[1]);
}

const Signature kRgbFromGraySig{"rgb_from_gray", {"image"}, 1};
const Signature kRgbFromRgbaSig{"rgb_from_rgba", {"image", "background"}, 1};
const Signature kRgbFromBgraSig{"rgb_from_bgra", {"image", "background"}, 1};
const Signature kBgrFromRgbSig{"bgr_from_rgb", {"image"}, 1};
const Signature kGrayFromRgbSig{"gray_from_rgb", {"image"}, 1};
const Signature kAddWeightedSig{"add_weighted", {"src1", "alpha", "src2", "beta", "gamma"}, 5};
const Signature kHistogramSig{"compute_histogram", {"image", "nbins"}, 2};
const Signature kResizeSig{"resize", {"image", "new_size", "interpolation"}, 3};
const Signature kWarpAffineSig{"warp_affine", {"image", "m", "new_size", "interpolation"}, 4};
const Signature kWarpPerspectiveSig{"warp_perspective", {"image", "m", "new_size", "interpolation"}, 4};

// One-image colour shims: convert, warn, run the successor, check the result.
template <const Signature& Sig>
py::object color_shim(const Args& a) {
  py::array image = u8_image(a, 0);
  const bool with_background = Sig.params.size() == 2;
  py::object background = with_background ? color_triple(a, 1) : py::none();
  const std::string message =
      mivra::core::format("zorvane.{} is deprecated. Use zorvane.imgproc.{}.", Sig.name, Sig.name);
  warn_deprecation(message.c_str());
  return as_pyimage(with_background ? run_successor(Sig.name, image, background) : run_successor(Sig.name, image));
}

py::object add_weighted(const Args& a) {
  py::array src1 = u8_image(a, 0);
  py::object alpha = f32_value(a, 1);
  py::array src2 = u8_image(a, 2);
  py::object beta = f32_value(a, 3);
  py::object gamma = f32_value(a, 4);
  warn_deprecation("zorvane.add_weighted is deprecated. Use zorvane.imgproc.add_weighted.");
  return run_successor("add_weighted", src1, alpha, src2, beta, gamma);
}

py::object compute_histogram(const Args& a) {
  py::array image = u8_image(a, 0);
  const auto nbins = a.get<std::size_t>(1);
  warn_deprecation("zorvane.compute_histogram is deprecated. Use zorvane.imgproc.compute_histogram.");
  return run_successor("compute_histogram", image, nbins);
}

const Signature kIcpSig{"icp_vanilla", {"source", "target", "initial_rot", "initial_trans", "criteria"}, 5};

py::object icp_vanilla(const Args& a) {
  py::array source = a.array(0, NPY_DOUBLE, 2);
  py::array target = a.array(1, NPY_DOUBLE, 2);
  py::array initial_rot = a.array(2, NPY_DOUBLE, 2);
  py::array initial_trans = a.array(3, NPY_DOUBLE, 1);
  const auto criteria = a.get<mivra::g3d::IcpCriteria>(4);
  warn_deprecation("zorvane.icp_vanilla is deprecated. Use zorvane.g3d.icp_vanilla.");
  return icp::icp_vanilla(source, target, initial_rot, initial_trans, criteria.max_iterations, criteria.tolerance);
}

py::object resize(const Args& a) {
  py::array image = u8_image(a, 0);
  py::object size = size_tuple(a, 1);
  const auto interpolation = a.get<std::string>(2);
  warn_deprecation("zorvane.resize is deprecated. Use zorvane.imgproc.resize.");
  return as_pyimage(run_successor("resize", image, size, interpolation));
}

template <std::size_t N>
py::object warp(const Args& a, const char* name, const char* message) {
  py::array image = u8_image(a, 0);
  py::object m = f32_list<N>(a, 1);
  py::object size = size_tuple(a, 2);
  const auto interpolation = a.get<std::string>(3);
  warn_deprecation(message);
  return as_pyimage(run_successor(name, image, m, size, interpolation));
}

}  // namespace

void register_deprecated(Entries& root) {
  root.def(kRgbFromGraySig, "rgb_from_gray(image)\n--\n\n", &color_shim<kRgbFromGraySig>);
  root.def(kRgbFromRgbaSig, "rgb_from_rgba(image, background=None)\n--\n\n", &color_shim<kRgbFromRgbaSig>);
  root.def(kRgbFromBgraSig, "rgb_from_bgra(image, background=None)\n--\n\n", &color_shim<kRgbFromBgraSig>);
  root.def(kBgrFromRgbSig, "bgr_from_rgb(image)\n--\n\n", &color_shim<kBgrFromRgbSig>);
  root.def(kGrayFromRgbSig, "gray_from_rgb(image)\n--\n\n", &color_shim<kGrayFromRgbSig>);
  root.def(kAddWeightedSig, "add_weighted(src1, alpha, src2, beta, gamma)\n--\n\n", &add_weighted);
  root.def(kHistogramSig, "compute_histogram(image, nbins)\n--\n\n", &compute_histogram);
  root.def(kResizeSig, "resize(image, new_size, interpolation)\n--\n\n", &resize);
  root.def(kWarpAffineSig, "warp_affine(image, m, new_size, interpolation)\n--\n\n", [](const Args& a) {
    return warp<6>(a, "warp_affine", "zorvane.warp_affine is deprecated. Use zorvane.imgproc.warp_affine.");
  });
  root.def(kWarpPerspectiveSig, "warp_perspective(image, m, new_size, interpolation)\n--\n\n", [](const Args& a) {
    return warp<9>(a, "warp_perspective", "zorvane.warp_perspective is deprecated. Use zorvane.imgproc.warp_perspective.");
  });
  root.def(kIcpSig, "icp_vanilla(source, target, initial_rot, initial_trans, criteria)\n--\n\n", &icp_vanilla);
  root.def(kReadImageSig, "read_image(file_path)\n--\n\n", &read_image);
  root.def(kReadImageAnySig, kReadImageAnyDoc, &read_image_any);
  root.def(kReadJpegSig, "read_image_jpeg(file_path, mode)\n--\n\n", &read_image_jpeg);
  root.def(kWriteJpegSig, "write_image_jpeg(file_path, image, mode, quality)\n--\n\n", &write_image_jpeg);
  root.def(kReadPngSig, "read_image_png_u8(file_path, mode)\n--\n\n", &read_image_png_u8);
  root.def(kWritePngSig, "write_image_png_u8(file_path, image, mode)\n--\n\n", &write_image_png_u8);
}

}  // namespace zorvane
