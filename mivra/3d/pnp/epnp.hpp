// EPnP: camera pose from n >= 4 3-D to 2-D correspondences (Lepetit, Moreno-
// Noguer, Fua 2009, "EPnP: An Accurate O(n) Solution to the PnP Problem"),
// in single precision (namespace mivra::g3d).
//
// World points become barycentric combinations of four PCA control points; the
// camera-frame control points lie in the null space of a 2n x 12 system; three
// closed-form approximations of the null-space coefficients (betas) are each
// refined by `gauss_newton`, turned into a pose by rigid alignment of the
// control points, and the one with the smallest reprojection RMSE wins. An
// optional Levenberg-Marquardt polish (refine.hpp) follows.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "mivra/3d/pnp/types.hpp"

namespace mivra::g3d {

struct EPnPParams {
  float svd_eps = 1e-12f;  // singular values not above it count as zero in the beta solves
  float det_eps = 1e-12f;  // control-point basis inverted directly when |det| exceeds it
  std::optional<LmPoseParams> refine;
};

[[nodiscard]] std::expected<PnPResult, PnPError> solve_epnp(std::span<const Vec3AF32> world,
                                                            std::span<const Vec2F32> image, const Mat3AF32& k,
                                                            const std::optional<PolynomialDistortion>& distortion,
                                                            const EPnPParams& params);

// 6 x 10 matrix of the control-point pair distances, row-major.
using LMatrix = std::array<std::array<float, 10>, 6>;

// The chosen columns of L, in the given order (6 x m, row-major). A column
// index above 9 throws InternalFailure.
std::vector<float> l_submatrix(const LMatrix& l, std::span<const std::size_t> columns);

// Gauss-Newton refinement of four betas against the six squared control-point
// distances `rho` (pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3)). `kernel`
// is 12 x 4, column-major (column j = null-space vector j + 1). At most six
// updates; stops when |delta| < 1e-8 or the normal equations are singular.
std::array<float, 4> gauss_newton(const std::array<float, 4>& betas, std::span<const float, 48> kernel,
                                  const std::array<float, 6>& rho);

}  // namespace mivra::g3d
