/*
 * Defines the Python class over a shared TensorInner and the conversions that let NumPy and DLPack
 * consumers read it. The class is built on first request, and wrap_tensor goes through the same
 * path, so a tensor can be wrapped whether or not tensor_class() was called first. Accessors go
 * from the Python object to the variant through inner_of, then use std::visit or the
 * half-precision test to handle the two element types. A float32 NumPy view keeps the Python
 * object alive, while a DLPack export holds its own shared_ptr and can outlive that object. Each
 * export ends in exactly one deleter call, made by the capsule destructor, the consumer or the
 * failure path.
 */
#include "cuda/tensor.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "frame/binding.hpp"
#include "frame/dlpack.hpp"
#include "mivra/imgproc/preprocess/half.hpp"

namespace zorvane {
namespace {

namespace dl = dlpack;

struct PyTensor {
  std::shared_ptr<TensorInner> inner;
};
using TensorClass = NativeClass<PyTensor>;

// The reference points into the object's shared_ptr target, so it is valid only while self is
// alive.
const TensorInner& inner_of(py::handle self) { return *TensorClass::get(self).inner; }

bool is_half(const TensorInner& t) { return std::holds_alternative<HostTensorF16>(t); }

// The lambda's explicit reference return type matters: with a deduced type it would return a copy
// of the array, and this function would then return a dangling reference.
const std::array<std::size_t, 4>& shape_of(const TensorInner& t) {
  return std::visit([](const auto& v) -> const std::array<std::size_t, 4>& { return v.shape(); }, t);
}

std::size_t numel_of(const TensorInner& t) {
  return std::visit([](const auto& v) { return v.numel(); }, t);
}

// The first element; for an empty tensor a suitably aligned address that is
// never read (the allocator hands out no memory for zero bytes).
void* data_of(const TensorInner& t) {
  alignas(16) static float empty_anchor[1];
  if (numel_of(t) == 0) return empty_anchor;
  // The const_cast is there because DLPack's data field is a plain void pointer; the cast itself
  // copies and changes nothing.
  return std::visit(
      [](const auto& v) -> void* { return const_cast<void*>(static_cast<const void*>(v.storage().as_ptr())); }, t);
}

// ---- DLPack export -------------------------------------------------------------

// Owns the shape array and one reference to the storage for one export.
struct ExportContext {
  // A C++ reference, not a Python one: the storage stays alive for the consumer even after the
  // Python Tensor is gone.
  std::shared_ptr<TensorInner> ref;
  std::array<std::int64_t, 4> shape;
};

// Stores a pointer into ctx.shape, so ctx must already sit at its final heap address and live as
// long as the exported struct. The tensor data is not copied either.
void fill_export(dl::DLTensor& t, const TensorInner& inner, ExportContext& ctx) {
  t.data = data_of(inner);
  t.device = {dl::kDLCPU, 0};
  t.ndim = 4;
  // Half tensors hold their elements as uint16, but are exported with the same type code 2
  // (floating point in DLPack) as float32, so only the bit width differs: {2, 16, 1} against {2,
  // 32, 1}.
  t.dtype = {2, static_cast<std::uint8_t>(is_half(inner) ? 16 : 32), 1};
  t.shape = ctx.shape.data();
  // Null strides mean compact row-major layout in DLPack.
  t.strides = nullptr;
  t.byte_offset = 0;
}

// The context goes first because its pointer is read from self. Deleting it frees the shape array
// and drops the export's storage reference.
void delete_legacy(dl::DLManagedTensor* self) {
  delete static_cast<ExportContext*>(self->manager_ctx);
  delete self;
}

// Separate from delete_legacy because the versioned struct has a different layout, so manager_ctx
// sits at another offset and delete needs the right type.
void delete_versioned(dl::DLManagedTensorVersioned* self) {
  delete static_cast<ExportContext*>(self->manager_ctx);
  delete self;
}

constexpr const char* kLegacyName = "dltensor";
constexpr const char* kVersionedName = "dltensor_versioned";

// Capsules still carrying their original name were never consumed: their
// destructor runs the deleter. A consumer renames the capsule and calls the
// deleter itself when done.
void dlpack_capsule_destructor(PyObject* capsule) {
  // The name check is what prevents a double free: a consumed capsule has been renamed, so it no
  // longer matches and its consumer remains responsible for the deleter.
  if (!PyCapsule_IsValid(capsule, kLegacyName)) return;
  auto* managed = static_cast<dl::DLManagedTensor*>(PyCapsule_GetPointer(capsule, kLegacyName));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

void dlpack_capsule_destructor_versioned(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kVersionedName)) return;
  auto* managed = static_cast<dl::DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule, kVersionedName));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

// Takes ownership of managed, whose deleter and manager_ctx must already be set, since the failure
// path frees everything through that deleter.
template <typename Managed>
py::object make_capsule(Managed* managed, const char* name, PyCapsule_Destructor destructor) {
  PyObject* capsule = PyCapsule_New(managed, name, destructor);
  if (capsule == nullptr) {
    // A failed capsule is this method's own RuntimeError, as documented; the
    // interpreter's error (only a failed allocation of the capsule object can
    // get here: nothing user code runs or an interrupt could raise) is
    // replaced by it.
    PyErr_Clear();
    managed->deleter(managed);
    runtime_err("failed to create DLPack capsule");
  }
  return py::reinterpret_steal<py::object>(capsule);
}

py::object dlpack_export(py::handle self, const Args& a) {
  a.get_or<std::optional<std::int64_t>>(0, std::nullopt);  // host data needs no synchronisation
  const auto max_version = a.get_or<std::optional<TupleOf<std::uint32_t, 2>>>(1, std::nullopt);
  const auto copy = a.get_or<std::optional<bool>>(3, std::nullopt);
  if (copy.value_or(false)) value_err("copy=True is not supported");
  // A max_version of (1, 0) selects the versioned struct; (0, 8) or None selects the legacy one,
  // for consumers that do not know the newer layout.
  const bool versioned = max_version.has_value() && (*max_version)[0] >= 1;

  const auto& handle = TensorClass::get(self).inner;
  // Held by unique_ptr until the managed struct takes it over, so an exception in between, such as
  // a failed allocation of that struct, leaks nothing.
  auto ctx = std::make_unique<ExportContext>();
  ctx->ref = handle;
  const auto& shape = shape_of(*handle);
  for (std::size_t i = 0; i < 4; ++i) ctx->shape[i] = static_cast<std::int64_t>(shape[i]);
  if (versioned) {
    auto managed = std::make_unique<dl::DLManagedTensorVersioned>();
    managed->version = {1, 0};
    managed->flags = 0;
    fill_export(managed->dl_tensor, *handle, *ctx);
    // Releasing does not move the context, so the shape pointer stored by fill_export just before
    // stays valid. From here the deleter owns it.
    managed->manager_ctx = ctx.release();
    managed->deleter = &delete_versioned;
    return make_capsule(managed.release(), kVersionedName, &dlpack_capsule_destructor_versioned);
  }
  auto managed = std::make_unique<dl::DLManagedTensor>();
  fill_export(managed->dl_tensor, *handle, *ctx);
  managed->manager_ctx = ctx.release();
  managed->deleter = &delete_legacy;
  return make_capsule(managed.release(), kLegacyName, &dlpack_capsule_destructor);
}

// ---- numpy() --------------------------------------------------------------------

py::object to_numpy(py::handle self, const Args&) {
  const TensorInner& t = inner_of(self);
  const auto& shape = shape_of(t);
  if (!is_half(t)) {
    // A float32 tensor is not copied. The borrow adds a reference to self and release() gives it
    // up to the view as its base, so the data lives as long as the array.
    return view_f32(data_of(t), shape, py::reinterpret_borrow<py::object>(self).release().ptr(), false);
  }
  // NumPy gets float32 here, so half values need a new array with its own memory; writes to it do
  // not reach the tensor.
  py::object out = detail::new_array(NPY_FLOAT, shape, false);
  const auto& half = std::get<HostTensorF16>(t);
  if (half.numel() != 0) {
    mivra::imgproc::preprocess::float_from_half_n(half.storage().as_ptr(), static_cast<float*>(array_data(out)),
                                                  half.numel());
  }
  return out;
}

constexpr const char* kClassDoc =
    "A four-dimensional tensor of float32 or float16 values, as produced by\n"
    "`zorvane.Preprocessor.run`. Read it with `numpy()`, hand it to other\n"
    "frameworks through DLPack (`__dlpack__`), or pass `data_ptr` to an inference\n"
    "engine. This build keeps every tensor in host memory.";

py::object define_tensor_class() {
  // Later calls return a new reference to the existing class, so every Tensor shares one type and
  // the getters are added once.
  if (TensorClass::type() != nullptr) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(TensorClass::type()));
  }
  py::object cls = TensorClass::define({"zorvane.Tensor", kClassDoc});
  def_getter(cls, "shape", "Tensor shape, as a tuple of the tensor's own rank: `(N, C, H, W)` for image\n"
             "tensors, `(N, 128)` for embeddings.",
             [](py::handle self) -> py::object {
               const auto& s = shape_of(inner_of(self));
               return py::make_tuple(s[0], s[1], s[2], s[3]);
             });
  def_getter(cls, "dtype", "Element type: \"float32\" or \"float16\".", [](py::handle self) -> py::object {
    return py::str(is_half(inner_of(self)) ? "float16" : "float32");
  });
  def_getter(cls, "device", "Where the data lives: \"cpu\", or the device ordinal of a device tensor.",
             [](py::handle) -> py::object { return py::str("cpu"); });
  def_getter(cls, "data_ptr",
             "Address of the first element as an integer (a device pointer for a device tensor), for\n"
             "binding the tensor to an inference engine; valid while this Tensor is alive.",
             [](py::handle self) -> py::object {
               // For an empty tensor this is the address of the static anchor in data_of, not 0.
               return py::int_(reinterpret_cast<std::uintptr_t>(data_of(inner_of(self))));
             });
  def_getter(cls, "__cuda_array_interface__",
             "The CUDA Array Interface (version 3) of a device tensor. Host tensors raise\nAttributeError.",
             [](py::handle) -> py::object {
               // AttributeError makes hasattr() on an instance return False, so libraries probing
               // for the interface can fall back to another protocol.
               raise(PyExc_AttributeError, "__cuda_array_interface__ is only present on a device Tensor");
             });
  def_method(cls, {"numpy", {}, 0},
             "numpy($self)\n--\n\n"
             "The tensor as a float32 NumPy array of its shape: a zero-copy view of a host\n"
             "float32 tensor (this Tensor is the view's base and keeps the data alive), a\n"
             "widened copy of a float16 tensor, a copy back to the host of a device tensor.",
             &to_numpy);
  def_method(cls, {"__dlpack__", {"stream", "max_version", "dl_device", "copy"}, 0, 0},
             "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
             "Export the tensor as a DLPack capsule, zero-copy, after synchronising the\n"
             "producing stream. `max_version` with a major version of 1 or more gives a\n"
             "versioned capsule; `copy=True` is not supported.",
             &dlpack_export);
  def_method(cls, {"__dlpack_device__", {}, 0},
             "__dlpack_device__($self)\n--\n\n"
             "`(kDLCUDA, device_id)` for a device tensor, `(kDLCPU, 0)` for a host tensor.",
             [](py::handle, const Args&) -> py::object { return py::make_tuple(dl::kDLCPU, 0); });
  return cls;
}

}  // namespace

py::object tensor_class() { return define_tensor_class(); }

py::object wrap_tensor(std::shared_ptr<TensorInner> inner) {
  define_tensor_class();
  return TensorClass::wrap(PyTensor{std::move(inner)});
}

bool is_tensor(py::handle obj) { return TensorClass::check(obj); }

}  // namespace zorvane
