#include "cuda/cuda.hpp"

#include "frame/native_class.hpp"
#include "frame/registry.hpp"

namespace zorvane {

void cuda_refusal() { raise(PyExc_RuntimeError, kCudaRefusal); }

namespace {

// A CUDA stream handle; this build creates none.
struct PyStream {};
using StreamClass = NativeClass<PyStream>;

struct StreamArg {};

}  // namespace

template <>
struct From<StreamArg> {
  static StreamArg convert(py::handle obj) {
    StreamClass::cast(obj, "Stream");
    return {};
  }
};

void require_cuda_stream(const Args& a, std::size_t i) { a.get<StreamArg>(i); }

namespace {

py::object stream_class() {
  if (StreamClass::type() != nullptr) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(StreamClass::type()));
  }
  py::object cls = StreamClass::define(
      {"zorvane.cuda.Stream",
       "A CUDA stream handle, usable with the DLPack and `cuda.core` `stream=` protocols.\n\n"
       "Get one from Stream.default(device) or Stream.new(device), or adopt a foreign stream with\n"
       "Stream.from_handle / Stream.from_cuda_stream. This build of mivra has no CUDA support:\n"
       "every factory raises RuntimeError."});
  def_static(cls, {"new", {"device"}, 0},
             "new(device=0)\n--\n\nA fresh non-default stream on `device` (needed for graph capture).",
             [](const Args& a) -> py::object {
               a.get_or<std::int32_t>(0, 0);
               cuda_refusal();
             });
  def_static(cls, {"default", {"device"}, 0},
             "default(device=0)\n--\n\nThe process-wide default stream of `device`.",
             [](const Args& a) -> py::object {
               a.get_or<std::int32_t>(0, 0);
               cuda_refusal();
             });
  def_static(cls, {"from_handle", {"handle"}, 1},
             "from_handle(handle)\n--\n\nAdopt a raw `CUstream` integer without taking ownership.",
             [](const Args& a) -> py::object {
               a.get<std::uint64_t>(0);
               cuda_refusal();
             });
  def_static(cls, {"from_cuda_stream", {"obj"}, 1},
             "from_cuda_stream(obj)\n--\n\n"
             "Adopt any object with `__cuda_stream__()`, an integer `.ptr` or `.handle`, or an integer.",
             [](const Args&) -> py::object { cuda_refusal(); });
  def_method(cls, {"synchronize", {}, 0},
             "synchronize($self)\n--\n\nBlock the host until all work on this stream completes.",
             [](py::handle self, const Args&) -> py::object {
               StreamClass::cast(self, "Stream");
               cuda_refusal();
             });
  def_method(cls, {"__cuda_stream__", {}, 0}, "__cuda_stream__($self)\n--\n\nThe (protocol_version, handle) pair.",
             [](py::handle self, const Args&) -> py::object {
               StreamClass::cast(self, "Stream");
               return py::make_tuple(0, 0);
             });
  def_getter(cls, "cuda_stream_ptr",
             "Raw `CUstream` handle as an integer, for the DLPack / `cuda.core`\n`stream=` protocols.",
             [](py::handle) -> py::object { return py::int_(0); });
  return cls;
}

py::object float_triple(const float (&v)[3]) {
  return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
}

}  // namespace

void register_cuda(Entries& cuda) {
  cuda.def({"is_available", {}, 0},
           "is_available()\n--\n\n"
           "True when a CUDA driver and device 0 are usable. Always\n`False` on a build without the `cuda` feature.",
           [](const Args&) -> py::object { return py::bool_(false); });
  cuda.def({"mem_get_info", {}, 0},
           "mem_get_info()\n--\n\n"
           "Free and total device-0 memory in bytes as `(free, total)`, after synchronising the default stream.",
           [](const Args&) -> py::object { cuda_refusal(); });
  const float mean[3] = {0.485f, 0.456f, 0.406f};
  const float std_dev[3] = {0.229f, 0.224f, 0.225f};
  cuda.add("IMAGENET_MEAN", float_triple(mean));
  cuda.add("IMAGENET_STD", float_triple(std_dev));
  cuda.add("Stream", stream_class());
}

}  // namespace zorvane
