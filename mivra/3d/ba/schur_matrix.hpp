// Storage of the Schur-complement bundle adjuster's reduced camera system: a
// small column-major dense f64 matrix (right-hand sides and solutions),
// `BlockAccum`, the 6x6 blocks of the coupled camera pairs, and the error of
// a failed solve (namespace mivra::g3d::ba_schur).
//
// Sizes come from the caller's pose count; every size goes through checked
// arithmetic and an overflow throws std::bad_alloc, the same failure as an
// allocation that the machine cannot serve.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mivra/core/checked.hpp"

namespace mivra::g3d::ba_schur {

// A failed solve of the reduced camera system (dense or sparse). The message
// is carried as built by the solver.
class ReducedSolveError {
 public:
  enum class Kind : std::uint8_t {
    Structure,      // the matrix or its symbolic analysis could not be built (not retryable)
    Factorization,  // the numeric factorisation failed: S is not positive definite
  };

  static ReducedSolveError structure(std::string text) { return {Kind::Structure, std::move(text)}; }
  static ReducedSolveError factorization(std::string text) { return {Kind::Factorization, std::move(text)}; }

  Kind kind() const { return kind_; }
  // A factorisation failure may pass at a larger damping; a structural one cannot.
  bool retryable() const { return kind_ == Kind::Factorization; }
  const std::string& message() const { return text_; }
  friend bool operator==(const ReducedSolveError&, const ReducedSolveError&) = default;

 private:
  ReducedSolveError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The element count a*b of a table of T, or std::bad_alloc when the product
// overflows or exceeds what one allocation can address.
template <typename T>
std::size_t checked_elements(std::size_t a, std::size_t b) {
  const auto len = core::checked_mul(a, b);
  if (!len || *len > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
  return *len;
}

// rows x cols, column by column: element (r, c) at data[c * rows + r].
struct DenseMatrixF64 {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> data;

  DenseMatrixF64() = default;
  DenseMatrixF64(std::size_t r, std::size_t c) : rows(r), cols(c) {
    data.assign(checked_elements<double>(r, c), 0.0);
  }
  double& operator()(std::size_t r, std::size_t c) { return data[c * rows + r]; }
  double operator()(std::size_t r, std::size_t c) const { return data[c * rows + r]; }
};

// The sparse reduced camera system: one 6x6 block per coupled ordered pair of
// free cameras. Entry a*nc + b of `index` holds the position of the block of
// pair (a, b) in `blocks` (and of the pair in `pairs`), or -1.
struct BlockAccum {
  using Block = std::array<double, 36>;  // row by row: rows camera a, columns camera b

  std::size_t nc = 0;
  std::vector<std::ptrdiff_t> index;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<Block> blocks;

  BlockAccum() = default;
  // An empty pattern of nc cameras (an nc*nc table of -1).
  explicit BlockAccum(std::size_t cameras) : nc(cameras) {
    index.assign(checked_elements<std::ptrdiff_t>(cameras, cameras), -1);
  }
  // Adds the pair (a, b) when it has no block yet; returns its position.
  std::size_t insert(std::size_t a, std::size_t b) {
    std::ptrdiff_t& slot = index[a * nc + b];
    if (slot < 0) {
      slot = static_cast<std::ptrdiff_t>(pairs.size());
      pairs.emplace_back(a, b);
      blocks.push_back(Block{});
    }
    return static_cast<std::size_t>(slot);
  }
  // The block of (a, b), or null when the pattern has none.
  Block* find(std::size_t a, std::size_t b) {
    const std::ptrdiff_t slot = index[a * nc + b];
    return slot < 0 ? nullptr : &blocks[static_cast<std::size_t>(slot)];
  }
  void zero_blocks() {
    for (Block& b : blocks) b.fill(0.0);
  }
};

}  // namespace mivra::g3d::ba_schur
