#include "image/image.hpp"

#include "frame/numpy_api.hpp"
#include "frame/numpy_view.hpp"

namespace zorvane {

namespace mi = mivra::image;
using mivra::core::format;

SharedBorrow::SharedBorrow(const PyImageApi& img) : img_(const_cast<PyImageApi*>(&img)) {
  if (img_->borrow < 0) runtime_err("Already mutably borrowed");
  ++img_->borrow;
}

ExclusiveBorrow::ExclusiveBorrow(PyImageApi& img) : img_(&img) {
  if (img_->borrow != 0) runtime_err("Already borrowed");
  img_->borrow = -1;
}

std::string mode_from_channels(std::size_t channels, bool sixteen_bit) {
  const char* suffix = sixteen_bit ? ";16" : "";
  switch (channels) {
    case 1: return sixteen_bit ? "I;16" : "L";
    case 3: return std::string("RGB") + suffix;
    case 4: return std::string("RGBA") + suffix;
    default: return format("{}ch{}", channels, suffix);
  }
}

std::string mode_from_channels_f32(std::size_t channels) {
  switch (channels) {
    case 1: return "F";
    case 3: return "RGBf";
    case 4: return "RGBAf";
    default: return format("{}chf", channels);
  }
}

std::string mode_for_dtype(Dtype dtype, std::size_t channels) {
  switch (dtype) {
    case Dtype::U8: return mode_from_channels(channels, false);
    case Dtype::U16: return mode_from_channels(channels, true);
    case Dtype::F32:
    case Dtype::I32: return mode_from_channels_f32(channels);
  }
  return mode_from_channels(channels, false);
}

mi::ColorSpace default_color_space(std::size_t channels) {
  if (channels == 1) return mi::ColorSpace::Gray;
  if (channels == 4) return mi::ColorSpace::Rgba;
  return mi::ColorSpace::Rgb;
}

namespace {

// Attribute lookup that reports failure instead of raising.
py::object try_getattr(py::handle obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v == nullptr) PyErr_Clear();
  return py::reinterpret_steal<py::object>(v);
}

std::optional<std::vector<std::size_t>> read_shape(py::handle obj) {
  py::object shape = try_getattr(obj, "shape");
  if (!shape) return std::nullopt;
  try {
    return from_py<std::vector<std::size_t>>(shape);
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
}

bool read_readonly(py::handle arr) {
  py::object flags = try_getattr(arr, "flags");
  if (!flags) return false;
  py::object writeable = try_getattr(flags, "writeable");
  return writeable && writeable.ptr() == Py_False;
}

}  // namespace

AlignedBytes copy_into_aligned(py::handle arr, std::size_t height, std::size_t width, std::size_t channels,
                               Dtype dtype) {
  const std::size_t n = byte_len(height, width, channels, dtype);
  if (is_c_contiguous(arr)) return AlignedBytes::from_slice(array_data(arr), n);
  // Any strides (negative, misaligned) in one pass: NumPy's strided copy
  // into an array over the new buffer, which owns nothing and goes at once.
  AlignedBytes bytes = AlignedBytes::uninitialized(n);
  const std::size_t shape[3] = {height, width, channels};
  py::object dst = view_typed(numpy_typenum(dtype), bytes.data(), shape, nullptr, false);
  if (PyArray_CopyInto(as_pyarray(dst.ptr()), as_pyarray(arr.ptr())) != 0) throw py::error_already_set();
  return bytes;
}

PyImageApi from_numpy_borrow(py::handle obj, std::optional<std::string> mode, std::optional<mi::ColorSpace> color_space,
                             bool copy) {
  ensure_numpy();
  const auto shape = read_shape(obj);
  if (!shape) type_err("Image requires a numpy array or array-like object with .shape");
  py::object arr;
  if (shape->size() == 2) {
    arr = obj.attr("reshape")(py::make_tuple((*shape)[0], (*shape)[1], 1));
  } else if (shape->size() == 3) {
    arr = py::reinterpret_borrow<py::object>(obj);
  } else {
    value_err(format("Expected 2D or 3D array, got {}D", shape->size()));
  }

  std::string dtype_name;
  {
    py::object dt = try_getattr(arr, "dtype");
    py::object name = dt ? try_getattr(dt, "name") : py::object();
    if (!name || !PyUnicode_Check(name.ptr())) value_err("could not read numpy array dtype");
    dtype_name = name.cast<std::string>();
  }
  const Dtype dtype = dtype_from_numpy_str(dtype_name);
  const bool readonly = read_readonly(arr);
  const int typenum = numpy_typenum(dtype);
  py::array typed = typed_array(arr, typenum, 3);

  const auto dims = array_shape(typed);
  const std::size_t h = dims[0], w = dims[1], c = dims[2];
  std::string mode_text = mode ? std::move(*mode) : mode_for_dtype(dtype, c);
  const mi::ColorSpace cs = color_space ? *color_space : default_color_space(c);
  void* data = array_data(typed);
  const bool aligned = reinterpret_cast<std::uintptr_t>(data) % item_size(dtype) == 0;
  const bool contiguous = is_c_contiguous(typed);

  if (copy || !aligned || !contiguous) {
    return PyImageApi(Backing(copy_into_aligned(typed, h, w, c, dtype)), std::move(mode_text), h, w, c, nullptr, dtype,
                      cs);
  }
  if (data == nullptr) value_err("numpy array has null data pointer");
  ForeignPixels foreign;
  foreign.owner = typed.inc_ref().ptr();
  foreign.data = data;
  foreign.readonly = readonly;
  return PyImageApi(Backing(std::move(foreign)), std::move(mode_text), h, w, c, nullptr, dtype, cs);
}

py::object numpy_view_of(py::handle image_obj) {
  const PyImageApi& img = image_state(image_obj);
  SharedBorrow borrow(img);
  img.backing.ensure_host();
  if (const ForeignPixels* f = img.backing.foreign(); f != nullptr && f->buffer == nullptr && f->owner != nullptr) {
    ensure_numpy();
    if (PyArray_Check(f->owner)) return py::reinterpret_borrow<py::object>(f->owner);
  }
  const std::size_t shape[3] = {img.height, img.width, img.channels};
  return view_typed(numpy_typenum(img.dtype), img.backing.data(), shape, image_obj.inc_ref().ptr(), img.readonly());
}

py::object host_view(py::handle obj, const char* param) {
  if (!is_image(obj)) {
    ensure_numpy();
    if (!PyArray_Check(obj.ptr())) type_err(format("argument '{}': {}", param, cast_text(obj, "ndarray")));
    return py::reinterpret_borrow<py::object>(obj);
  }
  py::object view = obj.attr("numpy")();
  // An image imported from a 2-D producer array hands that array back from
  // numpy(); the kernels take (H, W, C), so view it with its channel axis.
  if (py::isinstance<py::array>(view) && py::reinterpret_borrow<py::array>(view).ndim() == 2) {
    const py::array arr = py::reinterpret_borrow<py::array>(view);
    return view.attr("reshape")(arr.shape(0), arr.shape(1), 1);
  }
  return view;
}

std::pair<py::object, std::string> host_view_and_dtype(py::handle obj, const char* param) {
  py::object view = host_view(obj, param);
  py::object name = view.attr("dtype").attr("name");
  return {view, from_py<std::string>(name)};
}

void require_f32_host(py::handle obj, std::string_view name, const char* param) {
  const std::string dtype = host_view_and_dtype(obj, param).second;
  if (dtype != "float32") {
    value_err(format("{}: host path supports float32 only (got dtype={}); there is currently no uint8 kernel for this "
                     "conversion in mivra-imgproc",
                     name, dtype));
  }
}

py::object wrap_result_like(py::handle input, py::object result) {
  if (!is_image(input)) return result;
  return make_image(from_numpy_borrow(result, std::nullopt, std::nullopt, false));
}

mi::InterpolationMode parse_interpolation(const std::string& text) {
  const std::string lower = py::str(text).attr("lower")().cast<std::string>();
  if (lower == "bilinear") return mi::InterpolationMode::Bilinear;
  if (lower == "nearest") return mi::InterpolationMode::Nearest;
  if (lower == "bicubic") return mi::InterpolationMode::Bicubic;
  if (lower == "lanczos") return mi::InterpolationMode::Lanczos;
  value_err("Invalid interpolation mode");
}

mi::InterpolationMode parse_interpolation(py::handle text) { return parse_interpolation(from_py<std::string>(text)); }

}  // namespace zorvane
