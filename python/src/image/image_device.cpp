// DLPack export of the Image class (legacy and versioned capsules), the
// device queries and the placement methods of a build without device support.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "cuda/cuda.hpp"
#include "frame/dlpack.hpp"
#include "frame/gil.hpp"
#include "image/image_ops_common.hpp"

namespace zorvane {

using mivra::core::format;
namespace dl = dlpack;

namespace {

// One export in one block: the managed tensor, the shape it points at and a
// strong reference to the exporting image (the tensor's manager_ctx points at
// the whole).
template <typename Managed>
struct ImageExport {
  Managed managed;
  std::int64_t shape[3];
  PyObject* owner;
};

// Blocks come from the interpreter's allocator. A consumer usually drops an
// export before it asks for the next, so the last few freed blocks are kept
// for the next exports; the list is only touched with the lock held.
constexpr std::size_t kExportBlockSize =
    std::max(sizeof(ImageExport<dl::DLManagedTensor>), sizeof(ImageExport<dl::DLManagedTensorVersioned>));
constexpr std::size_t kKeptExportBlocks = 4;
void* g_kept_blocks[kKeptExportBlocks];
std::size_t g_kept_count = 0;

void* take_export_block() {
  if (g_kept_count != 0) return g_kept_blocks[--g_kept_count];
  void* block = PyMem_Malloc(kExportBlockSize);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void give_back_export_block(void* block) {
  if (g_kept_count != kKeptExportBlocks) {
    g_kept_blocks[g_kept_count++] = block;
  } else {
    PyMem_Free(block);
  }
}

// Releases the export and then the image reference, taking the lock from
// whatever thread the consumer calls from; once the interpreter is going
// away both are left to the ending process.
template <typename Managed>
void export_deleter(Managed* managed) {
  auto* ctx = static_cast<ImageExport<Managed>*>(managed->manager_ctx);
  GilFromAnyThread gil;
  if (!gil.held()) return;
  PyObject* owner = ctx->owner;
  give_back_export_block(ctx);
  Py_DECREF(owner);
}

// A new export of `tensor` (its shape is replaced by the export's own copy)
// holding a new reference to `owner`.
template <typename Managed>
Managed* new_export(dl::DLTensor tensor, PyObject* owner, std::uint64_t flags) {
  auto* ctx = static_cast<ImageExport<Managed>*>(take_export_block());
  std::copy_n(tensor.shape, 3, ctx->shape);
  tensor.shape = ctx->shape;
  ctx->owner = Py_NewRef(owner);
  if constexpr (std::is_same_v<Managed, dl::DLManagedTensor>) {
    ctx->managed = Managed{tensor, ctx, &export_deleter<Managed>};
  } else {
    ctx->managed = Managed{{1, 0}, ctx, &export_deleter<Managed>, flags, tensor};
  }
  return &ctx->managed;
}

template <typename Managed>
constexpr const char* kCapsuleName = std::is_same_v<Managed, dl::DLManagedTensor> ? "dltensor" : "dltensor_versioned";

// A capsule dropped unconsumed (still bearing its name) runs the deleter. A
// consumer renames the capsule it takes, to a text of its own that differs
// at once ("used_dltensor"); an unconsumed one keeps the very text it was
// given.
template <typename Managed>
void capsule_destructor(PyObject* capsule) {
  const char* name = kCapsuleName<Managed>;
  const char* current = PyCapsule_GetName(capsule);
  if (current != name && (current == nullptr || current[0] != name[0] || std::strcmp(current, name) != 0)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
  PyErr_Restore(type, value, traceback);
}

dl::DLDataType dl_dtype(Dtype d) {
  switch (d) {
    case Dtype::U8: return {1, 8, 1};
    case Dtype::U16: return {1, 16, 1};
    case Dtype::F32: return {2, 32, 1};
    case Dtype::I32: return {0, 32, 1};
  }
  return {1, 8, 1};
}

std::pair<std::int32_t, std::int32_t> device_of(const PyImageApi& s) {
  if (s.backing.is_owned()) return {dl::kDLCPU, 0};
  return {s.backing.device_type(), s.backing.device_id()};
}

const Signature kDlpackSig{"__dlpack__", {"stream", "max_version", "dl_device", "copy"}, 0, 0};

// What a call that passed max_version, dl_device or copy asks for: true for
// a versioned capsule (max_version's major not 0). max_version and copy are
// converted first; then a dl_device other than the image's is a BufferError,
// and copy=True is refused.
[[gnu::noinline]] bool export_request(const Args& a, const PyImageApi& s) {
  const auto max_version = a.get_or<std::optional<TupleOf<std::uint32_t, 2>>>(1, std::nullopt);
  const bool versioned = max_version && (*max_version)[0] != 0;
  const auto copy = a.get_or<std::optional<bool>>(3, std::nullopt);
  if (a.given(2)) {
    const auto [type, id] = device_of(s);
    const auto wanted = from_py<TupleOf<std::int32_t, 2>>(a[2]);
    if (wanted[0] != type || wanted[1] != id) {
      raise(PyExc_BufferError,
            format("__dlpack__: cross-device export not supported; image is on device ({}, {}) but ({}, {}) was "
                   "requested",
                   type, id, wanted[0], wanted[1]));
    }
  }
  if (copy.value_or(false)) {
    raise(PyExc_NotImplementedError, "__dlpack__: copy=True is not yet supported; call img.copy() first");
  }
  return versioned;
}

[[noreturn]] void refuse_legacy_read_only() {
  raise(PyExc_BufferError,
        "__dlpack__: cannot export a read-only Image via the legacy (unversioned) DLPack protocol, which cannot "
        "signal read-only; pass max_version=(1, 0) or export img.copy()");
}

// The usual call passes nothing (a legacy capsule) and takes the short way.
py::object dlpack_export(py::handle self, const Args& a) {
  const PyImageApi& s = self_state(self);
  const bool versioned = (a.passed(1) || a.passed(2) || a.passed(3)) && export_request(a, s);
  SharedBorrow borrow(s);
  if (s.readonly() && !versioned) refuse_legacy_read_only();
  const auto [type, id] = device_of(s);
  std::int64_t shape[3] = {static_cast<std::int64_t>(s.height), static_cast<std::int64_t>(s.width),
                           static_cast<std::int64_t>(s.channels)};
  const dl::DLTensor tensor{s.backing.data(), {type, id}, 3, dl_dtype(s.dtype), shape, nullptr, 0};
  PyObject* owner = self.ptr();
  PyObject* capsule;
  if (versioned) {
    auto* managed = new_export<dl::DLManagedTensorVersioned>(tensor, owner, s.readonly() ? dl::kFlagReadOnly : 0);
    capsule = PyCapsule_New(managed, kCapsuleName<dl::DLManagedTensorVersioned>,
                            &capsule_destructor<dl::DLManagedTensorVersioned>);
    if (capsule == nullptr) export_deleter(managed);
  } else {
    auto* managed = new_export<dl::DLManagedTensor>(tensor, owner, 0);
    capsule = PyCapsule_New(managed, kCapsuleName<dl::DLManagedTensor>, &capsule_destructor<dl::DLManagedTensor>);
    if (capsule == nullptr) export_deleter(managed);
  }
  if (capsule == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(capsule);
}

}  // namespace

void image_device_members(ImageMembers& m) {
  m.method(kDlpackSig,
           "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
           "A DLPack capsule sharing the pixels (versioned when max_version's major is not 0).",
           &dlpack_export);
  m.method({"__dlpack_device__", {}, 0}, "__dlpack_device__($self)\n--\n\n(device type, device id) in DLPack numbering.",
           [](py::handle self, const Args&) -> py::object {
             const auto [type, id] = device_of(self_state(self));
             PyObject* pair = Py_BuildValue("(ii)", type, id);
             if (pair == nullptr) throw py::error_already_set();
             return py::reinterpret_steal<py::object>(pair);
           });
  m.getter("device", "\"cpu\", or \"cuda:{id}\" for an image on a CUDA device.",
           [](py::handle, const PyImageApi& s) -> py::object {
             if (!s.backing.is_owned() && s.backing.device_type() == 2) {
               return py::str(format("cuda:{}", s.backing.device_id()));
             }
             return py::str("cpu");
           });
  m.getter("__cuda_array_interface__", "Only CUDA device images have it.", [](py::handle, const PyImageApi&) -> py::object {
    raise(PyExc_AttributeError, "__cuda_array_interface__ is only available on CUDA device images");
  });
  m.method({"cpu", {"stream"}, 0}, "cpu($self, stream=None)\n--\n\nA host copy of the image.",
           [](py::handle self, const Args& a) -> py::object {
             if (a.given(0)) require_cuda_stream(a, 0);
             const PyImageApi& s = self_state(self);
             SharedBorrow borrow(s);
             if (!s.backing.is_host()) cuda_refusal();
             return make_image(clone_handle(s));
           });
  m.method({"to_cuda", {"stream"}, 0}, "to_cuda($self, stream=None)\n--\n\nA copy on the CUDA device.",
           [](py::handle self, const Args& a) -> py::object {
             if (a.given(0)) require_cuda_stream(a, 0);
             self_state(self);
             cuda_refusal();
           });
}

}  // namespace zorvane
