/*
 * Pins the behaviour of the host allocator, the memory resources, the error texts and the tensor
 * factories with exact sizes and strings. Recoverable refusals are read from the returned expected
 * or null pointer, while broken preconditions must surface as core::InternalFailure. Messages are
 * compared literally, so rewording one means changing its test too. The views borrow local
 * buffers, which are declared before them and so outlive them.
 */
#include "mivra/tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace mivra::tensor {
namespace {

TEST(CpuAllocator, ZeroBytesObtainsNoMemory) {
  auto r = host_alloc()->allocate({0, 64});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->len_bytes(), 0u);
  // The address must be non-null even without memory behind it, because from_resource refuses a
  // null one.
  EXPECT_NE((*r)->as_ptr(), nullptr);
}

TEST(CpuAllocator, BlocksAreAlignedAndZeroFilled) {
  // Includes sizes that are no multiple of their alignment (10 at 64, 3 at 16), for which
  // len_bytes must still report the requested size, and a 1 MiB block with no alignment demand.
  const struct {
    std::size_t size, align;
  } cases[] = {{10, 64}, {100, 4}, {4096, 64}, {3, 16}, {1 << 20, 1}};
  for (const auto& c : cases) {
    auto r = host_alloc()->allocate({c.size, c.align});
    ASSERT_TRUE(r);
    const auto* p = static_cast<const std::uint8_t*>((*r)->as_ptr());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.align, 0u);
    EXPECT_EQ((*r)->len_bytes(), c.size);
    for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ((*r)->domain(), MemoryDomain::host());
    EXPECT_FALSE((*r)->is_readonly());
  }
}

TEST(AlignedBlock, AlignsZeroesAndRefusesWhatItCannotServe) {
  // Covers both the calloc and the malloc route. Contents are checked only for the first, since
  // malloc leaves them unspecified.
  for (const bool zeroed : {true, false}) {
    for (const std::size_t align : {1, 8, 16, 64, 4096}) {
      for (const std::size_t len : {1, 63, 65, 1 << 20}) {
        auto* p = static_cast<std::uint8_t*>(alloc_aligned_block(len, align, zeroed));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
        if (zeroed) {
          for (std::size_t i = 0; i < len; ++i) ASSERT_EQ(p[i], 0) << i;
        }
        p[0] = p[len - 1] = 1;  // the whole block is usable
        free_aligned_block(p);
      }
    }
  }
  // 48 is not a power of two.
  EXPECT_EQ(alloc_aligned_block(16, 48, true), nullptr);
  // Adding room for the alignment to SIZE_MAX - 8 would wrap around to a small size, so the
  // request must fail instead.
  EXPECT_EQ(alloc_aligned_block(SIZE_MAX - 8, 64, true), nullptr);
  free_aligned_block(nullptr);
}

TEST(CpuAllocator, HugeAlignmentFails) {
  // The alignment is a valid power of two and the size is tiny, so this pins how an unservable
  // alignment is reported: as an error value with the null-pointer text, not an exception.
  auto r = host_alloc()->allocate({16, std::size_t{1} << 32});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Null pointer");
}

TEST(CpuAllocator, ConcurrentFirstUseSharesOneAllocator) {
  AllocatorHandle a, b;
  std::thread t1([&] { a = host_alloc(); });
  std::thread t2([&] { b = host_alloc(); });
  // Both joins must come before the comparison, as they make the threads' writes to a and b
  // visible here.
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
}

TEST(MemoryDomain, DebugText) {
  EXPECT_EQ(MemoryDomain::host().debug(), "Host");
  EXPECT_EQ(MemoryDomain::device(3).debug(), "Device { id: 3 }");
  // The id is signed and is printed as such.
  EXPECT_EQ(MemoryDomain::unified(-1).debug(), "Unified { id: -1 }");
}

TEST(ForeignResource, ReleasesOwnerOnceAndKeepsBytes) {
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  int released = 0;
  {
    // The deleter only counts, as the bytes live on the stack. Moving the handle into the resource
    // leaves it the sole owner, so the count goes from 0 to 1 exactly when the inner scope ends.
    std::shared_ptr<void> owner(static_cast<void*>(bytes), [&](void*) { ++released; });
    ForeignResource r(MemoryDomain::unified(2), bytes, 4, std::move(owner), true);
    EXPECT_EQ(r.domain(), MemoryDomain::unified(2));
    EXPECT_TRUE(r.is_readonly());
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  EXPECT_EQ(bytes[3], 4);
}

TEST(AllocatorError, Messages) {
  EXPECT_EQ(TensorAllocatorError::invalid_layout("bad").message(), "Invalid tensor layout bad");
  EXPECT_EQ(TensorAllocatorError::allocation_failed("x").message(), "Allocation failed: x");
  EXPECT_EQ(TensorAllocatorError::unsupported_allocation().message(),
            "Cannot allocate with this allocator \xE2\x80\x94 use from_borrowed or a wrapping constructor");
}

TEST(TensorError, Messages) {
  EXPECT_EQ(TensorError::cast_failed().message(), "Failed to cast data");
  EXPECT_EQ(TensorError::element_count_mismatch(8).message(),
            "The number of elements in the data does not match the shape of the tensor: 8");
  EXPECT_EQ(TensorError::index_out_of_bounds(9).message(), "Index out of bounds. The index 9 is out of bounds.");
  EXPECT_EQ(TensorError::storage(TensorAllocatorError::null_pointer()).message(),
            "Error with the tensor storage: Null pointer");
  EXPECT_EQ(TensorError::dimension_mismatch("d").message(), "Dimension mismatch: d");
  EXPECT_EQ(TensorError::unsupported_operation("u").message(), "Unsupported operation: u");
  EXPECT_EQ(TensorError::shape_overflow({4294967296ull, 4294967296ull, 2}).message(),
            "The shape [4294967296, 4294967296, 2] overflows usize");
  EXPECT_EQ(TensorError::invalid_layout("l").message(), "Invalid tensor layout: l");
}

TEST(Tensor, FromRawPartsChecks) {
  // Aligned because the same bytes are also viewed as floats.
  alignas(8) std::uint8_t buf[64] = {};
  // The payload is the byte length the shape requires, and 0 where the case succeeds. Of the
  // failures, 10 bytes cover the 8 needed but are not whole floats, and 3 bytes are fewer than the
  // 4 needed.
  const struct {
    bool f32;
    Tensor<float, 3>::Shape shape;
    std::size_t len;
    bool ok;
    std::size_t payload;
  } cases[] = {
      {true, {1, 1, 2}, 10, false, 8}, {true, {1, 1, 2}, 12, true, 0},
      {false, {2, 2, 1}, 3, false, 4}, {false, {2, 2, 1}, 5, true, 0},
  };
  for (const auto& c : cases) {
    if (c.f32) {
      auto t = Tensor<float, 3>::from_raw_parts(c.shape, buf, c.len, host_alloc());
      ASSERT_EQ(t.has_value(), c.ok);
      if (c.ok) {
        // The storage keeps the full length given, 12 bytes here, not the 8 that the shape needs.
        EXPECT_EQ(t->storage().len_bytes(), c.len);
      } else {
        EXPECT_EQ(t.error(), TensorError::element_count_mismatch(c.payload));
      }
    } else {
      auto t = Tensor<std::uint8_t, 3>::from_raw_parts(c.shape, buf, c.len, host_alloc());
      ASSERT_EQ(t.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(t.error(), TensorError::element_count_mismatch(c.payload));
      }
    }
  }
  // One byte would satisfy this shape, so only the null pointer can cause the failure.
  auto null = Tensor<std::uint8_t, 3>::from_raw_parts({1, 1, 1}, nullptr, 1, host_alloc());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), "Error with the tensor storage: Null pointer");
}

TEST(Tensor, ShapeOverflowAndEmptyExtent) {
  std::uint8_t b = 0;
  // The zero extent makes the required length 0, so the two 2^40 extents do not count as an
  // overflow and a zero-length buffer is enough.
  auto empty = Tensor<std::uint8_t, 3>::from_raw_parts({0, std::size_t{1} << 40, std::size_t{1} << 40}, &b, 0,
                                                       host_alloc());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->numel(), 0u);
  // 2^32 * 2^32 is already 2^64, one past the largest 64-bit size. The shape is refused before the
  // length is compared, so the one-byte buffer is never read.
  auto big = Tensor<std::uint8_t, 3>::from_raw_parts({4294967296ull, 4294967296ull, 2}, &b, 1, host_alloc());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "The shape [4294967296, 4294967296, 2] overflows usize");
  // The element count fits but the byte length of 4-byte elements does not.
  auto bytes = Tensor<float, 3>::from_raw_parts({std::size_t{1} << 62, 1, 1}, &b, 4, host_alloc());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), TensorError::Kind::ShapeOverflow);
}

TEST(Tensor, RowMajorStrides) {
  // The rank is written out because it cannot be deduced from a braced list.
  EXPECT_EQ(row_major_strides<3>({4, 5, 3}), (std::array<std::size_t, 3>{15, 3, 1}));
  EXPECT_EQ(row_major_strides<4>({2, 3, 4, 5}), (std::array<std::size_t, 4>{60, 20, 5, 1}));
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // The middle stride is 2^40, and multiplying it by the next 2^40 would give 2^80, so the first
  // stride saturates.
  EXPECT_EQ(row_major_strides<3>({1, std::size_t{1} << 40, std::size_t{1} << 40})[0], max);
}

TEST(Tensor, FromShapeVecIn) {
  auto bad = Tensor<std::uint8_t, 3>::from_shape_vec_in({2, 2, 1}, std::vector<std::uint8_t>(3), host_alloc());
  ASSERT_FALSE(bad);
  // The payload here is the element count, 2 * 2 * 1 = 4, against the 3 supplied.
  EXPECT_EQ(bad.error(), TensorError::element_count_mismatch(4));
  auto ok = Tensor<float, 3>::from_shape_vec_in({1, 2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}, host_alloc());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->storage().as_slice()[5], 6.0f);
  // Six floats of 4 bytes, whatever capacity the vector had.
  EXPECT_EQ(ok->storage().len_bytes(), 24u);
}

TEST(Tensor, ZerosIn) {
  auto t = Tensor<float, 4>::zeros_in({1, 3, 2, 2}, host_alloc());
  EXPECT_EQ(t.storage().as_slice().size(), 12u);
  for (float v : t.storage().as_slice()) EXPECT_EQ(v, 0.0f);
  auto empty = Tensor<float, 4>::zeros_in({1, 0, 5, 5}, host_alloc());
  EXPECT_EQ(empty.storage().len_bytes(), 0u);
  // The first two extents alone overflow the element count, so zeros_in fails before it requests
  // memory.
  const Tensor<float, 4>::Shape huge{std::size_t{1} << 32, std::size_t{1} << 32, 2, 1};
  using T4 = Tensor<float, 4>;
  EXPECT_THROW(T4::zeros_in(huge, host_alloc()), core::InternalFailure);
}

TEST(TensorStorage, SliceRefusals) {
  float data[4] = {};
  // The domain is only a label on the local array, so Device and Unified cases need no such
  // hardware. The 16 bytes fit {1, 2, 2} floats exactly, which is why the result is dereferenced
  // unchecked.
  auto make = [&](MemoryDomain d, bool ro) {
    auto res = std::make_unique<ForeignResource>(d, data, sizeof data, nullptr, ro);
    return std::move(*Tensor<float, 3>::from_resource({1, 2, 2}, std::move(res), host_alloc()));
  };
  auto unified = make(MemoryDomain::unified(0), false);
  EXPECT_EQ(unified.storage().as_slice().size(), 4u);
  auto ro = make(MemoryDomain::host(), true);
  // Caught by hand because EXPECT_THROW would not compare the text; FAIL() is reached only if
  // nothing was thrown.
  try {
    ro.storage().as_mut_slice();
    FAIL();
  } catch (const core::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "as_mut_slice on read-only memory");
  }
  EXPECT_THROW(ro.storage().as_mut_ptr(), core::InternalFailure);
  auto dev = make(MemoryDomain::device(3), false);
  try {
    dev.storage().as_slice();
    FAIL();
  } catch (const core::InternalFailure& e) {
    EXPECT_STREQ(e.what(), "as_slice on non-host-accessible memory (domain=Device { id: 3 })");
  }
}

}  // namespace
}  // namespace mivra::tensor
