// Fast DEFLATE: literals and zero runs under one predefined Huffman table.
#include "mivra/io/deflate_fast.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "mivra/core/parallel.hpp"

namespace mivra::io {
namespace {

constexpr std::size_t kPieceBytes = std::size_t{256} << 10;  // input bytes per parallel piece

// Literals by their value read as a signed residual: 0 gets 3 bits, +-1 4
// bits, growing to 11 and 12 bits around 128, so that even noise grows by
// only a quarter; the 29 length symbols 9 bits (end of block 12). Chosen for
// filtered rows of photographs, screens and renderings; a complete prefix
// code (Kraft sum exactly 1).
constexpr std::array<std::uint8_t, kFastLitLenSymbols + kFastDistSymbols> kLengths = {
     3,  4,  4,  5,  5,  5,  5,  6,  6,  6,  7,  7,  7,  8,  8,  8,  8,  8,  8,  9,  9,  9,  9,  9,  9,  9,  9,  9,
     9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 12, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11,
    11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10,
    10, 10, 10, 10,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  8,  8,  8,  8,  8,  7,  7,  7,  7,  6,  6,  6,  5,
     5,  5,  4,  4,
    // 256: end of block; 257..285: lengths 3..258
    12,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,  9,
     9,  9,
    // distance codes 0 and 1
    1, 1};

constexpr std::size_t kMaxLiteralBits = [] {
  std::size_t m = 0;
  for (std::size_t i = 0; i < 256; ++i) m = std::max<std::size_t>(m, kLengths[i]);
  return m;
}();

static_assert(kMaxLiteralBits <= 13, "four literals and the pending bits must fit in 64 bits");

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

struct Code {
  std::uint32_t bits = 0;  // in stream order (first bit lowest)
  std::uint32_t len = 0;
};

constexpr std::uint32_t reverse_bits(std::uint32_t v, std::uint32_t n) {
  std::uint32_t r = 0;
  for (std::uint32_t i = 0; i < n; ++i) r |= ((v >> i) & 1u) << (n - 1 - i);
  return r;
}

// Canonical Huffman codes of `lengths` (RFC 1951, 3.2.2), bit-reversed for an
// LSB-first writer.
template <std::size_t N>
constexpr std::array<Code, N> canonical(const std::uint8_t* lengths) {
  std::uint32_t count[16] = {};
  for (std::size_t i = 0; i < N; ++i) ++count[lengths[i]];
  count[0] = 0;
  std::uint32_t next[16] = {};
  std::uint32_t code = 0;
  for (std::size_t bits = 1; bits < 16; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  std::array<Code, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t len = lengths[i];
    if (len != 0) out[i] = {reverse_bits(next[len]++, len), len};
  }
  return out;
}

struct Tables {
  std::array<Code, 256> literal{};
  Code end_of_block;
  // Length symbol, extra bits and the distance code of distance 1, as one
  // code per repeat length 3..258.
  std::array<Code, 259> repeat{};
  // The block header: BFINAL 1, BTYPE 10, HLIT, HDIST, HCLEN, the code-length
  // code (4 bits for each of the lengths 0..15) and the 288 code lengths.
  std::vector<std::uint8_t> header_bytes;
  std::size_t header_bits = 0;
};

// Bits are gathered LSB-first in a 64-bit word; flush() stores the whole
// word (up to 8 bytes past the end, so buffers keep 8 bytes of slack) and
// keeps the 0..7 bits of the last partial byte. At most 56 bits may be put
// between two flushes.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint64_t bits, std::uint32_t len) {
    acc_ |= bits << n_;
    n_ += len;
  }
  void flush() {
    std::memcpy(out_, &acc_, 8);  // little-endian host: the first bits go first
    out_ += n_ >> 3;
    acc_ >>= n_ & 56u;  // whole bytes written; fewer than 64 bits pending
    n_ &= 7u;
  }
  // Flushes everything, the last byte zero-padded; returns the end.
  std::uint8_t* finish() {
    flush();
    if (n_ > 0) *out_++ = static_cast<std::uint8_t>(acc_);
    acc_ = 0;
    n_ = 0;
    return out_;
  }
  std::size_t bits_written(const std::uint8_t* base) const {
    return static_cast<std::size_t>(out_ - base) * 8 + n_;
  }

 private:
  std::uint8_t* out_;
  std::uint64_t acc_ = 0;
  std::uint32_t n_ = 0;
};

static_assert(std::endian::native == std::endian::little, "the bit writer stores words little-endian");

Tables build_tables() {
  Tables t;
  const auto lit = canonical<kFastLitLenSymbols>(kLengths.data());
  for (std::size_t b = 0; b < 256; ++b) t.literal[b] = lit[b];
  t.end_of_block = lit[256];
  const auto dist = canonical<kFastDistSymbols>(kLengths.data() + kFastLitLenSymbols);
  for (std::uint32_t len = 3; len <= 258; ++len) {
    std::uint32_t s = 28;
    while (kLengthBase[s] > len) --s;
    const Code sym = lit[257 + s];
    Code c{sym.bits | ((len - kLengthBase[s]) << sym.len), sym.len + kLengthExtra[s]};
    c.bits |= dist[0].bits << c.len;
    c.len += dist[0].len;
    t.repeat[len] = c;
  }

  t.header_bytes.assign(1024, 0);
  BitWriter w(t.header_bytes.data());
  w.put(1, 1);  // BFINAL
  w.put(2, 2);  // BTYPE 10: dynamic Huffman codes
  w.put(kFastLitLenSymbols - 257, 5);
  w.put(kFastDistSymbols - 1, 5);
  w.put(19 - 4, 4);  // every code-length symbol listed
  w.flush();
  constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::uint8_t cl_lengths[19] = {};
  for (std::size_t i = 0; i < 16; ++i) cl_lengths[i] = 4;  // lengths 0..15: 4 bits each, 16..18 unused
  for (const std::uint8_t sym : kOrder) {
    w.put(cl_lengths[sym], 3);
    w.flush();
  }
  const auto cl = canonical<19>(cl_lengths);
  for (const std::uint8_t len : kLengths) {
    w.put(cl[len].bits, cl[len].len);
    w.flush();
  }
  t.header_bits = w.bits_written(t.header_bytes.data());
  t.header_bytes.resize(static_cast<std::size_t>(w.finish() - t.header_bytes.data()));
  return t;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

// A run of r >= 1 zero bytes: literals when short, else a literal 0 and
// repeats of at most 258 (a tail of 1 or 2 as literals).
inline void put_zero_run(BitWriter& w, const Tables& t, std::size_t r) {
  const Code zero = t.literal[0];
  if (r < kFastMinZeroRun) {
    for (std::size_t i = 0; i < r; ++i) w.put(zero.bits, zero.len);
    w.flush();
    return;
  }
  w.put(zero.bits, zero.len);
  std::size_t rest = r - 1;
  for (; rest >= 258; rest -= 258) {
    w.put(t.repeat[258].bits, t.repeat[258].len);
    w.flush();
  }
  if (rest >= 3) {
    w.put(t.repeat[rest].bits, t.repeat[rest].len);
  } else {
    for (std::size_t i = 0; i < rest; ++i) w.put(zero.bits, zero.len);
  }
  w.flush();
}

// The end of the zero run that starts at p (p[0] == 0).
inline const std::uint8_t* zero_run_end(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint8_t* q = p + 1;
  std::uint64_t word = 0;
  while (end - q >= 8 && (std::memcpy(&word, q, 8), word == 0)) q += 8;
  while (q < end && *q == 0) ++q;
  return q;
}

struct Piece {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t bits = 0;
  std::uint32_t adler = 1;
};

static_assert(kFastMinZeroRun == 5, "the run test below looks for five zero bytes");

// The symbols of data[0, n) (no header, no end of block) as a bit string.
// Runs of zero bytes are coded from their first byte: as literals when
// shorter than kFastMinZeroRun, else by put_zero_run.
void encode_piece(const std::uint8_t* data, std::size_t n, Piece& piece) {
  const Tables& t = tables();
  // At most the longest literal per byte (a repeat replaces at least four
  // literal zeros with fewer bits), plus the writer's slack.
  piece.bytes.reset(new std::uint8_t[n * kMaxLiteralBits / 8 + 16]);
  BitWriter w(piece.bytes.get());
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + n;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  while (end - p >= 8) {
    // Four positions at a time: does a run of five zero bytes start at one
    // of p[0..3]? (0x80 marks each zero byte exactly, then one bit per byte.)
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t zero = (~(((x & kLow7) + kLow7) | x | kLow7)) >> 7;
    const std::uint64_t starts = zero & (zero >> 8) & (zero >> 16) & (zero >> 24) & (zero >> 32) & 0x01010101u;
    if (starts == 0) {
      const Code a = t.literal[p[0]], b = t.literal[p[1]], c = t.literal[p[2]], d = t.literal[p[3]];
      w.put(a.bits, a.len);
      w.put(b.bits, b.len);
      w.put(c.bits, c.len);
      w.put(d.bits, d.len);
      w.flush();
      p += 4;
      continue;
    }
    for (const std::uint8_t* first = p + std::countr_zero(starts) / 8; p < first; ++p) {
      w.put(t.literal[*p].bits, t.literal[*p].len);
    }
    w.flush();
    const std::uint8_t* q = zero_run_end(p, end);
    put_zero_run(w, t, static_cast<std::size_t>(q - p));
    p = q;
  }
  while (p < end) {  // the last bytes, one at a time
    if (*p != 0) {
      w.put(t.literal[*p].bits, t.literal[*p].len);
      w.flush();
      ++p;
      continue;
    }
    const std::uint8_t* q = zero_run_end(p, end);
    put_zero_run(w, t, static_cast<std::size_t>(q - p));
    p = q;
  }
  piece.bits = w.bits_written(piece.bytes.get());
  w.finish();
  piece.adler = libdeflate_adler32(1, data, n);
}

// Appends the first `bits` bits of `bytes` to the writer.
void append_bits(BitWriter& w, const std::uint8_t* bytes, std::size_t bits) {
  std::size_t i = 0;
  for (; bits >= 32; bits -= 32, i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes + i, 4);
    w.put(word, 32);
    w.flush();
  }
  for (; bits >= 8; bits -= 8) {
    w.put(bytes[i++], 8);
    w.flush();
  }
  if (bits > 0) w.put(bytes[i] & ((1u << bits) - 1), static_cast<std::uint32_t>(bits));
  w.flush();
}

}  // namespace

const std::array<std::uint8_t, kFastLitLenSymbols + kFastDistSymbols>& fast_deflate_code_lengths() { return kLengths; }

std::vector<std::uint8_t> zlib_fast(std::span<const std::uint8_t> data) {
  const Tables& t = tables();
  const std::size_t len = data.size();
  const std::size_t pieces = std::max<std::size_t>(1, (len + kPieceBytes - 1) / kPieceBytes);
  std::vector<Piece> parts(pieces);
  core::parallel_for_items(pieces, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t begin = i * kPieceBytes;
      encode_piece(data.data() + begin, std::min(len, begin + kPieceBytes) - begin, parts[i]);
    }
  });

  std::size_t bits = t.header_bits + t.end_of_block.len;
  uLong adler = 1;
  for (std::size_t i = 0; i < pieces; ++i) {
    bits += parts[i].bits;
    const std::size_t begin = i * kPieceBytes;
    adler = adler32_combine(adler, parts[i].adler, static_cast<z_off_t>(std::min(len, begin + kPieceBytes) - begin));
  }
  // Header, the bit string rounded up to bytes, Adler-32, and room for the
  // writer's last word.
  std::vector<std::uint8_t> out(2 + (bits + 7) / 8 + 4 + 8);
  out[0] = 0x78;  // deflate, 32K window
  out[1] = 0x01;  // fastest; (0x78 << 8 | 0x01) % 31 == 0
  BitWriter w(out.data() + 2);
  append_bits(w, t.header_bytes.data(), t.header_bits);
  for (const Piece& p : parts) append_bits(w, p.bytes.get(), p.bits);
  w.put(t.end_of_block.bits, t.end_of_block.len);
  std::uint8_t* at = w.finish();
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(adler >> shift);
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace mivra::io
