// Least-squares rigid alignment (rotation and translation, no scale) of two
// 3-D point sets: dst ~ R * src + t (Umeyama 1991, "Least-squares estimation
// of transformation parameters between two point patterns").
//
// H = (1/n) sum (d_i - c_d)(s_i - c_s)^T = U S V^T (Eigen's JacobiSVD);
// R = U * diag(1, 1, det(U V^T)) * V^T, so a reflective configuration yields
// the best proper rotation; t = c_d - R c_s. With no points the result is NaN.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "mivra/algebra/vec.hpp"

namespace mivra::algebra {

class UmeyamaError {
 public:
  enum class Kind : std::uint8_t { LengthMismatch, SvdU, SvdVt };

  static UmeyamaError length_mismatch() { return UmeyamaError(Kind::LengthMismatch); }
  static UmeyamaError svd_u() { return UmeyamaError(Kind::SvdU); }
  static UmeyamaError svd_vt() { return UmeyamaError(Kind::SvdVt); }

  Kind kind() const { return kind_; }
  // "Source and destination arrays must have the same length", "Failed to
  // compute U in SVD", "Failed to compute V^T in SVD".
  std::string message() const;
  friend bool operator==(const UmeyamaError&, const UmeyamaError&) = default;

 private:
  explicit UmeyamaError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

[[nodiscard]] std::expected<std::pair<Mat3AF32, Vec3AF32>, UmeyamaError> umeyama(std::span<const Vec3AF32> src,
                                                                                 std::span<const Vec3AF32> dst);

}  // namespace mivra::algebra
