/*
 * Takes a managed tensor out of a DLPack capsule and holds it until the producer's deleter has
 * run. consume_capsule turns the capsule name into a Kind, and that tag alone decides how tensor()
 * and release() read the untyped pointer later. A null pointer marks an owner with nothing left to
 * free, as after a move, so tensor() must not be called on one. The two free functions refuse
 * element types and ranks that the import does not handle.
 */
#include "frame/dlpack.hpp"

#include <cstring>
#include <utility>

#include "frame/gil.hpp"
#include "frame/pyerr.hpp"

namespace zorvane::dlpack {

DlManagedOwner& DlManagedOwner::operator=(DlManagedOwner&& other) noexcept {
  if (this != &other) {
    // The old tensor goes first because release() picks the struct type from kind_, which the next
    // line overwrites.
    release();
    kind_ = other.kind_;
    managed_ = std::exchange(other.managed_, nullptr);
  }
  return *this;
}

const DLTensor& DlManagedOwner::tensor() const {
  if (kind_ == Kind::Legacy) return static_cast<DLManagedTensor*>(managed_)->dl_tensor;
  return static_cast<DLManagedTensorVersioned*>(managed_)->dl_tensor;
}

void DlManagedOwner::release() noexcept {
  // Clearing the field before the deleter runs makes a repeated call do nothing.
  void* managed = std::exchange(managed_, nullptr);
  if (managed == nullptr) return;
  // The producer's deleter may touch Python objects; once the interpreter is
  // going away the memory is left to the ending process.
  GilFromAnyThread gil;
  if (!gil.held()) return;
  run_in_destructor([this, managed] {
    if (kind_ == Kind::Legacy) {
      auto* t = static_cast<DLManagedTensor*>(managed);
      if (t->deleter != nullptr) t->deleter(t);
    } else {
      auto* t = static_cast<DLManagedTensorVersioned*>(managed);
      if (t->deleter != nullptr) t->deleter(t);
    }
  });
}

DlManagedOwner DlManagedOwner::consume_capsule(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    value_err("from_dlpack: capsule is not an unconsumed DLPack tensor");
  }
  Kind kind;
  // PyCapsule_SetName stores the pointer and copies nothing, so the new name has to outlive the
  // capsule; string literals do.
  const char* used;
  if (std::strcmp(name, "dltensor") == 0) {
    kind = Kind::Legacy;
    used = "used_dltensor";
  } else if (std::strcmp(name, "dltensor_versioned") == 0) {
    kind = Kind::Versioned;
    used = "used_dltensor_versioned";
  } else {
    value_err("from_dlpack: capsule is not an unconsumed DLPack tensor");
  }
  void* managed = PyCapsule_GetPointer(capsule, name);
  if (managed == nullptr) throw py::error_already_set();
  if (PyCapsule_SetName(capsule, used) != 0) {
    // Renaming fails only on an invalid capsule (ValueError), which
    // PyCapsule_GetPointer has just ruled out: no allocation or interrupt is
    // dropped here.
    PyErr_Clear();
    runtime_err("from_dlpack: failed to consume DLPack capsule (PyCapsule_SetName failed)");
  }
  return DlManagedOwner(kind, managed);
}

Dtype dl_to_dtype(DLDataType dtype) {
  // More than one lane means packed vector elements, refused even when code and bits match: (2,
  // 32, 4) ends in the ValueError below.
  if (dtype.lanes == 1) {
    if (dtype.code == 1 && dtype.bits == 8) return Dtype::U8;
    if (dtype.code == 1 && dtype.bits == 16) return Dtype::U16;
    if (dtype.code == 2 && dtype.bits == 32) return Dtype::F32;
  }
  value_err(mivra::core::format(
      "from_dlpack: unsupported DLPack dtype (code={}, bits={}, lanes={}); expected uint8, uint16, or float32",
      static_cast<unsigned>(dtype.code), static_cast<unsigned>(dtype.bits), static_cast<unsigned>(dtype.lanes)));
}

void validate_dlpack_rank(std::int32_t ndim, bool shape_non_null) {
  if (ndim != 2 && ndim != 3) value_err(mivra::core::format("from_dlpack: expected a 2D or 3D tensor, got ndim={}", ndim));
  if (!shape_non_null) value_err("from_dlpack: null shape pointer");
}

}  // namespace zorvane::dlpack
