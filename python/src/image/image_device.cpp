// DLPack export of Image (__dlpack__, __dlpack_device__) and the device
// queries and placement methods of a build without device support.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "cuda/cuda.hpp"
#include "frame/binding.hpp"
#include "frame/dlpack.hpp"
#include "image/image.hpp"
#include "image/image_members.hpp"

namespace zorvane {

namespace dl = dlpack;
using mivra::core::format;

namespace {

constexpr const char* kLegacyName = "dltensor";
constexpr const char* kVersionedName = "dltensor_versioned";

dl::DLDataType dl_dtype(Dtype d) {
  switch (d) {
    case Dtype::U8: return {1, 8, 1};
    case Dtype::U16: return {1, 16, 1};
    case Dtype::F32: return {2, 32, 1};
    case Dtype::I32: return {0, 32, 1};
  }
  return {1, 8, 1};
}

// The keep-alive context of one export: the shape the tensor points at, a
// strong reference to the exporting image, and the managed tensor itself.
struct ImageExport {
  std::int64_t shape[3];
  PyObject* owner;
  dl::DLManagedTensor legacy{};
  dl::DLManagedTensorVersioned versioned{};

  ~ImageExport() {
    // The deleter may run on any thread; once the interpreter is going away
    // the reference is left to it.
    GilFromAnyThread gil;
    if (gil.held()) Py_XDECREF(owner);
  }
};

void delete_legacy(dl::DLManagedTensor* t) { delete static_cast<ImageExport*>(t->manager_ctx); }
void delete_versioned(dl::DLManagedTensorVersioned* t) { delete static_cast<ImageExport*>(t->manager_ctx); }

// Capsule destructors: an unconsumed capsule still bears its name and frees
// the export; a consumer that renamed it calls the deleter itself.
void legacy_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kLegacyName)) return;
  auto* t = static_cast<dl::DLManagedTensor*>(PyCapsule_GetPointer(capsule, kLegacyName));
  if (t != nullptr && t->deleter != nullptr) t->deleter(t);
}
void versioned_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kVersionedName)) return;
  auto* t = static_cast<dl::DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, kVersionedName));
  if (t != nullptr && t->deleter != nullptr) t->deleter(t);
}

std::pair<std::int32_t, std::int32_t> device_of(const PyImageApi& s) {
  if (s.backing.is_owned()) return {dl::kDLCPU, 0};
  return {s.backing.device_type(), s.backing.device_id()};
}

py::object dlpack_export(py::handle self, const Args& a) {
  const auto max_version = a.get_or<std::optional<TupleOf<std::uint32_t, 2>>>(1, std::nullopt);
  const bool versioned = max_version && (*max_version)[0] != 0;
  const auto copy = a.get_or<std::optional<bool>>(3, std::nullopt);
  const PyImageApi& s = self_state(self);
  const auto [type, id] = device_of(s);
  if (a.given(2)) {
    const auto want = from_py<TupleOf<std::int32_t, 2>>(a[2]);
    if (want[0] != type || want[1] != id) {
      raise(PyExc_BufferError,
            format("__dlpack__: cross-device export not supported; image is on device ({}, {}) but ({}, {}) was "
                   "requested",
                   type, id, want[0], want[1]));
    }
  }
  if (copy && *copy) {
    raise(PyExc_NotImplementedError, "__dlpack__: copy=True is not yet supported; call img.copy() first");
  }
  SharedBorrow borrow(s);
  const bool readonly = !s.backing.is_owned() && s.readonly();
  if (readonly && !versioned) {
    raise(PyExc_BufferError,
          "__dlpack__: cannot export a read-only Image via the legacy (unversioned) DLPack protocol, which cannot "
          "signal read-only; pass max_version=(1, 0) or export img.copy()");
  }
  auto ctx = std::make_unique<ImageExport>();
  ctx->shape[0] = static_cast<std::int64_t>(s.height);
  ctx->shape[1] = static_cast<std::int64_t>(s.width);
  ctx->shape[2] = static_cast<std::int64_t>(s.channels);
  ctx->owner = nullptr;
  dl::DLTensor tensor{s.backing.data(), {type, id}, 3, dl_dtype(s.dtype), ctx->shape, nullptr, 0};
  void* managed;
  const char* name;
  PyCapsule_Destructor destructor;
  if (versioned) {
    ctx->versioned = {{1, 0}, ctx.get(), &delete_versioned, readonly ? dl::kFlagReadOnly : 0, tensor};
    managed = &ctx->versioned;
    name = kVersionedName;
    destructor = &versioned_capsule_destructor;
  } else {
    ctx->legacy = {tensor, ctx.get(), &delete_legacy};
    managed = &ctx->legacy;
    name = kLegacyName;
    destructor = &legacy_capsule_destructor;
  }
  PyObject* capsule = PyCapsule_New(managed, name, destructor);
  if (capsule == nullptr) throw py::error_already_set();
  ctx->owner = py::reinterpret_borrow<py::object>(self).release().ptr();
  ctx.release();
  return py::reinterpret_steal<py::object>(capsule);
}

py::object dlpack_device(py::handle self, const Args&) {
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  const auto [type, id] = device_of(s);
  return py::make_tuple(type, id);
}

py::object cpu(py::handle self, const Args& a) {
  if (a.given(0)) require_cuda_stream(a, 0);
  const PyImageApi& s = self_state(self);
  SharedBorrow borrow(s);
  if (!s.backing.is_host()) cuda_refusal();
  return make_image(clone_handle(s));
}

py::object to_cuda(py::handle self, const Args& a) {
  if (a.given(0)) require_cuda_stream(a, 0);
  self_state(self);
  cuda_refusal();
}

}  // namespace

void image_device_members(ImageMembers& m) {
  m.method({"__dlpack__", {"stream", "max_version", "dl_device", "copy"}, 0, 0},
           "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
           "Export the pixels as a DLPack capsule (versioned when max_version has a major above 0).",
           &dlpack_export);
  m.method({"__dlpack_device__", {}, 0}, "__dlpack_device__($self)\n--\n\nThe (device type, device id) pair.",
           &dlpack_device);
  m.getter("device", "\"cpu\", or \"cuda:N\" for an image on a CUDA device.", [](py::handle, const PyImageApi& s) {
    if (!s.backing.is_owned() && s.backing.device_type() == 2) {
      return py::object(py::str(format("cuda:{}", s.backing.device_id())));
    }
    return py::object(py::str("cpu"));
  });
  m.getter("__cuda_array_interface__", "Only available on CUDA device images.",
           [](py::handle, const PyImageApi&) -> py::object {
             raise(PyExc_AttributeError, "__cuda_array_interface__ is only available on CUDA device images");
           });
  m.method({"cpu", {"stream"}, 0}, "cpu($self, stream=None)\n--\n\nA host copy of the image.", &cpu);
  m.method({"to_cuda", {"stream"}, 0}, "to_cuda($self, stream=None)\n--\n\nMove to a CUDA device.", &to_cuda);
}

}  // namespace zorvane
