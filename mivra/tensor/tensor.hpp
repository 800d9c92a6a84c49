// Typed N-dimensional tensors over one memory block: TensorStorage (the typed
// window onto a MemoryResource) and Tensor (storage plus shape and row-major
// strides). Tensors own their memory (adopted vector, zero-filled block) or view
// memory owned elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/tensor/resource.hpp"

namespace mivra::tensor {

// Carries one Kind plus the payload fields that its factory fills; the others keep their defaults,
// so the defaulted == compares like with like. The constructor is private, which keeps kind and
// payload paired.
class TensorError {
 public:
  enum class Kind : std::uint8_t {
    CastFailed,
    ElementCountMismatch,
    IndexOutOfBounds,
    Storage,
    DimensionMismatch,
    UnsupportedOperation,
    ShapeOverflow,
    InvalidLayout,
  };

  static TensorError cast_failed() { return TensorError(Kind::CastFailed); }
  // The number is the required size in the caller's unit: from_raw_parts and from_resource pass
  // bytes, from_shape_vec_in passes elements. A {1, 1, 2} float view reports 8, not 2.
  static TensorError element_count_mismatch(std::size_t n) {
    TensorError e(Kind::ElementCountMismatch);
    e.value_ = n;
    return e;
  }
  static TensorError index_out_of_bounds(std::size_t i) {
    TensorError e(Kind::IndexOutOfBounds);
    e.value_ = i;
    return e;
  }
  // The one factory that sets storage_, which message() dereferences unchecked for Kind::Storage.
  static TensorError storage(TensorAllocatorError inner) {
    TensorError e(Kind::Storage);
    e.storage_ = std::move(inner);
    return e;
  }
  static TensorError dimension_mismatch(std::string text) { return TensorError(Kind::DimensionMismatch, std::move(text)); }
  static TensorError unsupported_operation(std::string text) {
    return TensorError(Kind::UnsupportedOperation, std::move(text));
  }
  static TensorError shape_overflow(std::vector<std::size_t> shape) {
    TensorError e(Kind::ShapeOverflow);
    e.shape_ = std::move(shape);
    return e;
  }
  static TensorError invalid_layout(std::string text) { return TensorError(Kind::InvalidLayout, std::move(text)); }

  Kind kind() const { return kind_; }
  std::size_t value() const { return value_; }
  const std::vector<std::size_t>& shape() const { return shape_; }
  const std::optional<TensorAllocatorError>& storage_error() const { return storage_; }

  std::string message() const {
    switch (kind_) {
      case Kind::CastFailed: return "Failed to cast data";
      case Kind::ElementCountMismatch:
        return core::format("The number of elements in the data does not match the shape of the tensor: {}", value_);
      case Kind::IndexOutOfBounds: return core::format("Index out of bounds. The index {} is out of bounds.", value_);
      case Kind::Storage: return core::format("Error with the tensor storage: {}", storage_->message());
      case Kind::DimensionMismatch: return core::format("Dimension mismatch: {}", text_);
      case Kind::UnsupportedOperation: return core::format("Unsupported operation: {}", text_);
      case Kind::ShapeOverflow: return core::format("The shape {:?} overflows usize", shape_);
      case Kind::InvalidLayout: return core::format("Invalid tensor layout: {}", text_);
    }
    return {};
  }

  friend bool operator==(const TensorError&, const TensorError&) = default;

 private:
  explicit TensorError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::size_t value_ = 0;
  std::string text_;
  std::vector<std::size_t> shape_;
  std::optional<TensorAllocatorError> storage_;
};

// Element count of a shape: 0 as soon as one extent is 0 (the other extents are
// then never multiplied), otherwise the product or nullopt on overflow.
template <std::size_t N>
std::optional<std::size_t> element_count(const std::array<std::size_t, N>& shape) {
  // Zeros are looked for in a pass of their own because {2^40, 2^40, 0} would otherwise overflow a
  // 64-bit size before its last extent is seen.
  for (std::size_t e : shape) {
    if (e == 0) return std::size_t{0};
  }
  // Starting at 1 gives a shape without extents (N = 0) one element, as for a scalar.
  std::size_t n = 1;
  for (std::size_t e : shape) {
    auto m = core::checked_mul(n, e);
    if (!m) return std::nullopt;
    n = *m;
  }
  return n;
}

// Row-major strides; products that overflow saturate at the largest size.
template <std::size_t N>
std::array<std::size_t, N> row_major_strides(const std::array<std::size_t, N>& shape) {
  std::array<std::size_t, N> strides{};
  // With N = 0 there is no last stride, and N - 1 would wrap around.
  if constexpr (N > 0) {
    strides[N - 1] = 1;
    // Runs from the second-last axis down to 0, since each stride is built from the one to its
    // right. Strides count elements, not bytes: {4, 5, 3} gives 1, then 1 * 3 = 3, then 3 * 5 =
    // 15.
    for (std::size_t i = N - 1; i-- > 0;) strides[i] = core::saturating_mul(strides[i + 1], shape[i + 1]);
  }
  return strides;
}

// Overflow is tested twice because the element count can fit while the byte length does not:
// {2^62, 1, 1} floats need 2^64 bytes. Both cases report the whole shape.
template <typename T, std::size_t N>
[[nodiscard]] std::expected<std::size_t, TensorError> checked_len_bytes(const std::array<std::size_t, N>& shape) {
  auto count = element_count(shape);
  if (!count) return std::unexpected(TensorError::shape_overflow({shape.begin(), shape.end()}));
  auto bytes = core::checked_mul(*count, sizeof(T));
  if (!bytes) return std::unexpected(TensorError::shape_overflow({shape.begin(), shape.end()}));
  return *bytes;
}

// Pairs a typed pointer with the resource that keeps its bytes valid. Move-only through the
// unique_ptr; a moved-from storage has a null resource_, so resource() and the slice accessors
// must not be called on it.
template <typename T>
class TensorStorage {
 public:
  // Nothing is checked here: the Tensor factories validate the pointer and length first. len_bytes
  // may be smaller than the resource's own length, as with an adopted vector that has spare
  // capacity.
  TensorStorage(T* ptr, std::unique_ptr<MemoryResource> resource, AllocatorHandle allocator, std::size_t len_bytes)
      : ptr_(ptr), resource_(std::move(resource)), allocator_(std::move(allocator)), len_bytes_(len_bytes) {}
  // The user-declared destructor suppresses the implicit moves, so they are requested explicitly.
  TensorStorage(TensorStorage&&) noexcept = default;
  TensorStorage& operator=(TensorStorage&&) noexcept = default;
  ~TensorStorage() {
    // The block goes before the allocator handle. Members are destroyed in reverse order of
    // declaration, which would drop allocator_ first, so the order is spelled out here.
    resource_.reset();
    allocator_.reset();
  }

  std::size_t len_bytes() const { return len_bytes_; }
  std::size_t len() const { return len_bytes_ / sizeof(T); }
  const MemoryResource& resource() const { return *resource_; }
  const AllocatorHandle& allocator() const { return allocator_; }
  // Makes no domain check, so it also hands out Device addresses, which host code must not
  // dereference.
  const T* as_ptr() const { return ptr_; }

  std::span<const T> as_slice() const {
    const MemoryDomain d = resource_->domain();
    // Only Device is refused; Host and Unified memory can both be read through the span.
    if (d.tag == MemoryDomain::Tag::Device) {
      core::internal_failure(core::format("as_slice on non-host-accessible memory (domain={})", d.debug()));
    }
    return {ptr_, len()};
  }
  std::span<T> as_mut_slice() {
    const MemoryDomain d = resource_->domain();
    // The domain is tested before the read-only flag, so a read-only Device block reports its
    // domain.
    if (d.tag == MemoryDomain::Tag::Device) {
      core::internal_failure(core::format("as_mut_slice on non-host-accessible memory (domain={})", d.debug()));
    }
    if (resource_->is_readonly()) core::internal_failure("as_mut_slice on read-only memory");
    return {ptr_, len()};
  }
  // Refuses read-only memory but, unlike as_mut_slice, accepts any domain.
  T* as_mut_ptr() {
    if (resource_->is_readonly()) core::internal_failure("as_mut_ptr on read-only memory");
    return ptr_;
  }

 private:
  T* ptr_;
  std::unique_ptr<MemoryResource> resource_;
  AllocatorHandle allocator_;
  std::size_t len_bytes_;
};

// Every factory validates its input before it reaches the private constructor, so a tensor's shape
// has an element count and byte length that fit in size_t. The storage may hold more elements than
// the shape describes, so element loops should be bounded by numel(), not by storage().len().
template <typename T, std::size_t N>
class Tensor {
 public:
  using Shape = std::array<std::size_t, N>;

  // Non-owning view of `len_bytes` bytes at `ptr`. A longer buffer than the
  // shape needs is accepted.
  [[nodiscard]] static std::expected<Tensor, TensorError> from_raw_parts(const Shape& shape, const void* ptr,
                                                                         std::size_t len_bytes,
                                                                         AllocatorHandle allocator) {
    // Null is refused even when the shape needs no bytes.
    if (ptr == nullptr) return std::unexpected(TensorError::storage(TensorAllocatorError::null_pointer()));
    auto required = checked_len_bytes<T>(shape);
    if (!required) return std::unexpected(required.error());
    // The length must be whole elements and cover the shape. For {1, 1, 2} floats, 8 bytes are
    // required: 10 fails because 10 % 4 is 2, while 12 passes with one spare float.
    if (len_bytes % sizeof(T) != 0 || len_bytes < *required) {
      return std::unexpected(TensorError::element_count_mismatch(*required));
    }
    void* p = const_cast<void*>(ptr);
    // The owner is empty, so the caller must keep the buffer alive for as long as the tensor.
    auto resource = std::make_unique<ForeignResource>(MemoryDomain::host(), p, len_bytes, nullptr, false);
    return Tensor(TensorStorage<T>(static_cast<T*>(p), std::move(resource), std::move(allocator), len_bytes), shape);
  }

  // View over a resource the caller made (NumPy arrays, Python buffers).
  [[nodiscard]] static std::expected<Tensor, TensorError> from_resource(const Shape& shape,
                                                                        std::unique_ptr<MemoryResource> resource,
                                                                        AllocatorHandle allocator) {
    // The resource pointer itself must not be null. On each error return the resource is destroyed
    // with the parameter, which also drops any owner it holds.
    if (resource->as_ptr() == nullptr) {
      return std::unexpected(TensorError::storage(TensorAllocatorError::null_pointer()));
    }
    auto required = checked_len_bytes<T>(shape);
    if (!required) return std::unexpected(required.error());
    const std::size_t len_bytes = resource->len_bytes();
    if (len_bytes % sizeof(T) != 0 || len_bytes < *required) {
      return std::unexpected(TensorError::element_count_mismatch(*required));
    }
    // Read before the resource is moved into the storage, after which the local pointer is null.
    T* p = static_cast<T*>(resource->as_ptr());
    return Tensor(TensorStorage<T>(p, std::move(resource), std::move(allocator), len_bytes), shape);
  }

  // Owning tensor that adopts the vector's buffer (moved, not copied).
  [[nodiscard]] static std::expected<Tensor, TensorError> from_shape_vec_in(const Shape& shape, std::vector<T> data,
                                                                            AllocatorHandle allocator) {
    auto count = element_count(shape);
    if (!count) return std::unexpected(TensorError::shape_overflow({shape.begin(), shape.end()}));
    // The count must match exactly; spare elements are refused here, unlike in the views.
    if (*count != data.size()) return std::unexpected(TensorError::element_count_mismatch(*count));
    // std::vector cannot release its buffer, so the vector itself becomes the
    // owner; the resource reports the capacity in bytes.
    auto* owned = new std::vector<T>(std::move(data));
    // The type-erased owner needs a deleter that casts back to the vector type, so that its
    // destructor runs and frees the buffer.
    std::shared_ptr<void> owner(owned, [](void* v) { delete static_cast<std::vector<T>*>(v); });
    void* p = owned->data();
    // An empty vector may have no buffer. The alignment value serves as a non-null, aligned
    // address that is never dereferenced, as the length is 0.
    if (p == nullptr) p = reinterpret_cast<void*>(alignof(T));
    auto resource = std::make_unique<ForeignResource>(MemoryDomain::host(), p, owned->capacity() * sizeof(T),
                                                      std::move(owner), false);
    // The storage length covers the elements only, not the capacity, so slices end at the last
    // one. The product cannot overflow, since the vector already holds that many elements.
    return Tensor(TensorStorage<T>(static_cast<T*>(p), std::move(resource), std::move(allocator), *count * sizeof(T)),
                  shape);
  }

  // Owning zero-filled tensor; an impossible shape is an internal failure.
  static Tensor zeros_in(const Shape& shape, AllocatorHandle allocator) {
    auto count = element_count(shape);
    if (!count) {
      core::internal_failure(core::format("tensor shape {:?} overflows usize", std::vector<std::size_t>(shape.begin(), shape.end())));
    }
    auto bytes = core::checked_mul(*count, sizeof(T));
    // Keeps the byte length within the range of ptrdiff_t: with 64-bit sizes, 4-byte elements may
    // take at most 2^63 - 4 bytes.
    if (!bytes || *bytes > (std::numeric_limits<std::size_t>::max() >> 1) - sizeof(T) + 1) {
      core::internal_failure("capacity overflow");
    }
    void* block = reinterpret_cast<void*>(std::uintptr_t{1});
    // calloc may return null for zero bytes, which would be mistaken for exhausted memory, so
    // empty tensors skip it.
    if (*bytes != 0) {
      // The block comes straight from calloc; the allocator handle is only stored, not asked for
      // memory.
      block = std::calloc(*bytes, 1);
      if (!block) throw std::bad_alloc();
    }
    // The default Release::Free must stay paired with the calloc above.
    auto resource = std::make_unique<HostResource>(alignof(T), *bytes, block);
    return Tensor(TensorStorage<T>(static_cast<T*>(block), std::move(resource), std::move(allocator), *bytes), shape);
  }

  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  const TensorStorage<T>& storage() const { return storage_; }
  TensorStorage<T>& storage() { return storage_; }
  std::size_t numel() const { return element_count(shape_).value_or(0); }

 private:
  // Strides can saturate only in a shape with a zero extent, such as {0, 2^40, 2^40}; in other
  // shapes each stride divides an element count already known to fit.
  Tensor(TensorStorage<T> storage, const Shape& shape)
      : storage_(std::move(storage)), shape_(shape), strides_(row_major_strides(shape)) {}

  TensorStorage<T> storage_;
  Shape shape_;
  Shape strides_;
};

}  // namespace mivra::tensor
