// Image.from_dlpack: an Image over memory exported by a DLPack producer.
#include <pybind11/pybind11.h>

#include <cstring>

#include "frame/dlpack.hpp"
#include "image/image.hpp"
#include "frame/numpy_view.hpp"

namespace zorvane {

using mivra::core::format;

namespace {

// Asks for a capsule with max_version=(1, 0) first, which lets a newer producer answer with a
// versioned one, and falls back to a call without arguments. Returns a new reference to whatever
// came back; the caller checks that it is a capsule.
py::object call_dlpack(py::handle obj) {
  // The code after a call to this relies on it not returning, since it goes on to steal a
  // reference that must be non-null.
  const auto fail = [] {
    clear_expected({PyExc_AttributeError, PyExc_TypeError, PyExc_ValueError, PyExc_BufferError, PyExc_RuntimeError,
                    PyExc_NotImplementedError});
    type_err("from_dlpack: object does not implement __dlpack__()");
  };
  PyObject* method = PyObject_GetAttrString(obj.ptr(), "__dlpack__");
  if (method == nullptr) fail();
  py::object m = py::reinterpret_steal<py::object>(method);
  py::dict kwargs;
  kwargs["max_version"] = py::make_tuple(1, 0);
  PyObject* capsule = PyObject_Call(m.ptr(), py::tuple().ptr(), kwargs.ptr());
  if (capsule == nullptr) {
    // Only a TypeError leads to the second call, because an unknown keyword shows up as one. Other
    // errors go straight to fail().
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
    clear_expected({PyExc_TypeError});  // a producer without max_version
    capsule = PyObject_CallNoArgs(m.ptr());
    if (capsule == nullptr) fail();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

const char* dtype_label(Dtype d) { return numpy_name(d); }

}  // namespace

// The checks run while the capsule still has its original name, so a refused tensor stays with the
// capsule, which frees it as usual. Ownership moves only at consume_capsule near the end.
py::object from_dlpack(py::handle obj) {
  py::object capsule = call_dlpack(obj);
  if (!PyCapsule_CheckExact(capsule.ptr())) type_err(cast_text(capsule, "PyCapsule"));

  const char* name = PyCapsule_GetName(capsule.ptr());
  if (name == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    value_err("from_dlpack: DLPack capsule has no name");
  }
  // Points into the producer's managed struct and not into the capsule, so renaming the capsule
  // later does not affect it.
  const dlpack::DLTensor* t = nullptr;
  bool readonly = false;
  if (std::strcmp(name, "dltensor_versioned") == 0) {
    auto* m = static_cast<dlpack::DLManagedTensorVersioned*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (m == nullptr) throw py::error_already_set();
    // Another major version may lay the structure out differently: refuse it
    // before reading further (the capsule stays unconsumed, its owner frees it).
    if (m->version.major != 1) {
      value_err(format("from_dlpack: unsupported DLPack major version {}; expected 1", m->version.major));
    }
    t = &m->dl_tensor;
    readonly = (m->flags & dlpack::kFlagReadOnly) != 0;
  } else if (std::strcmp(name, "dltensor") == 0) {
    auto* m = static_cast<dlpack::DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (m == nullptr) throw py::error_already_set();
    t = &m->dl_tensor;
  } else {
    value_err(format("from_dlpack: unexpected capsule name {:?}; expected 'dltensor' or 'dltensor_versioned'",
                     std::string_view(name)));
  }

  dlpack::validate_dlpack_rank(t->ndim, t->shape != nullptr);
  const auto ndim = static_cast<std::size_t>(t->ndim);
  if (t->strides != nullptr) {
    // Strides count elements, not bytes, and are checked from the last axis inwards. Shape (480,
    // 640, 3) needs strides (1920, 3, 1): expected starts at 1, becomes 3, then 1920. A null
    // strides pointer already means this layout.
    std::int64_t expected = 1;
    for (std::size_t k = ndim; k-- > 0;) {
      if (t->strides[k] != expected) value_err("from_dlpack: tensor is not C-contiguous; call .contiguous() first");
      std::int64_t next;
      // A product that does not fit sticks at INT64_MAX instead of wrapping round to a value that
      // a stride could match by accident.
      expected = __builtin_mul_overflow(expected, t->shape[k], &next) ? INT64_MAX : next;
    }
  }
  for (std::size_t k = 0; k < ndim; ++k) {
    if (t->shape[k] < 1) value_err(format("from_dlpack: shape dimension {} must be positive, got {}", k, t->shape[k]));
  }
  const auto h = static_cast<std::size_t>(t->shape[0]);
  const auto w = static_cast<std::size_t>(t->shape[1]);
  const std::size_t c = ndim == 2 ? 1 : static_cast<std::size_t>(t->shape[2]);
  const Dtype dtype = dlpack::dl_to_dtype(t->dtype);
  if (c != 1 && c != 3 && c != 4) value_err(format("from_dlpack: channel count must be 1, 3, or 4; got {}", c));
  // The item size is part of the product, so the size in bytes has to fit and not just the number
  // of elements.
  if (!mivra::core::checked_product({h, w, c, item_size(dtype)})) {
    value_err("from_dlpack: image dimensions overflow usize");
  }
  if (t->data == nullptr) value_err("from_dlpack: tensor has null data pointer");
  std::uintptr_t addr;
  if (__builtin_add_overflow(reinterpret_cast<std::uintptr_t>(t->data), t->byte_offset, &addr)) {
    value_err("from_dlpack: byte_offset overflow on data_ptr");
  }
  // The alignment rule applies to CPU tensors only; an address on another device is passed on as
  // it is.
  if (t->device.device_type == dlpack::kDLCPU) {
    require_ptr_aligned(reinterpret_cast<void*>(addr), item_size(dtype),
                        format("from_dlpack: {} tensor", dtype_label(dtype)));
  }
  const std::int32_t device_type = t->device.device_type;
  const std::int32_t device_id = t->device.device_id;

  ForeignPixels foreign;
  // This step can throw, so it comes before the extra reference to obj is taken; that reference is
  // then handed to foreign as a raw pointer.
  foreign.dl_owner.emplace(dlpack::DlManagedOwner::consume_capsule(capsule.ptr()));
  foreign.owner = py::reinterpret_borrow<py::object>(obj).release().ptr();
  foreign.data = reinterpret_cast<void*>(addr);
  foreign.device_type = device_type;
  foreign.device_id = device_id;
  foreign.readonly = readonly;
  return make_image(PyImageApi(Backing(std::move(foreign)), mode_for_dtype(dtype, c), h, w, c, nullptr, dtype,
                               default_color_space(c)));
}

}  // namespace zorvane
