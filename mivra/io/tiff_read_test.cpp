// TIFF strip reading: uncompressed strips in every layout a file may give
// them (rows per strip that do not divide the height, strips out of order or
// apart, big-endian samples, bits stored in reverse, strips past the end),
// from bytes and from a file, at one thread and at many.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mivra/core/fmt.hpp"
#include "mivra/io/tiff.hpp"
#include "mivra/testing/testing.hpp"

namespace mivra::io {
namespace {

// An uncompressed (or deflated) strip TIFF: header, directory, then the
// strips; samples are given in native order.
struct StripTiff {
  std::size_t width = 0, height = 0, channels = 1, bytes = 1;  // bytes per sample: 1 or 2
  std::uint32_t rows_per_strip = 1;
  bool big_endian = false;
  bool reversed = false;   // strips stored last first
  std::size_t gap = 0;     // spare bytes before every odd strip
  std::uint16_t fill_order = 1;
  std::uint16_t planar = 1;
  bool deflate = false;
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian) : big_(big_endian) {}
  void u16(std::size_t at, std::uint32_t v) { put(at, v, 2); }
  void u32(std::size_t at, std::uint32_t v) { put(at, v, 4); }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  void put(std::size_t at, std::uint32_t v, int n) {
    if (out_.size() < at + n) out_.resize(at + n);
    for (int i = 0; i < n; ++i) out_[at + i] = static_cast<std::uint8_t>(v >> 8 * (big_ ? n - 1 - i : i));
  }
  bool big_;
  std::vector<std::uint8_t> out_;
};

std::vector<std::uint8_t> build(const StripTiff& f, const std::vector<std::uint8_t>& samples) {
  const std::size_t row = f.width * f.channels * f.bytes;
  const std::size_t strips = (f.height + f.rows_per_strip - 1) / f.rows_per_strip;
  std::vector<std::vector<std::uint8_t>> data(strips);
  for (std::size_t s = 0; s < strips; ++s) {
    const std::size_t y0 = s * f.rows_per_strip, y1 = std::min(f.height, y0 + f.rows_per_strip);
    data[s].assign(samples.begin() + y0 * row, samples.begin() + y1 * row);
    if (f.big_endian && f.bytes == 2) {
      for (std::size_t i = 0; i + 1 < data[s].size(); i += 2) std::swap(data[s][i], data[s][i + 1]);
    }
    if (f.deflate) {
      uLongf n = compressBound(data[s].size());
      std::vector<std::uint8_t> z(n);
      EXPECT_EQ(compress(z.data(), &n, data[s].data(), data[s].size()), Z_OK);
      z.resize(n);
      data[s] = std::move(z);
    }
  }
  // Entries in tag order; arrays past the directory, strips after them.
  constexpr std::size_t kEntries = 12, kIfd = 8;
  const std::size_t arrays = kIfd + 2 + 12 * kEntries + 4;
  const std::size_t bps_at = arrays, fmt_at = bps_at + 2 * f.channels, offsets_at = fmt_at + 2 * f.channels,
                    counts_at = offsets_at + 4 * strips;
  std::size_t at = counts_at + 4 * strips;
  TiffBuilder b(f.big_endian);
  auto& out = b.bytes();
  out = {static_cast<std::uint8_t>(f.big_endian ? 'M' : 'I'), static_cast<std::uint8_t>(f.big_endian ? 'M' : 'I')};
  b.u16(2, 42);
  b.u32(4, kIfd);
  b.u16(kIfd, kEntries);
  std::size_t entry = kIfd + 2;
  const auto tag = [&](std::uint16_t code, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    b.u16(entry, code);
    b.u16(entry + 2, type);
    b.u32(entry + 4, count);
    if (type == 3 && count == 1) {
      b.u16(entry + 8, value);
    } else {
      b.u32(entry + 8, value);
    }
    entry += 12;
  };
  const auto n = static_cast<std::uint32_t>(strips);
  const auto c = static_cast<std::uint32_t>(f.channels);
  tag(256, 4, 1, static_cast<std::uint32_t>(f.width));
  tag(257, 4, 1, static_cast<std::uint32_t>(f.height));
  tag(258, 3, c, c == 1 ? 8 * f.bytes : bps_at);
  tag(259, 3, 1, f.deflate ? 8 : 1);
  tag(262, 3, 1, f.channels == 3 ? 2 : 1);
  tag(266, 3, 1, f.fill_order);
  tag(273, 4, n, n == 1 ? 0 : offsets_at);
  tag(277, 3, 1, c);
  tag(278, 4, 1, f.rows_per_strip);
  tag(279, 4, n, n == 1 ? static_cast<std::uint32_t>(data[0].size()) : counts_at);
  tag(284, 3, 1, f.planar);
  tag(339, 3, c, c == 1 ? 1 : fmt_at);
  b.u32(entry, 0);
  for (std::size_t i = 0; i < f.channels; ++i) {
    b.u16(bps_at + 2 * i, static_cast<std::uint32_t>(8 * f.bytes));
    b.u16(fmt_at + 2 * i, 1);
  }
  for (std::size_t k = 0; k < strips; ++k) {
    const std::size_t s = f.reversed ? strips - 1 - k : k;
    if (s % 2 == 1) at += f.gap;
    const auto offset = static_cast<std::uint32_t>(at);
    if (n == 1) {
      b.u32(kIfd + 2 + 12 * 6 + 8, offset);
    } else {
      b.u32(offsets_at + 4 * s, offset);
      b.u32(counts_at + 4 * s, static_cast<std::uint32_t>(data[s].size()));
    }
    out.resize(at);
    out.insert(out.end(), data[s].begin(), data[s].end());
    at = out.size();
  }
  return out;
}

// The offset of strip s as stored in a file of more than one strip.
std::size_t offset_slot(const StripTiff& f, std::size_t s) {
  constexpr std::size_t kArrays = 8 + 2 + 12 * 12 + 4;
  return kArrays + 4 * f.channels + 4 * s;
}

// A file holding `bytes` for the life of the object.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    char name[] = "/tmp/mivra_tiff_read_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

image::PixelFormat format_of(const StripTiff& f) {
  return f.bytes == 1 ? image::PixelFormat::U8 : image::PixelFormat::U16;
}

// Decodes a file's bytes, and the file itself, into new buffers; both must
// give the same result.
IoResult<std::vector<std::uint8_t>> decode(const StripTiff& f, const std::vector<std::uint8_t>& file) {
  const std::size_t n = f.width * f.height * f.channels * f.bytes;
  std::vector<std::uint8_t> from_bytes(n, 0xA5), from_file(n, 0x5A);
  const auto c = static_cast<std::uint8_t>(f.channels);
  auto r = decode_tiff_into(file, from_bytes, f.width, f.height, c, format_of(f));
  const TempFile tmp(file);
  auto opened = TiffFile::open(tmp.path());
  EXPECT_TRUE(opened);
  auto q = opened->decode_into(from_file, f.width, f.height, c, format_of(f));
  EXPECT_EQ(r.has_value(), q.has_value());
  if (!r || !q) {
    if (!r && !q) {
      EXPECT_EQ(r.error().message(), q.error().message());
    }
    return std::unexpected(r ? q.error() : r.error());
  }
  EXPECT_EQ(from_bytes, from_file);
  return from_bytes;
}

std::vector<std::uint8_t> samples_for(const StripTiff& f) {
  return testing::random_bytes(f.width * f.height * f.channels * f.bytes, 17);
}

std::uint8_t reverse_bits(std::uint8_t v) {
  std::uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1) << (7 - i);
  return r;
}

TEST(TiffRead, StripLayoutsReadBackWhole) {
  // {width, height, channels, bytes, rows per strip, big endian, reversed, gap, fill order, planar, deflate}
  const StripTiff cases[] = {
      {23, 37, 3, 1, 5},                                // rows per strip not dividing the height
      {23, 37, 3, 1, 37},                               // one strip
      {23, 37, 3, 1, 100},                              // rows per strip past the height
      {23, 37, 1, 1, 1},                                // a strip per row
      {23, 37, 3, 1, 4, false, true},                   // strips stored last first
      {23, 37, 3, 1, 6, false, false, 13},              // strips apart
      {23, 37, 3, 1, 6, false, true, 3},                // both
      {23, 37, 3, 2, 5},                                // 16-bit
      {23, 37, 3, 2, 5, true},                          // big-endian 16-bit: swapped by libtiff
      {23, 37, 1, 1, 5, true, false, 2},                // big-endian 8-bit
      {23, 37, 3, 1, 5, false, false, 0, 2},            // bits stored in reverse: reversed back by libtiff
      {23, 37, 1, 2, 8, false, false, 0, 1, 2},         // one sample stored "plane by plane"
      {23, 37, 3, 1, 5, false, true, 7, 1, 1, true},    // deflated strips
  };
  for (const StripTiff& f : cases) {
    SCOPED_TRACE(core::format("{}x{}x{} bytes {} rps {} be {} reversed {} gap {} fill {} planar {} deflate {}",
                              f.width, f.height, f.channels, f.bytes, f.rows_per_strip, f.big_endian, f.reversed,
                              f.gap, f.fill_order, f.planar, f.deflate));
    auto samples = samples_for(f);
    const auto file = build(f, samples);
    if (f.fill_order == 2) {
      for (auto& v : samples) v = reverse_bits(v);
    }
    auto got = decode(f, file);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(testing::expect_same_bytes(*got, samples, f.channels));

    const TempFile tmp(file);
    auto probe = TiffFile::open(tmp.path())->probe();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->layout, (image::ImageLayout{{f.width, f.height}, static_cast<std::uint8_t>(f.channels),
                                                 format_of(f)}));
    EXPECT_EQ(probe->writes_every_byte, !f.deflate);
  }
}

TEST(TiffRead, StripsPastTheEndFailAsLibtiffReportsThem) {
  const StripTiff f{20, 9, 3, 1, 2, false, false, 0};
  const auto samples = samples_for(f);
  const auto whole = build(f, samples);
  const std::size_t strip = 2 * 60;
  // {strip moved to the end, bytes of it left in the file}: the file keeps
  // its size, so the probe's size check passes.
  for (const auto& [s, left] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {2, 7}, {4, 59}, {4, 60}, {3, 119}, {3, 120}}) {
    SCOPED_TRACE(core::format("strip {} with {} bytes left", s, left));
    auto file = whole;
    const std::size_t want = s == 4 ? 60 : strip;
    const auto at = static_cast<std::uint32_t>(file.size() - std::min(left, want));
    std::memcpy(&file[offset_slot(f, s)], &at, 4);
    auto got = decode(f, file);
    if (left >= want) {
      ASSERT_TRUE(got) << got.error().message();
      auto expected = samples;
      std::copy_n(file.end() - want, want, expected.begin() + s * strip);
      EXPECT_EQ(*got, expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                core::format("format error: Read error at scanline 4294967295; got {} bytes, expected {}", left, want));
    }
  }
}

TEST(TiffRead, FileCutAfterOpeningFailsAsLibtiffReportsIt) {
  const StripTiff f{100, 50, 3, 1, 7};
  const auto file = build(f, samples_for(f));
  const TempFile tmp(file);
  auto opened = TiffFile::open(tmp.path());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->probe());
  // Cut in the middle of strip 3 (strips of 2100 bytes after the directory).
  const std::size_t first = file.size() - 50 * 300;
  ASSERT_EQ(::truncate(tmp.path().c_str(), static_cast<off_t>(first + 3 * 2100 + 1000)), 0);
  std::vector<std::uint8_t> dst(50 * 300);
  auto r = opened->decode_into(dst, 100, 50, 3, image::PixelFormat::U8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "format error: Read error at scanline 4294967295; got 1000 bytes, expected 2100");
}

TEST(TiffRead, LargeImageSameForOneAndManyThreads) {
  // 4.6 MB of samples in two runs of strips (a gap after strip 1), read in
  // pieces of 4 MiB.
  const StripTiff f{1400, 1100, 3, 1, 333, false, false, 4096};
  const auto samples = samples_for(f);
  const auto file = build(f, samples);
  testing::expect_thread_invariant(samples.size(), std::size_t{4} << 20, [&] {
    auto got = decode(f, file);
    EXPECT_TRUE(got);
    EXPECT_TRUE(testing::expect_same_bytes(*got, samples, 3));
    return *got;
  });
}

}  // namespace
}  // namespace mivra::io
