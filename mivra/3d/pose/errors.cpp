/*
 * Turns the two-view error values into readable text. Each message() switches on the stored kind
 * and adds the counts or ratios that the matching factory recorded, so a number is printed only
 * for a kind whose factory set it. TwoViewError puts its own prefix before the message of the
 * homography or fundamental-matrix error it wraps.
 */
#include "mivra/3d/pose/errors.hpp"

#include "mivra/core/fmt.hpp"

namespace mivra::g3d {

std::string HomographyError::message() const {
  switch (kind_) {
    case Kind::DeterminantTooSmall:
      return "Homography determinant too small (near-singular matrix)";
    case Kind::CheiralityFailed:
      return "Cheirality check failed";
    case Kind::InsufficientCorrespondences:
      return core::format("Need at least {} correspondences with equal lengths", required_);
  }
  // Every enumerator returns inside the switch, which has no default label, so compilers that warn
  // about unhandled enumerators can point out a newly added kind.
  return {};
}

std::string FundamentalError::message() const {
  switch (kind_) {
    case Kind::InsufficientCorrespondences:
      return "Need at least 8 correspondences and equal lengths";
    case Kind::SvdFailed:
      return "SVD failed to produce a valid fundamental matrix";
  }
  return {};
}

std::string TwoViewError::message() const {
  switch (kind_) {
    case Kind::InsufficientCorrespondences:
      return core::format("Need at least {} correspondences and equal lengths", required_);
    case Kind::RansacFailed:
      return "RANSAC failed to find a valid model";
    case Kind::CheiralityAmbiguous:
      // The count after "of" is best_votes_, so ambiguous(100, 80, ...) prints "80 of 100".
      return core::format("cheirality ambiguous: second-best candidate has {} of {} inliers (ratio {:.2} > {:.2})",
                          second_votes_, best_votes_, ratio_, max_ratio_);
    case Kind::DecompositionFailed:
      return "Numerical decomposition failed";
    case Kind::Fundamental:
      return "Fundamental estimation error: " + fundamental_.message();
    case Kind::Homography:
      return "Homography estimation error: " + homography_.message();
    case Kind::InsufficientParallax:
      return core::format("too little parallax for a reliable pose: {} of {} inliers vote for the best candidate "
                          "({} needed)",
                          best_votes_, inliers_, required_);
  }
  return {};
}

}  // namespace mivra::g3d
