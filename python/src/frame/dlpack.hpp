// DLPack import: the published DLPack ABI structures (legacy DLManagedTensor
// and versioned DLManagedTensorVersioned), taking a managed tensor out of a
// "dltensor"/"dltensor_versioned" capsule exactly once, and the owner that
// runs the producer's deleter when the importing Image goes away.
#pragma once

#include <Python.h>

#include <cstdint>

#include "frame/backing_types.hpp"

namespace zorvane::dlpack {

struct DLDevice {
  std::int32_t device_type;
  std::int32_t device_id;
};

struct DLDataType {
  std::uint8_t code;
  std::uint8_t bits;
  std::uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  std::int32_t ndim;
  DLDataType dtype;
  std::int64_t* shape;
  std::int64_t* strides;
  std::uint64_t byte_offset;
};
static_assert(sizeof(DLTensor) == 48);

struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

struct DLPackVersion {
  std::uint32_t major;
  std::uint32_t minor;
};

struct DLManagedTensorVersioned {
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  std::uint64_t flags;
  DLTensor dl_tensor;
};

inline constexpr std::uint64_t kFlagReadOnly = 1;
inline constexpr std::int32_t kDLCPU = 1;

// The consumed managed tensor of an imported capsule. Moving transfers the
// duty to call the deleter; destruction calls it once (with the interpreter
// lock taken) unless the interpreter has already been finalised.
class DlManagedOwner {
 public:
  enum class Kind : std::uint8_t { Legacy = 0, Versioned = 1 };

  DlManagedOwner(Kind kind, void* managed) : kind_(kind), managed_(managed) {}
  DlManagedOwner(DlManagedOwner&& other) noexcept : kind_(other.kind_), managed_(other.managed_) {
    other.managed_ = nullptr;
  }
  DlManagedOwner& operator=(DlManagedOwner&& other) noexcept;
  DlManagedOwner(const DlManagedOwner&) = delete;
  DlManagedOwner& operator=(const DlManagedOwner&) = delete;
  ~DlManagedOwner() { release(); }

  // Takes the managed tensor out of `capsule` and renames the capsule
  // "used_dltensor" / "used_dltensor_versioned". Raises ValueError for any
  // other capsule name, RuntimeError when the rename fails.
  static DlManagedOwner consume_capsule(PyObject* capsule);

  Kind kind() const { return kind_; }
  void* managed() const { return managed_; }
  const DLTensor& tensor() const;

 private:
  void release() noexcept;

  Kind kind_;
  void* managed_;
};

// (1, 8, 1) -> U8, (1, 16, 1) -> U16, (2, 32, 1) -> F32, else ValueError.
Dtype dl_to_dtype(DLDataType dtype);

// ndim must be 2 or 3 and the shape pointer non-null, else ValueError.
void validate_dlpack_rank(std::int32_t ndim, bool shape_non_null);

}  // namespace zorvane::dlpack
