// Value types shared by the PnP solvers (EPnP, AP3P) and their
// Levenberg-Marquardt refinement (namespace mivra::g3d).
//
// Camera convention: a pose (R, t) maps a world point X to X_c = R X + t, the
// camera looks along +z, a pixel is (fx x_c/z_c + cx, fy y_c/z_c + cy) before
// distortion. Of an intrinsic matrix K only fx = K(0,0), fy = K(1,1),
// cx = K(0,2), cy = K(1,2) are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "mivra/algebra/vec.hpp"

namespace mivra::g3d {

using algebra::Mat3AF32;
using algebra::Vec2F32;
using algebra::Vec3AF32;

// Rational radial-tangential lens model: k1..k6 (radial, rational form), then
// p1, p2 (tangential).
struct PolynomialDistortion {
  std::array<double, 8> coeffs{};  // k1, k2, k3, k4, k5, k6, p1, p2
};

enum class RobustKernel : std::uint8_t { None = 0, Huber = 1, Cauchy = 2, Tukey = 3 };

struct LmPoseParams {
  std::size_t max_iterations = 20;
  float cost_tol = 1e-6f;
  float gradient_tol = 1e-6f;
  float initial_lambda = 1e-3f;
  float robust_scale_sq = __builtin_inff();  // square of the robust scale (pixels^2)
  RobustKernel robust_kernel = RobustKernel::None;
};

struct PnPResult {
  Mat3AF32 rotation;  // world to camera
  Vec3AF32 translation;
  Vec3AF32 rvec;  // axis times angle of `rotation`
  std::optional<float> reproj_rmse;
  std::optional<std::size_t> num_iterations;
  bool converged = true;  // true when no iterative solver ran
};

class PnPError {
 public:
  enum class Kind { CorrespondenceCount, LengthMismatch, SolverError, NoValidSolution };

  static PnPError count(std::size_t required, std::size_t got) {
    PnPError e(Kind::CorrespondenceCount);
    e.a_ = required;
    e.b_ = got;
    return e;
  }
  // The world and image point lists differ in length.
  static PnPError length_mismatch(std::size_t world, std::size_t image) {
    PnPError e(Kind::LengthMismatch);
    e.a_ = world;
    e.b_ = image;
    return e;
  }
  static PnPError solver(std::string t) {
    PnPError e(Kind::SolverError);
    e.text_ = std::move(t);
    return e;
  }
  static PnPError no_valid_solution() { return PnPError(Kind::NoValidSolution); }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const PnPError&, const PnPError&) = default;

 private:
  explicit PnPError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t a_ = 0, b_ = 0;  // required and got (CorrespondenceCount), world and image lengths (LengthMismatch)
  std::string text_;           // SolverError
};

}  // namespace mivra::g3d
