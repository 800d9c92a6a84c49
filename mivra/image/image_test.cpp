/*
 * Checks how images are built from borrowed buffers, vectors and fill values, and pins the exact
 * text of the errors. The construction tests compare whole ImageError values, which fixes both the
 * layer that rejects an input and the numbers it reports. The remaining tests cover the overflow
 * check on sizes, one message or more for each error kind, and the debug names of the enums. No
 * state is shared between tests.
 */
#include "mivra/image/image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mivra::image {
namespace {

// A 4 x 2 image with 3 channels needs 4 * 2 * 3 = 24 bytes; one byte less and one byte more fail
// at different layers.
TEST(Image, FromRawPartsCoversBufferExactly) {
  std::uint8_t buf[32] = {};
  const ImageSize size{4, 2};
  auto short_buf = Image<std::uint8_t, 3>::from_raw_parts(size, buf, 23);
  ASSERT_FALSE(short_buf);
  // Too short is refused by the tensor itself, so the error arrives wrapped as Kind::Tensor.
  EXPECT_EQ(short_buf.error(), ImageError::tensor(tensor::TensorError::element_count_mismatch(24)));
  auto long_buf = Image<std::uint8_t, 3>::from_raw_parts(size, buf, 25);
  ASSERT_FALSE(long_buf);
  // Too long gets past the tensor; Image::from_tensor then compares the storage length, 25 /
  // sizeof(uint8_t) = 25, with the 24 elements of the shape.
  EXPECT_EQ(long_buf.error(), ImageError::data_length_mismatch(25, 24));
  EXPECT_EQ(long_buf.error().message(), "Data length (25) does not match the image size (24)");
  auto ok = Image<std::uint8_t, 3>::from_raw_parts(size, buf, 24);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width(), 4u);
  EXPECT_EQ(ok->height(), 2u);
  EXPECT_EQ(ok->as_slice().size(), 24u);
}

TEST(Image, FromRawPartsEdgeCases) {
  // Aligned for float, so that the length is the only thing wrong with the first call.
  alignas(4) std::uint8_t buf[16] = {};
  auto f = Image<float, 1>::from_raw_parts({2, 2}, buf, 15);
  ASSERT_FALSE(f);
  // The number reported is in bytes, 2 * 2 * 4 = 16, not the 4 elements of the shape.
  EXPECT_EQ(f.error().message(), "The number of elements in the data does not match the shape of the tensor: 16");
  // A zero width gives an element count of 0, which a length of 0 matches, so an empty image is
  // valid.
  auto empty = Image<std::uint8_t, 1>::from_raw_parts({0, 5}, buf, 0);
  EXPECT_TRUE(empty);
  // Emptiness does not excuse a surplus: 4 bytes are found where 0 are required.
  auto empty4 = Image<std::uint8_t, 1>::from_raw_parts({0, 5}, buf, 4);
  ASSERT_FALSE(empty4);
  EXPECT_EQ(empty4.error(), ImageError::data_length_mismatch(4, 0));
}

TEST(Image, NewInAndFromSizeVal) {
  // new_in compares the vector's size with checked_len before it builds a tensor, so the mismatch
  // is reported as an image error.
  auto bad = Image<std::uint8_t, 1>::new_in({2, 2}, std::vector<std::uint8_t>(5), tensor::host_alloc());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ImageError::data_length_mismatch(5, 4));
  // A value equal to T{} takes the zeros_in path, while the 7 below goes through a filled vector
  // and new_in.
  auto z = Image<float, 3>::from_size_val({3, 2}, 0.0f);
  ASSERT_TRUE(z);
  ASSERT_EQ(z->as_slice().size(), 18u);
  for (float v : z->as_slice()) EXPECT_EQ(v, 0.0f);
  auto seven = Image<std::uint8_t, 1>::from_size_val({3, 1}, 7);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->as_slice()[2], 7);
  auto u16 = Image<std::uint16_t, 1>::new_({1, 1}, {9});
  ASSERT_TRUE(u16);
  EXPECT_EQ(u16->as_slice()[0], 9);
}

TEST(Image, CheckedLen) {
  // With a 64-bit size_t, 2^33 * 2^33 = 2^66 no longer fits, even before the channels are
  // multiplied in.
  const std::size_t big = std::size_t{1} << 33;
  auto r = checked_len({big, big}, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The shape [8589934592, 8589934592, 3] overflows usize");
  // A zero dimension returns 0 before any multiplication.
  EXPECT_EQ(checked_len({0, big}, 3).value(), 0u);
  EXPECT_EQ(checked_len({4, 2}, 3).value(), 24u);
}

// The sigma rows also pin how -0, NaN and infinities are printed. NaN has to be tested through the
// text, since an error that holds it does not equal itself.
TEST(ImageError, Messages) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    ImageError e;
    const char* want;
  } cases[] = {
      {ImageError::incompatible_pixel_types(), "Incompatible pixel types"},
      {ImageError::data_not_initialized(), "Image data is not initialized"},
      {ImageError::not_contiguous(), "Image data is not contiguous"},
      {ImageError::tensor(tensor::TensorError::storage(tensor::TensorAllocatorError::null_pointer())),
       "Error with the tensor storage: Null pointer"},
      {ImageError::invalid_image_size(1, 2, 3, 4), "Invalid image size (1, 2) mismatch (3, 4)"},
      {ImageError::data_length_mismatch(5, 6), "Data length (5) does not match the image size (6)"},
      {ImageError::cast_failed(), "Failed to cast image data"},
      {ImageError::channel_index_out_of_bounds(3, 3), "Channel index 3 is out of bounds 3"},
      {ImageError::pixel_out_of_bounds(7, 8, 4, 4), "Pixel coordinate (7, 8) is out of bounds (4, 4)"},
      {ImageError::invalid_histogram_bins(0), "Invalid number of bins 0"},
      {ImageError::singular_matrix(), "Cannot compute the determinant: matrix is singular"},
      {ImageError::invalid_kernel_length(2, 4), "Invalid kernel length 2 and 4"},
      {ImageError::invalid_sigma(0.0f, 1.5f), "Invalid sigma values 0 and 1.5"},
      {ImageError::invalid_sigma(-0.0f, 0.1f), "Invalid sigma values -0 and 0.1"},
      {ImageError::invalid_sigma(nan, -inf), "Invalid sigma values NaN and -inf"},
      {ImageError::unsupported_channel_count(5), "Unsupported channel count 5"},
      {ImageError::unsupported_interpolation(InterpolationMode::Lanczos), "Unsupported interpolation mode: Lanczos"},
      {ImageError::no_direct_conversion(ColorSpace::Hsv, ColorSpace::Lab),
       "no direct Hsv->Lab color conversion; convert via Rgb"},
      {ImageError::color_space_tag_mismatch(ColorSpace::Gray, ColorSpace::Rgb),
       "cannot recover DynImage tagged Gray as Rgb"},
      {ImageError::host_only_operation(), "operation not supported on device memory; copy to host first"},
      {ImageError::residency_mismatch(), "source and destination have different residency (host vs device)"},
      {ImageError::device_error("oops"), "CUDA error: oops"},
      {ImageError::device_image_expected(),
       "expected a device-resident image (upload with `to_cuda`, or allocate with `zeros_cuda`)"},
      {ImageError::device_mismatch(),
       "source and destination device images are on different CUDA devices; move both to one device"},
      {ImageError::pixel_format_mismatch(PixelFormat::U8, PixelFormat::F32),
       "pixel format mismatch: expected U8, got F32"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.want);
}

TEST(ImageTypes, DebugNames) {
  EXPECT_EQ(debug_name(ColorSpace::LinearRgb), "LinearRgb");
  EXPECT_EQ(debug_name(ColorSpace::Yuv), "Yuv");
  // Yuv is the last color space, so its value must stay kColorSpaceCount - 1; an insertion before
  // it breaks this line.
  EXPECT_EQ(static_cast<int>(ColorSpace::Yuv), 12);
  EXPECT_EQ(debug_name(PixelFormat::U16), "U16");
  EXPECT_EQ(debug_name(InterpolationMode::Bicubic), "Bicubic");
}

}  // namespace
}  // namespace mivra::image
