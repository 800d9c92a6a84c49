// The class-level constructors of zorvane.image.Image: from NumPy arrays
// (borrowing when possible), raw bytes (copied), buffer-protocol objects
// (borrowed), a fill colour, zeros and DLPack producers.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>

#include "cuda/cuda.hpp"
#include "frame/gil.hpp"
#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"
#include "mivra/core/checked.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

// Declared outside the unnamed namespace on purpose. Inside it, the name would denote a separate
// function with internal linkage.
py::object from_dlpack(py::handle obj);

namespace {

// ---- frombytes ------------------------------------------------------------------

// The bytes of `data` by the sequence-of-bytes conversion: bytes, bytearray
// and byte buffers directly, any other sequence item by item (a str refused).
std::vector<std::uint8_t> byte_list(py::handle data) {
  if (PyBytes_Check(data.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    return {p, p + PyBytes_GET_SIZE(data.ptr())};
  }
  if (PyByteArray_Check(data.ptr())) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(data.ptr()));
    return {p, p + PyByteArray_GET_SIZE(data.ptr())};
  }
  // Copies a memoryview in one go only when it is a flat, contiguous run of unsigned bytes.
  // Others, such as a stepped slice like view[::2], go to the general conversion, because their
  // memory is not the plain list of their items.
  if (PyMemoryView_Check(data.ptr())) {
    const Py_buffer* view = PyMemoryView_GET_BUFFER(data.ptr());
    const bool bytes_format = view->format == nullptr || std::strcmp(view->format, "B") == 0;
    if (view->ndim == 1 && view->itemsize == 1 && bytes_format && PyBuffer_IsContiguous(view, 'C')) {
      const auto* p = static_cast<const std::uint8_t*>(view->buf);
      return {p, p + view->len};
    }
  }
  return from_py<std::vector<std::uint8_t>>(data);
}

// Tries the direct conversion first and tobytes() second. A two-dimensional uint8 NumPy array
// shows why both exist: its items are rows and not integers, so the first attempt fails, while
// tobytes() gives the samples in order.
std::vector<std::uint8_t> bytes_of(py::handle data) {
  try {
    return byte_list(data);
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
  }
  // Returns a new reference or null with a Python error set. The error has to be cleared before
  // type_err puts its own in place.
  PyObject* result = PyObject_CallMethod(data.ptr(), "tobytes", nullptr);
  if (result == nullptr) {
    clear_expected({PyExc_Exception});  // no usable tobytes(): this function's own TypeError
    type_err("Cannot extract bytes from input");
  }
  // Passes the result through byte_list again, so it is held to the same rules and an unsuitable
  // result raises from there. The temporary object owns the reference until the copy is made.
  return byte_list(py::reinterpret_steal<py::object>(result));
}

const Signature kFromBytesSig{"frombytes", {"data", "width", "height", "channels", "mode", "dtype"}, 3};

// Works out the exact size from the shape and dtype and then demands just that many bytes. The
// vector from bytes_of is temporary; the image keeps its own aligned copy, so later changes to the
// source do not show.
py::object frombytes(const Args& a) {
  const auto width = a.get<std::size_t>(1);
  const auto height = a.get<std::size_t>(2);
  const auto channels = a.get_or<std::size_t>(3, 3);
  auto mode = a.get_or<std::optional<std::string>>(4, std::nullopt);
  const auto dtype_text = a.get_or<std::optional<std::string>>(5, std::nullopt);
  const std::string dtype_name = dtype_text.value_or("uint8");
  Dtype dtype;
  if (dtype_name == "uint8" || dtype_name == "u8") {
    dtype = Dtype::U8;
  } else if (dtype_name == "uint16" || dtype_name == "u16") {
    dtype = Dtype::U16;
  } else {
    value_err(format("Unsupported dtype {:?}: must be \"uint8\" or \"uint16\"", dtype_name));
  }
  // Computed before the data is touched, so an impossible shape is refused without copying
  // anything. Height comes before width here, the reverse of the Python arguments. Width 4, height
  // 2 and 3 channels need 24 bytes as uint8 and 48 as uint16.
  const std::size_t expected = byte_len(height, width, channels, dtype);
  const std::vector<std::uint8_t> bytes = bytes_of(a[0]);
  if (bytes.size() != expected) {
    value_err(format("Expected {} bytes ({}x{}x{}, dtype={}), got {}", expected, height, width, channels, dtype_name,
                     bytes.size()));
  }
  std::string text = mode ? std::move(*mode) : mode_from_channels(channels, dtype == Dtype::U16);
  return make_image(PyImageApi(Backing(AlignedBytes::from_slice(bytes.data(), bytes.size())), std::move(text), height,
                               width, channels, nullptr, dtype, default_color_space(channels)));
}

// ---- from_buffer ----------------------------------------------------------------

const Signature kFromBufferSig{
    "from_buffer", {"data", "width", "height", "channels", "dtype", "mode", "color_space"}, 3};

// An open buffer-protocol view that is released unless handed on.
struct OpenView {
  // Points to a heap object because the finished image keeps this pointer after from_buffer has
  // returned. Null means ownership has moved on.
  Py_buffer* view = nullptr;
  ~OpenView() { release_buffer_view(view); }
  Py_buffer* release() { return std::exchange(view, nullptr); }
};

// Keeps the exporter's memory instead of copying it. Up to the hand-over near the end, OpenView
// owns the view, so each check in between can raise without leaving the exporter locked.
py::object from_buffer(const Args& a) {
  const auto width = a.get<std::size_t>(1);
  const auto height = a.get<std::size_t>(2);
  const auto channels = a.get_or<std::size_t>(3, 3);
  const auto dtype_text = a.get_or<std::string>(4, "uint8");
  auto mode = a.get_or<std::optional<std::string>>(5, std::nullopt);
  const auto color_space = a.get_or<std::optional<mi::ColorSpace>>(6, std::nullopt);
  const Dtype dtype = dtype_from_numpy_str(dtype_text);

  OpenView open;
  open.view = new Py_buffer{};
  // PyBUF_SIMPLE asks for one contiguous block of bytes and does not insist on writable memory.
  // Exporters that cannot offer this, such as a strided array, fail here.
  if (PyObject_GetBuffer(a[0].ptr(), open.view, PyBUF_SIMPLE) != 0) {
    // A failed request leaves no view to release, only the struct to free. Calling release() first
    // empties the holder, so its destructor does not touch the same pointer again.
    delete open.release();
    throw py::error_already_set();
  }
  const std::size_t needed = byte_len(height, width, channels, dtype);
  const auto len = static_cast<std::size_t>(open.view->len);
  // Unlike frombytes, this accepts a longer buffer. An image needing 24 bytes can be laid over a
  // buffer of 30, and the shape covers the first 24.
  if (len < needed) {
    value_err(format("buffer too small: {} < {} ({}x{}x{} {})", len, needed, height, width, channels, dtype_text));
  }
  if (open.view->buf == nullptr) value_err("from_buffer: null buffer pointer");
  // The samples are read in place as their own type, so the address has to suit it: a uint16 image
  // cannot start at an odd address. A copy does not have this limit, hence the hint in the
  // message.
  require_ptr_aligned(open.view->buf, item_size(dtype),
                      format("from_buffer: {} buffer (use Image.frombytes to copy)", dtype_text));

  std::string text = mode ? std::move(*mode) : mode_from_channels(channels, dtype == Dtype::U16);
  ForeignPixels foreign;
  foreign.data = open.view->buf;
  // Carries the exporter's own flag over, so an image over a bytes object is recorded as
  // read-only.
  foreign.readonly = open.view->readonly != 0;
  // Borrowing adds a reference and release() passes it to foreign, so the source object outlives
  // the caller's own reference to it.
  foreign.owner = py::reinterpret_borrow<py::object>(a[0]).release().ptr();
  // From here on foreign owns the view and the destructor of open finds null. Doing this after the
  // checks keeps exactly one owner at each point.
  foreign.buffer = open.release();
  return make_image(PyImageApi(Backing(std::move(foreign)), std::move(text), height, width, channels, nullptr, dtype,
                               color_space.value_or(default_color_space(channels))));
}

// ---- new --------------------------------------------------------------------------

struct NewMode {
  // Compared exactly, so case counts: "RGBf" is a mode and "rgbf" is not.
  const char* mode;
  std::size_t channels;
  Dtype dtype;
};
constexpr NewMode kNewModes[] = {
    {"L", 1, Dtype::U8},      {"RGB", 3, Dtype::U8},      {"RGBA", 4, Dtype::U8},
    {"I;16", 1, Dtype::U16},  {"RGB;16", 3, Dtype::U16},  {"RGBA;16", 4, Dtype::U16},
    {"F", 1, Dtype::F32},     {"RGBf", 3, Dtype::F32},    {"RGBAf", 4, Dtype::F32},
};

// One sample of the fill colour converted to the mode's element type, or
// nullopt when the object is not such a value.
template <typename T>
std::optional<T> sample_of(py::handle obj) {
  // Reports an unsuitable value as nullopt, so fill_pixel can test for a scalar first and then
  // treat the same object as a sequence.
  try {
    return from_py<T>(obj);
  } catch (py::error_already_set& e) {
    drop_expected(e, {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
    return std::nullopt;
  }
}

// Returns exactly one sample per channel, whatever form the colour took. The function filled
// depends on that length.
template <typename T>
std::vector<T> fill_pixel(py::handle color, std::size_t channels, const char* label) {
  if (color.is_none()) return std::vector<T>(channels, T{});
  const auto refuse = [label] { value_err(format("Image.new: color must be a {} scalar or tuple/list of {}", label, label)); };
  // Refused early because text is also a sequence and would otherwise be taken apart into
  // characters.
  if (PyUnicode_Check(color.ptr())) refuse();
  // A single number is repeated for every channel, alpha included. The colour 128 with mode "RGBA"
  // gives 128, 128, 128, 128, so the result is not opaque.
  if (auto v = sample_of<T>(color)) return std::vector<T>(channels, *v);
  if (!PySequence_Check(color.ptr())) refuse();
  // Copies the items into a new list, so converting them cannot be upset by changes to the
  // caller's own list.
  PyObject* list = PySequence_List(color.ptr());
  if (list == nullptr) {
    clear_expected({PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError});
    refuse();
  }
  py::list items = py::reinterpret_steal<py::list>(list);
  std::vector<T> pixel;
  for (auto item : items) {
    auto v = sample_of<T>(item);
    // refuse() does not return, so the value is read below only when it exists.
    if (!v) refuse();
    pixel.push_back(*v);
  }
  // A sequence is never repeated or cut to fit. The colour (255, 0) with mode "RGB" has 2 entries
  // where 3 are needed and is refused.
  if (pixel.size() != channels) {
    value_err(format("Image.new: color tuple has {} entries, mode requires {}", pixel.size(), channels));
  }
  return pixel;
}

// Needs a pixel that is not empty, or the loop would not advance, and a size that is a whole
// number of pixels, or the last copy would run past the end. Two RGB;16 pixels take 12 bytes,
// hence 6 samples, written at offsets 0 and 3.
template <typename T>
AlignedBytes filled(std::size_t nbytes, const std::vector<T>& pixel) {
  // Skips clearing the memory because the loop below writes every sample.
  AlignedBytes bytes = AlignedBytes::uninitialized(nbytes);
  auto* out = reinterpret_cast<T*>(bytes.data());
  const std::size_t samples = nbytes / sizeof(T);
  for (std::size_t i = 0; i < samples; i += pixel.size()) std::copy(pixel.begin(), pixel.end(), out + i);
  return bytes;
}

const Signature kNewSig{"new", {"mode", "size", "color"}, 2};

py::object new_image(const Args& a) {
  const auto mode = a.get<std::string>(0);
  // Given as (width, height), while byte_len and the image constructor take the height first.
  const auto size = a.get<TupleOf<std::size_t, 2>>(1);
  const NewMode* spec = nullptr;
  for (const auto& m : kNewModes) {
    if (mode == m.mode) spec = &m;
  }
  if (spec == nullptr) {
    value_err(format("Image.new: unsupported mode {:?}; expected L/RGB/RGBA, I;16/RGB;16/RGBA;16, or F/RGBf/RGBAf",
                     mode));
  }
  const std::size_t width = size[0], height = size[1], channels = spec->channels;
  const std::size_t nbytes = byte_len(height, width, channels, spec->dtype);
  const py::handle color = a.passed(2) ? a[2] : py::handle(Py_None);
  // The lambda lets bytes be initialised directly from a switch whose branches use different
  // sample types. The default branch means float32, the only other type in kNewModes.
  AlignedBytes bytes = [&] {
    switch (spec->dtype) {
      case Dtype::U8: return filled(nbytes, fill_pixel<std::uint8_t>(color, channels, "uint8 (0-255)"));
      case Dtype::U16: return filled(nbytes, fill_pixel<std::uint16_t>(color, channels, "uint16 (0-65535)"));
      default: return filled(nbytes, fill_pixel<float>(color, channels, "float32"));
    }
  }();
  return make_image(PyImageApi(Backing(std::move(bytes)), mode, height, width, channels, nullptr, spec->dtype,
                               default_color_space(channels)));
}

// ---- zeros ------------------------------------------------------------------------

const Signature kZerosSig{"zeros", {"width", "height", "channels", "dtype", "stream"}, 3};

py::object zeros(const Args& a) {
  const auto width = a.get<std::size_t>(0);
  const auto height = a.get<std::size_t>(1);
  const auto channels = a.get<std::size_t>(2);
  const auto dtype_text = a.get_or<std::string>(3, "uint8");
  // The stream is only checked. The pixels are allocated in host memory whether or not one is
  // given.
  if (a.given(4)) require_cuda_stream(a, 4);
  const Dtype dtype = dtype_from_numpy_str(dtype_text);
  const std::size_t nbytes = byte_len(height, width, channels, dtype);
  // The mode follows from dtype and channels together, as this constructor has no mode argument to
  // override it.
  return make_image(PyImageApi(Backing(AlignedBytes::zeroed(nbytes)), mode_for_dtype(dtype, channels), height, width,
                               channels, nullptr, dtype, default_color_space(channels)));
}

// ---- array constructors -----------------------------------------------------------

py::object from_array(const Args& a, bool with_color_space, bool copy) {
  auto mode = a.get_or<std::optional<std::string>>(1, std::nullopt);
  std::optional<mi::ColorSpace> cs;
  // Index 2 exists only in the argument list of from_numpy. The other two callers declare just
  // data and mode, so the flag keeps them from reading past their own arguments.
  if (with_color_space) cs = a.get_or<std::optional<mi::ColorSpace>>(2, std::nullopt);
  // Shares one path for the three array constructors. They differ only in whether a colour space
  // may be named and whether a copy can be forced.
  return make_image(from_numpy_borrow(a[0], std::move(mode), cs, copy));
}

}  // namespace

void image_constructor_members(ImageMembers& m) {
  // The copy flag is read in the lambda at index 3, because only this constructor has one. The two
  // below pass false and so borrow whenever from_numpy_borrow can.
  m.static_method({"from_numpy", {"data", "mode", "color_space", "copy"}, 1},
                  "from_numpy(data, mode=None, color_space=None, copy=False)\n--\n\n"
                  "An Image over a NumPy array (H, W) or (H, W, C), borrowing its memory when it is C-contiguous\n"
                  "and aligned, else (or with copy=True) holding an owned copy.",
                  [](const Args& a) { return from_array(a, true, a.get_or<bool>(3, false)); });
  m.static_method({"frombuffer", {"data", "mode"}, 1},
                  "frombuffer(data, mode=None)\n--\n\nAn Image over a NumPy array, as Image(data, mode).",
                  [](const Args& a) { return from_array(a, false, false); });
  m.static_method({"fromarray", {"data", "mode"}, 1},
                  "fromarray(data, mode=None)\n--\n\nAn Image over a NumPy array, as Image(data, mode).",
                  [](const Args& a) { return from_array(a, false, false); });
  m.static_method(kFromBytesSig,
                  "frombytes(data, width, height, channels=3, mode=None, dtype=None)\n--\n\n"
                  "An Image holding a copy of raw uint8 or uint16 sample bytes.",
                  &frombytes);
  m.static_method(kNewSig,
                  "new(mode, size, color=None)\n--\n\n"
                  "A new image of the given mode and size (width, height), every pixel set to color (0 by default).",
                  &new_image);
  m.static_method(kFromBufferSig,
                  "from_buffer(data, width, height, channels=3, dtype=\"uint8\", mode=None, color_space=None)\n--\n\n"
                  "An Image over the memory of a buffer-protocol object, without copying.",
                  &from_buffer);
  m.static_method({"from_dlpack", {"obj"}, 1},
                  "from_dlpack(obj)\n--\n\n"
                  "An Image sharing the memory of a DLPack producer (an object with __dlpack__).",
                  [](const Args& a) { return from_dlpack(a[0]); });
  m.static_method(kZerosSig,
                  "zeros(width, height, channels, dtype=\"uint8\", stream=None)\n--\n\n"
                  "A new zero-filled host image.",
                  &zeros);
}

}  // namespace zorvane
