// Own JPEG engine on libjpeg. libjpeg reports fatal errors through
// error_exit, which longjmps back: each setjmp lives in a small function below
// that owns no object with a destructor; the C++ objects live in the callers.
#include <cstdio>  // jpeglib.h needs FILE

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "mivra/core/fmt.hpp"
#include "mivra/io/jpeg.hpp"

namespace mivra::io {
namespace {

// pub must stay the first member: libjpeg only knows the address of pub, and on_error_exit casts
// that address back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// cinfo still describes the error, and stays in message for the caller to read.
void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_output_message(j_common_ptr) {}  // warnings are tolerated silently

void init_errors(ErrorManager* err) {
  // Fills in the default handlers, so the two replacements have to come after it.
  jpeg_std_error(&err->pub);
  err->pub.error_exit = on_error_exit;
  err->pub.output_message = on_output_message;
  err->message[0] = '\0';
}

// A decompressor; plain data only, so the guarded functions may take it.
struct Decompressor {
  jpeg_decompress_struct info;
  ErrorManager err;
  // Set once jpeg_create_decompress has succeeded; tells the holder whether info has to be
  // destroyed.
  bool created;
};

[[gnu::noinline]] bool create_decompress_guarded(Decompressor* d) {
  init_errors(&d->err);
  // The error manager must be in place before jpeg_create_decompress, which can itself fail
  // through error_exit.
  d->info.err = &d->err.pub;
  if (setjmp(d->err.jump)) return false;
  jpeg_create_decompress(&d->info);
  d->created = true;
  return true;
}

[[gnu::noinline]] bool read_header_guarded(Decompressor* d, const std::uint8_t* data, std::size_t size, int* result) {
  // Each guarded function arms the jump buffer again, because the frame recorded by the previous
  // one is gone once that function has returned.
  if (setjmp(d->err.jump)) return false;
  // libjpeg keeps a pointer to data and does not copy it, so the bytes must stay alive until
  // decode_guarded is done.
  jpeg_mem_src(&d->info, data, static_cast<unsigned long>(size));
  *result = jpeg_read_header(&d->info, FALSE);
  return true;
}

// Decodes every row into dst (rows of row_bytes) in colour space `space`.
[[gnu::noinline]] bool decode_guarded(Decompressor* d, J_COLOR_SPACE space, std::uint8_t* dst,
                                      std::size_t row_bytes) {
  if (setjmp(d->err.jump)) return false;
  // jpeg_read_header chooses a default output colour space, so this has to follow it, and it must
  // precede jpeg_start_decompress, which fixes the conversion.
  d->info.out_color_space = space;
  jpeg_start_decompress(&d->info);
  JSAMPROW rows[16];
  // libjpeg may deliver fewer rows than asked for, so the position is taken from output_scanline
  // each time. dst must have room for output_height rows of row_bytes; nothing here checks that.
  while (d->info.output_scanline < d->info.output_height) {
    const JDIMENSION y = d->info.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(16, d->info.output_height - y);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = dst + (y + i) * row_bytes;
    // With no row delivered output_scanline does not move, and the loop would spin forever.
    if (jpeg_read_scanlines(&d->info, rows, n) == 0) break;
  }
  return true;
}

// Owns the decompressor in the caller's frame, outside the guarded functions, so a longjmp never
// skips this destructor. It cannot be copied because info.err points into the same object.
class DecompressorHolder {
 public:
  // Zeroing makes created false, so a holder whose creation failed or never ran destroys nothing.
  DecompressorHolder() { std::memset(&d_, 0, sizeof d_); }
  ~DecompressorHolder() {
    if (d_.created) jpeg_destroy_decompress(&d_.info);
  }
  DecompressorHolder(const DecompressorHolder&) = delete;
  DecompressorHolder& operator=(const DecompressorHolder&) = delete;
  Decompressor* get() { return &d_; }

 private:
  Decompressor d_;
};

// Meaningful after a guarded function has returned false, when message holds libjpeg's text.
IoError decoder_error(const Decompressor* d) { return IoError::jpeg_decoding(d->err.message); }

struct Header {
  std::size_t width, height;
  int components;
};

// Steps shared by the probe and the decoders: headers, image info, side and
// pixel limits.
IoResult<Header> read_header(Decompressor* d, std::span<const std::uint8_t> src) {
  if (!create_decompress_guarded(d)) return std::unexpected(decoder_error(d));
  int rc = 0;
  if (!read_header_guarded(d, src.data(), src.size(), &rc)) return std::unexpected(decoder_error(d));
  // Called with FALSE, jpeg_read_header accepts a stream that has tables but no image and raises
  // no error, so there is no libjpeg text to report.
  if (rc != JPEG_HEADER_OK) {
    return std::unexpected(IoError::jpeg_decoding_library("Failed to find image info from its metadata"));
  }
  const std::size_t w = d->info.image_width, h = d->info.image_height;
  // Checked before the pixel limit, so an image that breaks both limits is reported for its side.
  if (w > kMaxJpegDecodeSide || h > kMaxJpegDecodeSide) {
    return std::unexpected(IoError::jpeg_decoding(core::format(
        "Image of {}x{} is larger than the decoder's limit of {} pixels per side", w, h, kMaxJpegDecodeSide)));
  }
  if (exceeds_pixel_limit(w, h)) return std::unexpected(IoError::pixel_limit_exceeded(w, h));
  return Header{w, h, d->info.num_components};
}

// Plain data for the guarded compressor functions.
struct Compressor {
  jpeg_compress_struct info;
  ErrorManager err;
  bool created;
  unsigned char* buffer;  // libjpeg's growing output buffer (malloc)
  unsigned long size;
};

[[gnu::noinline]] bool compress_guarded(Compressor* c, const std::uint8_t* pixels, JDIMENSION width,
                                        JDIMENSION height, int components, int quality, bool subsample) {
  init_errors(&c->err);
  c->info.err = &c->err.pub;
  if (setjmp(c->err.jump)) return false;
  jpeg_create_compress(&c->info);
  c->created = true;
  // Buffer and size are still zero from the holder, which makes libjpeg allocate the output
  // itself. Both are final once jpeg_finish_compress has run.
  jpeg_mem_dest(&c->info, &c->buffer, &c->size);
  c->info.image_width = width;
  c->info.image_height = height;
  c->info.input_components = components;
  c->info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space, so that must be set first, and resets the sampling factors, so those are
  // set afterwards.
  jpeg_set_defaults(&c->info);
  jpeg_set_quality(&c->info, quality, TRUE);
  if (components == 3) {
    // Factor 2 gives the first component twice the resolution of the other two in both directions:
    // a 16x16 block keeps 8x8 samples of each chroma component. Factor 1 keeps all three at full
    // resolution.
    const int f = subsample ? 2 : 1;
    c->info.comp_info[0].h_samp_factor = f;
    c->info.comp_info[0].v_samp_factor = f;
    for (int i = 1; i < 3; ++i) {
      c->info.comp_info[i].h_samp_factor = 1;
      c->info.comp_info[i].v_samp_factor = 1;
    }
  }
  jpeg_start_compress(&c->info, TRUE);
  const std::size_t row_bytes = std::size_t{width} * components;
  JSAMPROW rows[16];
  // Rows go in batches of up to 16: a height of 40 is written as 16, 16 and 8.
  while (c->info.next_scanline < height) {
    const JDIMENSION y = c->info.next_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(16, height - y);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = const_cast<JSAMPROW>(pixels + (y + i) * row_bytes);
    jpeg_write_scanlines(&c->info, rows, n);
  }
  jpeg_finish_compress(&c->info);
  return true;
}

class CompressorHolder {
 public:
  CompressorHolder() { std::memset(&c_, 0, sizeof c_); }
  ~CompressorHolder() {
    if (c_.created) jpeg_destroy_compress(&c_.info);
    // The output belongs to the holder, so the encoded bytes must be copied out before it goes out
    // of scope.
    std::free(c_.buffer);
  }
  CompressorHolder(const CompressorHolder&) = delete;
  CompressorHolder& operator=(const CompressorHolder&) = delete;
  Compressor* get() { return &c_; }

 private:
  Compressor c_;
};

}  // namespace

IoResult<image::ImageLayout> decode_image_jpeg_layout(std::span<const std::uint8_t> src) {
  DecompressorHolder holder;
  auto header = read_header(holder.get(), src);
  if (!header) return std::unexpected(header.error());
  // The component count is passed on as found, so a four-component file has a layout although
  // decode_jpeg_into refuses it.
  return image::ImageLayout{{header->width, header->height},
                            static_cast<std::uint8_t>(header->components),
                            image::PixelFormat::U8};
}

IoResult<> decode_jpeg_into(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::size_t width,
                            std::size_t height, std::uint8_t channels) {
  {
    // This decompressor serves the checks alone and is released at the end of the block, before
    // the second one is created.
    DecompressorHolder first;
    auto header = read_header(first.get(), src);
    if (!header) return std::unexpected(header.error());
    const int n = header->components;
    // A supported count that differs from the destination is a mismatch; other counts, such as 4,
    // fall to the next check whatever channels is.
    if ((n == 1 || n == 3) && n != channels) {
      return std::unexpected(IoError::jpeg_decoding_library(core::format(
          "Channel mismatch: JPEG has {} components but destination expects {}", n, channels)));
    }
    if (n != 1 && n != 3) {
      return std::unexpected(IoError::jpeg_decoding_library(
          core::format("Unsupported JPEG component count: {}. Expected 1 (grayscale) or 3 (RGB)", n)));
    }
    if (header->width != width || header->height != height) {
      return std::unexpected(IoError::image_size_mismatch(header->height, header->width, height, width));
    }
  }
  // Sizes are within the pixel limit here.
  if (dst.size() != width * height * channels) {
    return std::unexpected(IoError::buffer_size_mismatch(dst.size(), width * height * channels));
  }
  DecompressorHolder second;
  Decompressor* d = second.get();
  int rc = 0;
  // rc is not looked at again, because the same bytes already gave JPEG_HEADER_OK above.
  if (!create_decompress_guarded(d) || !read_header_guarded(d, src.data(), src.size(), &rc)) {
    return std::unexpected(decoder_error(d));
  }
  if (width == 0 || height == 0) return {};
  if (!decode_guarded(d, channels == 1 ? JCS_GRAYSCALE : JCS_RGB, dst.data(), width * channels)) {
    return std::unexpected(decoder_error(d));
  }
  return {};
}

IoResult<> decode_image_jpeg_rgb8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 3>& dst) {
  // The image is not resized: dst must already have the JPEG's dimensions, or the call fails with
  // ImageSizeMismatch.
  return decode_jpeg_into(src, dst.as_slice_mut(), dst.width(), dst.height(), 3);
}

IoResult<> decode_image_jpeg_mono8(std::span<const std::uint8_t> src, image::Image<std::uint8_t, 1>& dst) {
  return decode_jpeg_into(src, dst.as_slice_mut(), dst.width(), dst.height(), 1);
}

IoResult<> encode_jpeg_pixels(std::span<const std::uint8_t> pixels, std::size_t width, std::size_t height,
                              std::uint8_t components, std::uint8_t quality, std::vector<std::uint8_t>& out) {
  // Has to come before the product and the casts below: with sides up to 65535, three components
  // give at most 12884508675 bytes, which fits 64 bits, and both sides fit JDIMENSION.
  if (width > kMaxJpegSide || height > kMaxJpegSide) {
    return std::unexpected(IoError::side_length_exceeded(width, height));
  }
  if (pixels.size() != width * height * components) {
    return std::unexpected(IoError::jpeg_encoding(
        core::format("pixel buffer length {} != expected {}", pixels.size(), width * height * components)));
  }
  // A quality of 0 becomes 1, and 101 to 255 become 100.
  const int q = std::clamp<int>(quality, 1, 100);
  CompressorHolder holder;
  Compressor* c = holder.get();
  // Colour is subsampled up to quality 89 and kept at full resolution from 90; with one component
  // the flag has no effect.
  if (!compress_guarded(c, pixels.data(), static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height), components,
                        q, quality < 90)) {
    return std::unexpected(IoError::jpeg_encoding(c->err.message));
  }
  // Appends, so what out already held stays in front, and the error returns above leave it
  // untouched.
  out.insert(out.end(), c->buffer, c->buffer + c->size);
  return {};
}

IoResult<> encode_image_jpeg_rgb8(const image::Image<std::uint8_t, 3>& image, std::uint8_t quality,
                                  std::vector<std::uint8_t>& out) {
  return encode_jpeg_pixels(image.as_slice(), image.width(), image.height(), 3, quality, out);
}

}  // namespace mivra::io
