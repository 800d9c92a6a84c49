// Errors of the two-view code: homography, fundamental-matrix and two-view
// estimation failures with their messages.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace mivra::g3d {

// Value type made through the named factories, since the constructor is private. This ties the
// payload to the kind: required_ is set by insufficient() and stays 0 for the other two kinds.
class HomographyError {
 public:
  enum class Kind : std::uint8_t { DeterminantTooSmall, CheiralityFailed, InsufficientCorrespondences };

  static HomographyError determinant_too_small() { return HomographyError(Kind::DeterminantTooSmall); }
  static HomographyError cheirality_failed() { return HomographyError(Kind::CheiralityFailed); }
  static HomographyError insufficient(std::uint64_t required) {
    HomographyError e(Kind::InsufficientCorrespondences);
    e.required_ = required;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  // Compares the payload as well as the kind, so insufficient(4) and insufficient(5) are different
  // errors. To test only the category, compare kind().
  friend bool operator==(const HomographyError&, const HomographyError&) = default;

 private:
  explicit HomographyError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t required_ = 0;  // InsufficientCorrespondences
};

// Carries a kind and no numbers. The minimum of 8 correspondences is fixed in the message text, so
// a change to that minimum has to be made there too.
class FundamentalError {
 public:
  enum class Kind : std::uint8_t { InsufficientCorrespondences, SvdFailed };

  static FundamentalError insufficient() { return FundamentalError(Kind::InsufficientCorrespondences); }
  static FundamentalError svd_failed() { return FundamentalError(Kind::SvdFailed); }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const FundamentalError&, const FundamentalError&) = default;

 private:
  explicit FundamentalError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// One flat record serves all kinds: each factory fills the fields its kind needs and leaves the
// rest at their defaults. Because unused fields hold the same defaults, the defaulted equality is
// decided by the kind and its own payload.
class TwoViewError {
 public:
  enum class Kind : std::uint8_t {
    InsufficientCorrespondences,
    RansacFailed,
    CheiralityAmbiguous,
    DecompositionFailed,
    Fundamental,
    Homography,
    InsufficientParallax,
  };

  static TwoViewError insufficient(std::uint64_t required) {
    TwoViewError e(Kind::InsufficientCorrespondences);
    e.required_ = required;
    return e;
  }
  static TwoViewError ransac_failed() { return TwoViewError(Kind::RansacFailed); }
  static TwoViewError decomposition_failed() { return TwoViewError(Kind::DecompositionFailed); }
  // Takes the winner's votes before the runner-up's, while the message prints them the other way
  // round. The ratio is stored as given, not computed from the two counts.
  static TwoViewError ambiguous(std::uint64_t best, std::uint64_t second, double ratio, double max_ratio) {
    TwoViewError e(Kind::CheiralityAmbiguous);
    e.best_votes_ = best;
    e.second_votes_ = second;
    e.ratio_ = ratio;
    e.max_ratio_ = max_ratio;
    return e;
  }
  // Stores the inner error by value, so its kind still takes part in equality and its text is
  // built only when message() runs.
  static TwoViewError fundamental(FundamentalError inner) {
    TwoViewError e(Kind::Fundamental);
    e.fundamental_ = inner;
    return e;
  }
  static TwoViewError homography(HomographyError inner) {
    TwoViewError e(Kind::Homography);
    e.homography_ = inner;
    return e;
  }
  // The best cheirality candidate has `votes` of the chosen model's `inliers`
  // behind it, fewer than the `required` that make the vote meaningful.
  static TwoViewError insufficient_parallax(std::uint64_t votes, std::uint64_t inliers, std::uint64_t required) {
    // All three arguments share one type, so swapped ones still compile. With votes 12, inliers
    // 200 and required 50 the message reads "12 of 200 inliers vote for the best candidate (50
    // needed)".
    TwoViewError e(Kind::InsufficientParallax);
    e.required_ = required;
    e.best_votes_ = votes;
    e.inliers_ = inliers;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const TwoViewError&, const TwoViewError&) = default;

 private:
  explicit TwoViewError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t required_ = 0;                       // InsufficientCorrespondences, InsufficientParallax
  std::uint64_t best_votes_ = 0, second_votes_ = 0;  // CheiralityAmbiguous (best_votes_ also InsufficientParallax)
  std::uint64_t inliers_ = 0;                        // InsufficientParallax
  double ratio_ = 0, max_ratio_ = 0;                 // CheiralityAmbiguous
  // The inner error classes have no default constructor, so both members need an explicit initial
  // value. It carries meaning only when kind_ selects that member.
  FundamentalError fundamental_ = FundamentalError::svd_failed();       // Fundamental
  HomographyError homography_ = HomographyError::determinant_too_small();  // Homography
};

}  // namespace mivra::g3d
