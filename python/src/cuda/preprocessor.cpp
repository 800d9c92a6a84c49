// zorvane.Preprocessor: one raw interleaved camera frame (RGB, BGR, RGBA or
// BGRA bytes, or an Image) resized (letterbox or stretch), normalised and laid
// out as a [1, 3, H, W] float32 or float16 Tensor, on the host. Every device
// request of the device build (streams, batches, out=) is refused.
#include <array>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <new>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cuda/cuda.hpp"
#include "cuda/tensor.hpp"
#include "frame/binding.hpp"
#include "image/image.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/imgproc/preprocess/half.hpp"
#include "mivra/imgproc/preprocess/host.hpp"
#include "mivra/imgproc/preprocess/preprocess.hpp"

namespace zorvane {
namespace {

namespace pp = mivra::imgproc::preprocess;
using mivra::core::FmtArg;
using mivra::core::format;

// An `out=` argument: a Tensor (which this build never writes into).
struct TensorArg {};

struct PyPreprocessor {
  pp::PreprocessConfig config;
  bool f16 = false;
};
using PreprocessorClass = NativeClass<PyPreprocessor>;

FmtArg format_name(pp::SourceFormat f) { return FmtArg::raw(std::string(pp::debug_name(f))); }

// ---- construction ------------------------------------------------------------------

const Signature kCtorSig{
    "Preprocessor", {"mode", "format", "sampling", "f16", "mean", "std", "pad_value", "stream"}, 0};

constexpr const char* kClassDoc =
    "Preprocessor(mode=\"letterbox\", format=\"rgb\", sampling=\"bilinear\", f16=False, mean=None, std=None, "
    "pad_value=114, stream=None)\n--\n\n"
    "Camera frame to network input in one call: resize (letterbox keeps the aspect\n"
    "ratio and pads with `pad_value`, stretch fills the output), scale by 1/255,\n"
    "subtract `mean` and divide by `std` per channel, and lay the result out as a\n"
    "planar [1, 3, H, W] `Tensor`.\n\n"
    "With a `Stream` (device build), every format - rgb, bgr, rgba, bgra, gray, nv12,\n"
    "yuyv - is converted in one kernel launch on the device. With `stream=None` the\n"
    "host path handles the interleaved formats rgb, bgr, rgba and bgra; it computes\n"
    "in float32, and `f16=True` converts the finished result to float16.\n\n"
    "`sampling` is \"bilinear\", \"nearest\" or \"lanczos\". `mean` and `std` are three\n"
    "numbers each on the 0..1 scale; giving one of them normalises with the other's\n"
    "default (mean 0, std 1).";

PyPreprocessor make_preprocessor(const Args& a) {
  const auto mode = a.get_or<std::string>(0, "letterbox");
  const auto format_text = a.get_or<std::string>(1, "rgb");
  const auto sampling_text = a.get_or<std::string>(2, "bilinear");
  const bool f16 = a.get_or<bool>(3, false);
  const auto mean = a.get_or<std::optional<std::array<float, 3>>>(4, std::nullopt);
  const auto std_dev = a.get_or<std::optional<std::array<float, 3>>>(5, std::nullopt);
  const auto pad_value = a.get_or<std::uint8_t>(6, 114);
  if (a.given(7)) require_cuda_stream(a, 7);

  const auto source_format = pp::from_name(format_text);
  if (!source_format) value_err(format("unknown source format '{}'", format_text));
  std::string lower = mode;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  pp::FitMode fit;
  if (lower == "letterbox") {
    fit = pp::FitMode::Letterbox;
  } else if (lower == "stretch") {
    fit = pp::FitMode::Stretch;
  } else {
    value_err(format("unknown mode '{}'", lower));
  }
  const auto sampling = parse_interpolation(sampling_text);
  pp::PreprocessorBuilder builder;
  if (mean || std_dev) {
    builder.normalize = pp::NormalizeSettings{mean.value_or(std::array<float, 3>{0, 0, 0}),
                                              std_dev.value_or(std::array<float, 3>{1, 1, 1})};
  }
  if (a.given(7)) {
    value_err(
        "Preprocessor(stream=<Stream>): CUDA support is not compiled in (build zorvane with the 'cuda' feature); "
        "pass stream=None for CPU");
  }
  builder.fit = fit;
  builder.sampling = sampling;
  builder.format = *source_format;
  builder.pad_value = pad_value;
  auto config = builder.build();
  if (!config) runtime_err(config.error().message());
  return PyPreprocessor{*config, f16};
}

// ---- the host path -------------------------------------------------------------------

// A tensor over a new uninitialised host block, for outputs that the host
// path overwrites completely (a zero fill would be a wasted pass over them).
// The byte count was checked by the caller.
template <typename T>
mivra::tensor::Tensor<T, 4> uninitialised(const std::array<std::size_t, 4>& shape) {
  const std::size_t bytes = shape[0] * shape[1] * shape[2] * shape[3] * sizeof(T);
  void* block = reinterpret_cast<void*>(alignof(T));  // never read or freed when empty
  if (bytes != 0) {
    block = std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
  }
  auto resource = std::make_unique<mivra::tensor::HostResource>(alignof(T), bytes, block);
  auto tensor = mivra::tensor::Tensor<T, 4>::from_resource(shape, std::move(resource), mivra::tensor::host_alloc());
  if (!tensor) internal_failure(tensor.error().message());
  return std::move(*tensor);
}

constexpr const char* kZeroExtent = "source/destination shape has zero extent";

struct RunSize {
  std::size_t width, height, out_height, out_width;
};

// Checks the frame and the output with the interpreter lock held, then
// resizes, normalises and (with f16) converts without it. A frame array
// `source` stays borrowed read-only meanwhile.
py::object run_cpu(const PyPreprocessor& p, const std::uint8_t* bytes, std::size_t length, const RunSize& size,
                   py::handle source = {}) {
  const std::size_t channels = pp::host_channels(p.config.format);
  if (channels == 0) {
    value_err(format("run: CPU Preprocessor (stream=None) has no kernel for format {:?}; construct with "
                     "stream=<Stream> for GPU, or an rgb/bgr/rgba/bgra format",
                     format_name(p.config.format)));
  }
  const auto product = mivra::core::checked_product({size.height, size.width, channels});
  if (!product || *product > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
    dims_too_large({size.height, size.width, channels});
  }
  const std::size_t needed = *product;
  if (length < needed) {
    value_err(format("run: frame too small: got {} bytes, need >= {} ({}x{}x{})", length, needed, size.height,
                     size.width, channels));
  }
  // The placement needs one output row and column, and the fused kernels a
  // frame of at least one pixel.
  if (p.config.fit == pp::FitMode::Letterbox && (size.out_height == 0 || size.out_width == 0)) value_err(kZeroExtent);
  if (channels == 3 && (size.width == 0 || size.height == 0)) value_err(kZeroExtent);
  // Output (and so every scratch buffer, which is no larger) addressable in
  // signed 64-bit byte counts.
  checked_numel({1, 3, size.out_height, size.out_width}, sizeof(float));

  const std::array<std::size_t, 4> shape{1, 3, size.out_height, size.out_width};
  const std::span<const std::uint8_t> frame(needed == 0 ? nullptr : bytes, needed);
  std::shared_ptr<TensorInner> result;
  std::optional<pp::PreprocessError> error;
  const ArrayBorrow read = source ? ArrayBorrow::shared(source) : ArrayBorrow();
  {
    ReleaseGil nogil;
    auto out = uninitialised<float>(shape);
    auto r = pp::run_host(p.config, frame, size.width, size.height, out.storage().as_mut_slice(), size.out_width,
                          size.out_height);
    if (!r) {
      error = std::move(r.error());
    } else if (p.f16) {
      auto half = uninitialised<std::uint16_t>(shape);
      if (out.numel() != 0) {
        pp::half_from_float_parallel(out.storage().as_ptr(), half.storage().as_mut_ptr(), out.numel());
      }
      result = std::make_shared<TensorInner>(std::move(half));
    } else {
      result = std::make_shared<TensorInner>(std::move(out));
    }
  }
  if (error) runtime_err(error->message());
  return wrap_tensor(std::move(result));
}

py::object run_image(const PyPreprocessor& p, py::handle frame, const RunSize& size) {
  const PyImageApi& img = image_state(frame);
  SharedBorrow borrow(img);
  const pp::SourceFormat f = p.config.format;
  const std::size_t channels = pp::host_channels(f);
  if (channels == 0) {
    value_err(format("run: an Image input is only supported for rgb/bgr/rgba/bgra formats, not {:?}; pass raw "
                     "bytes for gray/nv12/yuyv",
                     format_name(f)));
  }
  if (img.dtype != Dtype::U8) value_err("run: host Image must be uint8 for the fused preprocessor input");
  if (img.height != size.height || img.width != size.width || img.channels != channels) {
    value_err(format("run: Image is {}x{}x{} but run(width={}, height={}) with format {:?} expects {}x{}x{}",
                     img.height, img.width, img.channels, size.width, size.height, format_name(f), size.height,
                     size.width, channels));
  }
  ensure_host(img);
  const ArrayBorrow pixels = borrow_pixels(img);  // read with the lock released
  return run_cpu(p, static_cast<const std::uint8_t*>(img.backing.data()), img.nbytes(), size);
}

constexpr const char* kFrameText =
    "run: frame must be a 1-D uint8 numpy array (single frame), a list of them (batch), or an interleaved Image";

// A batch: a sequence (not a text) whose items are all 1-D uint8 arrays. The
// items are looked at as they are iterated: the first one that is not such
// an array ends the check, so a sequence that never runs out of items is not
// read (and stored) without end.
bool is_batch(py::handle frame) {
  if (PyUnicode_Check(frame.ptr()) || !PySequence_Check(frame.ptr())) return false;
  PyObject* iter = PyObject_GetIter(frame.ptr());
  if (iter == nullptr) {
    clear_expected({PyExc_Exception});  // not iterable: not a batch
    return false;
  }
  const py::object owned_iter = py::reinterpret_steal<py::object>(iter);
  while (PyObject* next = PyIter_Next(iter)) {
    const py::object item = py::reinterpret_steal<py::object>(next);
    if (!is_typed_array(item, NPY_UBYTE, 1)) return false;
  }
  if (PyErr_Occurred() != nullptr) {
    clear_expected({PyExc_Exception});  // the iteration failed: not a batch
    return false;
  }
  return true;
}

const Signature kRunSig{
    "run", {"frame", "width", "height", "out_height", "out_width", "out", "consumer_stream"}, 5};

constexpr const char* kRunDoc =
    "run($self, frame, width, height, out_height, out_width, out=None, consumer_stream=None)\n--\n\n"
    "Preprocess one frame into a new [1, 3, out_height, out_width] `Tensor`.\n\n"
    "`frame` is a 1-D uint8 array of height * width * channels bytes in the\n"
    "constructor's format (a longer buffer is fine: only its head is read), an\n"
    "interleaved uint8 `Image` of that size, or, on a device build, a list of such\n"
    "arrays (a batch, one launch). A device build also writes into `out` (a device\n"
    "`Tensor` of the right shape) instead of allocating, and orders the work before\n"
    "`consumer_stream`.\n\n"
    "Host restrictions (stream=None): a single frame, no `out`, computation in\n"
    "float32, and the interleaved formats rgb, bgr, rgba and bgra only.";

}  // namespace

template <>
struct From<TensorArg> {
  static TensorArg convert(py::handle obj) {
    if (!is_tensor(obj)) type_err(cast_text(obj, "Tensor"));
    return {};
  }
};

namespace {

py::object run(py::handle self, const Args& a) {
  const PyPreprocessor& p = PreprocessorClass::get(self);
  const RunSize size{a.get<std::size_t>(1), a.get<std::size_t>(2), a.get<std::size_t>(3), a.get<std::size_t>(4)};
  const bool has_out = a.get_or<std::optional<TensorArg>>(5, std::nullopt).has_value();
  if (a.given(6)) require_cuda_stream(a, 6);
  py::handle frame = a[0];
  if (is_image(frame) && !image_state(frame).borrow.held_exclusively()) return run_image(p, frame, size);
  if (is_typed_array(frame, NPY_UBYTE, 1)) {
    if (has_out) cuda_refusal();
    PyArrayObject* arr = as_pyarray(frame.ptr());
    const auto count = static_cast<std::size_t>(PyArray_SIZE(arr));
    if (count != 0 && (!PyArray_ISCARRAY_RO(arr) || PyArray_DATA(arr) == nullptr)) {
      type_err("The given array is not contiguous or is misaligned.");
    }
    return run_cpu(p, static_cast<const std::uint8_t*>(PyArray_DATA(arr)), count, size, frame);
  }
  if (has_out) value_err("run: out= only supports a single-frame frame argument, not a batch list");
  if (!is_batch(frame)) value_err(kFrameText);
  cuda_refusal();
}


py::object define_preprocessor() {
  py::object cls = PreprocessorClass::define({"zorvane.Preprocessor", kClassDoc}, &kCtorSig, &make_preprocessor);
  def_method(cls, kRunSig, kRunDoc, &run);
  def_method(cls, {"alloc_output", {"out_height", "out_width", "batch"}, 2},
             "alloc_output($self, out_height, out_width, batch=1)\n--\n\n"
             "A zero-filled [batch, 3, out_height, out_width] device `Tensor` of this\n"
             "preprocessor's dtype, to pass as `out=` to `run`. Device build only.",
             [](py::handle, const Args& a) -> py::object {
               a.get<std::size_t>(0);
               a.get<std::size_t>(1);
               a.get_or<std::size_t>(2, 1);
               cuda_refusal();
             });
  return cls;
}

}  // namespace

void register_preprocessor(Entries& root) {
  root.add("Tensor", tensor_class());
  root.add("Preprocessor", define_preprocessor());
}

}  // namespace zorvane
