// The deprecated top-level functions of the root module. Each converts its
// arguments (the old, narrower types: images only as 3-D uint8 arrays, paths
// only as str), then warns with DeprecationWarning naming the new path, then
// runs its successor's body. A conversion failure raises before the warning;
// a warning turned into an error stops the call before the body runs.
//
// To add a shim: a Signature, a body that converts, calls warn_deprecation
// and forwards, and one line in register_deprecated.
#include "frame/binding.hpp"
#include "io/io.hpp"

namespace zorvane {
namespace {

// Issues DeprecationWarning(message) at stack level 2 (the caller's line);
// throws the warning machinery's exception when warnings are errors.
void warn_deprecation(const char* message) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 2) != 0) throw py::error_already_set();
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

}  // namespace

void register_deprecated(Entries& root) {
  root.def(kReadImageSig, "read_image(file_path)\n--\n\n", &read_image);
  root.def(kReadImageAnySig, kReadImageAnyDoc, &read_image_any);
  root.def(kReadJpegSig, "read_image_jpeg(file_path, mode)\n--\n\n", &read_image_jpeg);
  root.def(kWriteJpegSig, "write_image_jpeg(file_path, image, mode, quality)\n--\n\n", &write_image_jpeg);
  root.def(kReadPngSig, "read_image_png_u8(file_path, mode)\n--\n\n", &read_image_png_u8);
  root.def(kWritePngSig, "write_image_png_u8(file_path, image, mode)\n--\n\n", &write_image_png_u8);
}

}  // namespace zorvane
