// Errors of the two-view code: homography, fundamental-matrix and two-view
// estimation failures with their messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace mivra::g3d {

struct HomographyError {
  enum class Kind : std::uint8_t { DeterminantTooSmall, CheiralityFailed, InsufficientCorrespondences };
  Kind kind;
  std::uint64_t required = 0;  // InsufficientCorrespondences

  static HomographyError determinant_too_small() { return {Kind::DeterminantTooSmall}; }
  static HomographyError insufficient(std::uint64_t required) { return {Kind::InsufficientCorrespondences, required}; }
  std::string message() const;
};

struct FundamentalError {
  enum class Kind : std::uint8_t { InsufficientCorrespondences, SvdFailed };
  Kind kind;
  std::string message() const;
};

struct TwoViewError {
  enum class Kind : std::uint8_t {
    InsufficientCorrespondences,
    RansacFailed,
    CheiralityAmbiguous,
    DecompositionFailed,
    Fundamental,
    Homography,
    InsufficientParallax,
  };
  Kind kind;
  std::uint64_t required = 0;                      // InsufficientCorrespondences, InsufficientParallax
  std::uint64_t best_votes = 0, second_votes = 0;  // CheiralityAmbiguous (best_votes also InsufficientParallax)
  std::uint64_t inliers = 0;                       // InsufficientParallax
  double ratio = 0, max_ratio = 0;
  FundamentalError fundamental{};  // Fundamental
  HomographyError homography{};    // Homography

  static TwoViewError insufficient(std::uint64_t required) { return {Kind::InsufficientCorrespondences, required}; }
  static TwoViewError ransac_failed() { return {Kind::RansacFailed}; }
  static TwoViewError decomposition_failed() { return {Kind::DecompositionFailed}; }
  static TwoViewError ambiguous(std::uint64_t best, std::uint64_t second, double ratio, double max_ratio) {
    TwoViewError e{Kind::CheiralityAmbiguous};
    e.best_votes = best;
    e.second_votes = second;
    e.ratio = ratio;
    e.max_ratio = max_ratio;
    return e;
  }
  // The best cheirality candidate has `votes` of the chosen model's `inliers`
  // behind it, fewer than the `required` that make the vote meaningful.
  static TwoViewError insufficient_parallax(std::uint64_t votes, std::uint64_t inliers, std::uint64_t required) {
    TwoViewError e{Kind::InsufficientParallax, required};
    e.best_votes = votes;
    e.inliers = inliers;
    return e;
  }
  std::string message() const;
};

}  // namespace mivra::g3d
