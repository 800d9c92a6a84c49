// Least-squares rigid alignment (rotation and translation, no scale) of two
// 3-D point sets: dst ~ R * src + t (Umeyama 1991, "Least-squares estimation
// of transformation parameters between two point patterns").
//
// H = (1/n) sum (d_i - c_d)(s_i - c_s)^T = U S V^T (Eigen's JacobiSVD);
// R = U * diag(1, 1, det(U V^T)) * V^T, so a reflective configuration yields
// the best proper rotation; t = c_d - R c_s. With no points the result is NaN.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>

#include "mivra/algebra/vec.hpp"

namespace mivra::algebra {

enum class UmeyamaError { LengthMismatch, SvdU, SvdVt };

std::string message(UmeyamaError e);

[[nodiscard]] std::expected<std::pair<Mat3AF32, Vec3AF32>, UmeyamaError> umeyama(std::span<const Vec3AF32> src,
                                                                                 std::span<const Vec3AF32> dst);

}  // namespace mivra::algebra
