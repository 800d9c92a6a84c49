// Estimators of the generic RANSAC driver for two-view point matches:
// homographies (4-point fit, DLT refit), fundamental matrices (8-point over
// every match given) and essential matrices (five-point on the first five
// matches, normalised coordinates). Residuals are squared: the one-sided
// transfer error for H, the Sampson distance for F and E.
#pragma once

#include <span>
#include <vector>

#include "mivra/3d/pose/mat3_util.hpp"
#include "mivra/3d/ransac/driver.hpp"

namespace mivra::g3d {

struct HomographyEstimator {
  using Match = Match2d2d;
  using Model = Mat3F64;
  static constexpr std::size_t kSampleSize = 4;
  void fit(std::span<const Match> sample, std::vector<Model>& out) const;
  void refit(std::span<const Match> inliers, std::vector<Model>& out) const;
  void residual_batch(const Model& h, std::span<const Match> data, std::span<double> out) const;
  double residual(const Model& h, const Match& m) const;
};

struct FundamentalEstimator {
  using Match = Match2d2d;
  using Model = Mat3F64;
  static constexpr std::size_t kSampleSize = 8;
  void fit(std::span<const Match> sample, std::vector<Model>& out) const;
  void refit(std::span<const Match> inliers, std::vector<Model>& out) const { fit(inliers, out); }
  void residual_batch(const Model& f, std::span<const Match> data, std::span<double> out) const;
  double residual(const Model& f, const Match& m) const;
};

struct EssentialEstimator {
  using Match = Match2d2d;
  using Model = Mat3F64;
  static constexpr std::size_t kSampleSize = 5;
  void fit(std::span<const Match> sample, std::vector<Model>& out) const;
  void refit(std::span<const Match> inliers, std::vector<Model>& out) const { fit(inliers, out); }
  void residual_batch(const Model& e, std::span<const Match> data, std::span<double> out) const;
  double residual(const Model& e, const Match& m) const;
};

}  // namespace mivra::g3d
