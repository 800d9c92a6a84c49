// zorvane.pipeline: uint8 (H, W, 3) frames resized and normalised into planar
// (3, h, w) float32 tensors in one pass of the fused bilinear kernel: one
// frame, a list of frames, and the buffer-reusing Preprocessor.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "frame/binding.hpp"
#include "mivra/imgproc/resize/fused.hpp"

namespace zorvane {
namespace {

using mivra::core::format;
using mivra::imgproc::resize::NormalizeParams;
using mivra::imgproc::resize::resize_normalize_to_tensor_u8_to_f32_bilinear;

// Turns uint8 RGB frames into normalised planar float tensors for Python, singly, as a list, or
// through an object that reuses its output. The three routes share the same steps: convert and
// check the source, check sizes for overflow, obtain an output array, then run the fused kernel
// with the interpreter lock released and raise its error once the lock is held again. While the
// lock is released the kernel works on plain spans, so the arrays behind them must be kept alive
// and borrowed by the caller. The reusable object adds a borrow flag, because threads can share
// its state and buffer.
constexpr const char* kContigName = "input numpy array";
constexpr const char* kZeroExtent = "source/destination shape has zero extent";

// scale = 1 / (std * 255), bias = -mean / std, each step rounded to f32.
NormalizeParams params_of(const std::array<float, 3>& mean, const std::array<float, 3>& std_dev) {
  NormalizeParams p{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Folds the division by 255 into the scale, so the kernel needs one multiply and one add per
    // sample. With mean 0.5 and std 0.25 denom is 63.75 and the bias is -2, so a byte of 255 gives
    // 4 - 2 = 2, the same as (1 - 0.5) / 0.25.
    const float denom = std_dev[c] * 255.0f;
    p.scale[c] = 1.0f / denom;
    p.bias[c] = -mean[c] / std_dev[c];
  }
  return p;
}

// A source frame: its size and its H * W * 3 bytes, borrowed shared for the
// call.
struct Source {
  std::size_t height = 0;
  std::size_t width = 0;
  // Stays empty when an extent is zero. It points at the array's data, so moving the struct does
  // not invalidate it.
  std::span<const std::uint8_t> bytes;
  // Keeps the array and its borrow for as long as bytes is in use; dropping it early would leave
  // the span without an owner.
  ImageArg image;
};

// The shared source check, on a uint8 3-D array: 3 channels, then
// C-contiguity.
Source frame_source(ImageArg image) {
  image.require_channels(3);
  const auto view = image.view<std::uint8_t, 3>(kContigName);
  // The size is read before the image is moved in, as braced initialisers are evaluated from left
  // to right.
  Source s{view.height(), view.width(), {}, std::move(image)};
  // The element count is computed with an overflow check before it becomes a span length: 480 x
  // 640 gives 921600 bytes.
  const std::size_t n = checked_numel({s.height, s.width, 3}, 1);
  if (n != 0) s.bytes = {view.as_ptr(), n};
  return s;
}

// OverflowError "array dimensions [...] are too large" when the source or the
// output cannot be addressed with signed 64-bit byte counts.
void check_sizes(const Source& src, std::size_t dst_h, std::size_t dst_w) {
  checked_numel({src.height, src.width, 3}, 1);
  // Counted in bytes and not in elements: an output of (3, 224, 224) has 150528 floats and needs
  // 602112 bytes.
  checked_numel({3, dst_h, dst_w}, sizeof(float));
}

// zeroed is false where a new array is returned only after the kernel has succeeded, and true for
// the buffer a Preprocessor keeps.
py::object new_output(std::size_t dst_h, std::size_t dst_w, bool zeroed) {
  const std::size_t shape[3] = {3, dst_h, dst_w};
  return detail::new_array(NPY_FLOAT, shape, zeroed);
}

// Views the whole tensor as one run of floats, with the three channel planes one after another.
// The array must be contiguous float32 and must outlive the span.
std::span<float> planes_of(py::handle out) {
  return {static_cast<float*>(array_data(out)), array_nbytes(out) / sizeof(float)};
}

// One uint8 (H, W, 3) array, converted like a typed array parameter.
struct U8Frame {
  py::object array;
};

}  // namespace

// A type of its own gives the elements of a Python list this conversion when a vector of them is
// requested. The specialisation has to sit in the enclosing namespace, which is why the unnamed
// one is closed and reopened around it.
template <>
struct From<U8Frame> {
  static U8Frame convert(py::handle obj) { return {typed_array(obj, NPY_UBYTE, 3)}; }
};

namespace {

// ---- single frame and batch --------------------------------------------------

const Signature kSingleSig{"resize_normalize_to_tensor", {"image", "new_size", "mean", "std"}, 4};
constexpr const char* kSingleDoc =
    "resize_normalize_to_tensor(image, new_size, mean, std)\n--\n\n"
    "Resize a uint8 (H, W, 3) frame bilinearly to `new_size` = (height, width),\n"
    "normalise each channel and change the layout from HWC to CHW, all in one\n"
    "fused pass: the result is a new (3, height, width) float32 array holding\n"
    "(x / 255 - mean[c]) / std[c]. An exact 2x reduction takes a 2x2 box path.\n\n"
    "`mean` and `std` are three numbers each on the 0..1 scale. A fresh array is\n"
    "allocated on every call; see `Preprocessor` for a reused output buffer.";

py::object single(const Args& a) {
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const auto size = a.get<TupleOf<std::size_t, 2>>(1);
  const auto mean = a.get<std::array<float, 3>>(2);
  const auto std_dev = a.get<std::array<float, 3>>(3);
  // Channels and contiguity are checked before the extents, so a frame with a wrong channel count
  // and a zero size reports the channels.
  const Source src = frame_source(std::move(image));
  const std::size_t dst_h = size[0], dst_w = size[1];
  if (dst_h == 0 || dst_w == 0 || src.height == 0 || src.width == 0) value_err(kZeroExtent);
  check_sizes(src, dst_h, dst_w);
  const NormalizeParams params = params_of(mean, std_dev);
  // Left uninitialised because the kernel is to fill it; if the kernel fails, the array is dropped
  // without reaching the caller.
  py::object out = new_output(dst_h, dst_w, false);
  const std::span<float> planes = planes_of(out);
  // A default-constructed expected holds success. It is declared outside the block so that it can
  // be examined after the lock is back.
  std::expected<void, mivra::image::ImageError> result;
  {
    // The inner scope ends the release before to_pyerr runs, since raising a Python exception
    // requires the lock.
    ReleaseGil nogil;
    result = resize_normalize_to_tensor_u8_to_f32_bilinear(src.bytes, src.width, src.height, planes, dst_w, dst_h,
                                                           params);
  }
  if (!result) to_pyerr(result.error());
  return out;
}

const Signature kBatchSig{"resize_normalize_to_tensor_batch", {"images", "new_size", "mean", "std"}, 4};
constexpr const char* kBatchDoc =
    "resize_normalize_to_tensor_batch(images, new_size, mean, std)\n--\n\n"
    "`resize_normalize_to_tensor` over a list of uint8 (H, W, 3) frames: returns a\n"
    "new list with one new (3, height, width) float32 array per frame, in input\n"
    "order, each holding (x / 255 - mean[c]) / std[c]. Every frame is checked\n"
    "before any work; the frames are then processed one after another in a\n"
    "single release of the interpreter lock, each spread over the thread pool.";

py::object batch(const Args& a) {
  const auto images = a.get<std::vector<U8Frame>>(0);
  const auto size = a.get<TupleOf<std::size_t, 2>>(1);
  const auto mean = a.get<std::array<float, 3>>(2);
  const auto std_dev = a.get<std::array<float, 3>>(3);
  const NormalizeParams params = params_of(mean, std_dev);
  // An empty list returns before the size is looked at, so even a zero new_size is accepted here.
  if (images.empty()) return py::list();
  const std::size_t dst_h = size[0], dst_w = size[1];
  if (dst_h == 0 || dst_w == 0) {
    // Checks the first frame before the zero size is reported, so the errors come in the same
    // order as for a single frame.
    frame_source(ImageArg::of_array(images.front().array));
    value_err(kZeroExtent);
  }
  // Collects all frames with their borrows before an output is allocated, so a bad last frame
  // raises before any work has been done.
  std::vector<Source> sources;
  sources.reserve(images.size());
  for (const U8Frame& frame : images) {
    Source src = frame_source(ImageArg::of_array(frame.array));
    if (src.height == 0 || src.width == 0) value_err(kZeroExtent);
    check_sizes(src, dst_h, dst_w);
    sources.push_back(std::move(src));
  }
  std::vector<py::object> outs;
  std::vector<std::span<float>> planes;
  outs.reserve(images.size());
  planes.reserve(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    outs.push_back(new_output(dst_h, dst_w, false));
    // The span points at the array's data and not at the vector element, so it stays valid when
    // the handle is later moved into the list.
    planes.push_back(planes_of(outs.back()));
  }
  std::expected<void, mivra::image::ImageError> result;
  {
    ReleaseGil nogil;
    // Stops at the first failure. The error is raised after the loop and the outputs already
    // finished are discarded, so the caller gets a full list or an exception.
    for (std::size_t i = 0; i < sources.size() && result; ++i) {
      const Source& s = sources[i];
      result = resize_normalize_to_tensor_u8_to_f32_bilinear(s.bytes, s.width, s.height, planes[i], dst_w, dst_h,
                                                             params);
    }
  }
  if (!result) to_pyerr(result.error());
  py::list list(outs.size());
  // Moves the references into the preallocated list slots in input order.
  for (std::size_t i = 0; i < outs.size(); ++i) list[i] = std::move(outs[i]);
  return list;
}

// ---- Preprocessor --------------------------------------------------------------

struct PipelineState {
  py::object out;  // (3, dst_h, dst_w) float32, reused by every call
  // Set once by make_preprocessor and not changed afterwards; the calls compare frames with the
  // source size and rebuild the buffer from the output size.
  std::size_t src_h, src_w, dst_h, dst_w;
  NormalizeParams params;
  // Calls take it exclusively and the shape getters take it shared. It is needed because a call
  // releases the interpreter lock while it uses this state.
  BorrowFlag borrow;
};

// The state lives on the heap, so its address stays the same when this wrapper is moved into the
// Python object.
struct PyPipelinePreprocessor {
  std::unique_ptr<PipelineState> state;
};
using PreprocessorClass = NativeClass<PyPipelinePreprocessor>;

// Requires a constructed object: the pointer is dereferenced without a check, and
// make_preprocessor is what fills it.
PipelineState& state_of(py::handle self) { return *PreprocessorClass::cast(self, "Preprocessor").state; }

const Signature kCtorSig{"Preprocessor", {"src_size", "dst_size", "mean", "std"}, 4};
constexpr const char* kClassDoc =
    "Preprocessor(src_size, dst_size, mean, std)\n--\n\n"
    "Resize-normalise frames of one fixed size into one reused output buffer.\n\n"
    "`src_size` and `dst_size` are (height, width). Calling the object with a uint8\n"
    "(src_h, src_w, 3) frame runs the same fused pass as\n"
    "`resize_normalize_to_tensor` ((x / 255 - mean[c]) / std[c], HWC to CHW) into a\n"
    "(3, dst_h, dst_w) float32 array built once at construction, and returns that\n"
    "same array on every call, overwritten in place: copy a result with `.copy()`\n"
    "to keep it past the next call.\n\n"
    "Example::\n\n"
    "    pre = zorvane.pipeline.Preprocessor((1080, 1920), (540, 960),\n"
    "                                        zorvane.IMAGENET_MEAN, zorvane.IMAGENET_STD)\n"
    "    tensor = pre(frame)   # (3, 540, 960) float32, the same buffer each call";

PyPipelinePreprocessor make_preprocessor(const Args& a) {
  const auto src = a.get<TupleOf<std::size_t, 2>>(0);
  const auto dst = a.get<TupleOf<std::size_t, 2>>(1);
  const auto mean = a.get<std::array<float, 3>>(2);
  const auto std_dev = a.get<std::array<float, 3>>(3);
  // Zero extents are refused here once, so a call need not test for them: a frame that matches
  // src_size cannot be empty.
  if (src[0] == 0 || src[1] == 0 || dst[0] == 0 || dst[1] == 0) value_err(kZeroExtent);
  // Both sizes are checked for overflow before the buffer is allocated.
  checked_numel({src[0], src[1], 3}, 1);
  checked_numel({3, dst[0], dst[1]}, sizeof(float));
  auto state = std::make_unique<PipelineState>();
  state->out = new_output(dst[0], dst[1], true);
  state->src_h = src[0];
  state->src_w = src[1];
  state->dst_h = dst[0];
  state->dst_w = dst[1];
  state->params = params_of(mean, std_dev);
  return {std::move(state)};
}

// Whether the stored output can take this call's result: (3, dst_h, dst_w)
// float32, writeable, C-contiguous, 4-byte aligned, not overlapping the frame.
bool output_usable(const PipelineState& s, const Source& src) {
  py::handle out = s.out;
  if (!is_typed_array(out, NPY_FLOAT, 3)) return false;
  // The caller can assign a new shape to the returned array, so the stored array's shape is
  // compared again on each call.
  if (array_shape(out) != std::vector<std::size_t>{3, s.dst_h, s.dst_w}) return false;
  if (!is_writeable(out) || !is_c_contiguous(out)) return false;
  const auto o0 = reinterpret_cast<std::uintptr_t>(array_data(out));
  if (o0 % alignof(float) != 0) return false;
  const std::size_t on = array_nbytes(out), in = src.bytes.size();
  // An empty range cannot overlap, so the address test is skipped for it.
  if (on != 0 && in != 0) {
    const auto i0 = reinterpret_cast<std::uintptr_t>(src.bytes.data());
    // Two half-open ranges overlap when each starts before the other ends. Output [1000, 1096) and
    // frame [1090, 1186) overlap, as 1000 < 1186 and 1090 < 1096; a frame starting at 1096 does
    // not. Without this test, passing a view of the output as the frame would overwrite input
    // still to be read.
    if (o0 < i0 + in && i0 < o0 + on) return false;
  }
  return true;
}

py::object call_preprocessor(py::handle self, const Args& a) {
  PipelineState& s = state_of(self);
  // Taken before the state is used and held until the return, so it also covers the time when the
  // lock is released.
  ExclusiveBorrow hold(s.borrow);
  ImageArg image = ImageArg::array(a, 0, NPY_UBYTE);
  const auto shape = array_shape(image.array());
  // The frame must match the constructor's src_size exactly; the three indexes are valid because
  // the image was requested as a three-dimensional array.
  if (shape[0] != s.src_h || shape[1] != s.src_w || shape[2] != 3) {
    value_err(format("expected image shape ({}, {}, 3), got ({}, {}, {})", s.src_h, s.src_w, shape[0], shape[1],
                     shape[2]));
  }
  const Source src = frame_source(std::move(image));
  // The caller holds the returned array and may have made it unusable
  // (read-only, reshaped, ...): it then keeps its data and a new buffer
  // takes its place.
  if (!output_usable(s, src)) s.out = new_output(s.dst_h, s.dst_w, true);
  // The caller holds the output too: no other call may read or write it
  // while it is written with the lock released.
  const ArrayBorrow write = ArrayBorrow::exclusive(s.out);
  // Taken after the buffer may have been replaced, since a span of the old array would send the
  // result to the wrong one.
  const std::span<float> planes = planes_of(s.out);
  std::expected<void, mivra::image::ImageError> result;
  {
    ReleaseGil nogil;
    result = resize_normalize_to_tensor_u8_to_f32_bilinear(src.bytes, src.width, src.height, planes, s.dst_w,
                                                           s.dst_h, s.params);
  }
  if (!result) to_pyerr(result.error());
  // Returns a further reference to the stored array and not a copy, so the next call overwrites
  // what the caller holds unless the buffer had to be replaced.
  return s.out;
}

// Entry point for calling the object from Python. The body runs inside call_guarded because a C++
// exception must not unwind through the interpreter's C frames.
PyObject* preprocessor_call_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Signature kCallSig{"__call__", {"image"}, 1};
  return call_guarded([&]() -> py::object {
    const Args a(kCallSig, py::reinterpret_borrow<py::args>(args),
                 kwargs != nullptr ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs());
    return call_preprocessor(self, a);
  });
}

// Builds the Python type, with the call slot given by hand and construction routed through
// make_preprocessor.
py::object preprocessor_class() {
  py::object cls = PreprocessorClass::define(
      {"zorvane.pipeline.Preprocessor", kClassDoc, false,
       {{Py_tp_call, reinterpret_cast<void*>(&preprocessor_call_slot)}}},
      &kCtorSig, &make_preprocessor);
  def_getter(cls, "input_shape", "The frame shape a call expects: (src_h, src_w, 3).",
             [](py::handle self) -> py::object {
               PipelineState& s = state_of(self);
               // The shared borrow keeps a getter from reading the state while a call holds it
               // exclusively.
               SharedBorrow read(s.borrow);
               return py::make_tuple(s.src_h, s.src_w, 3);
             });
  def_getter(cls, "output_shape", "The shape of the output array: (3, dst_h, dst_w).",
             [](py::handle self) -> py::object {
               PipelineState& s = state_of(self);
               SharedBorrow read(s.borrow);
               return py::make_tuple(3, s.dst_h, s.dst_w);
             });
  return cls;
}

}  // namespace

void register_pipeline(Entries& pipeline) {
  pipeline.def(kSingleSig, kSingleDoc, &single);
  pipeline.def(kBatchSig, kBatchDoc, &batch);
  // The class is added as a ready object, so its type is built at registration and not on first
  // use.
  pipeline.add("Preprocessor", preprocessor_class());
}

}  // namespace zorvane
