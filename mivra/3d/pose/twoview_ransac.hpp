// The two-view RANSAC arms over matched pixel points: 4-point homographies,
// 8-point fundamental matrices (with an annealed local optimisation and a
// plane-and-parallax recovery) and 5-point essential matrices, with their
// inlier scorers. Every arm keys its own ChaCha12 generator per call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mivra/3d/pose/errors.hpp"
#include "mivra/3d/pose/mat3_util.hpp"

namespace mivra::g3d {

// The settings of one arm; the threshold is in pixels and compared squared.
struct TwoViewRansacSettings {
  std::optional<std::uint64_t> seed = 0;  // absent: keyed from the OS entropy source
  std::uint64_t max_iterations = 2000;
  double threshold = 1.0;
  std::uint64_t min_inliers = 15;
  bool refit = false;
};

struct RansacResult {
  std::vector<std::uint8_t> inliers;  // 1 for an inlier, one byte per correspondence
  Mat3F64 model;
  std::uint64_t inlier_count = 0;
  double score = 0.0;  // sum of the inliers' squared errors
};

enum class TwoViewModelKind : std::uint8_t { Fundamental = 0, Essential = 1, Homography = 2 };

struct EpipolarFit {
  TwoViewModelKind model_kind = TwoViewModelKind::Fundamental;
  RansacResult ransac;  // model, inlier mask and count of the arm
  Mat3F64 essential;    // the essential matrix to decompose
  double threshold = 0.0;
};

struct InlierScore {
  std::uint64_t count = 0;
  double sum = 0.0;
};

// Sampson distance of F against threshold_sq (an error equal to it counts):
// marks inliers in `mask` (the caller zeroes it), counts and sums them.
InlierScore score_inliers_f(const Mat3F64& f, std::span<const double> x1, std::span<const double> y1,
                            std::span<const double> x2, std::span<const double> y2, double threshold_sq,
                            std::span<std::uint8_t> mask);
// One-sided transfer error of H into view 2, same rules.
InlierScore score_inliers_h(const Mat3F64& h, std::span<const double> x1, std::span<const double> y1,
                            std::span<const double> x2, std::span<const double> y2, double threshold_sq,
                            std::span<std::uint8_t> mask);

// True when three of the four points are nearly collinear (twice the triangle
// area below 1% of the squared extent).
bool sample_is_degenerate(std::span<const Vec2F64, 4> p);

std::pair<std::vector<double>, std::vector<double>> split_xy(std::span<const Vec2F64> points);

[[nodiscard]] std::expected<RansacResult, TwoViewError> ransac_homography(std::span<const Vec2F64> pts1,
                                                                          std::span<const Vec2F64> pts2,
                                                                          const TwoViewRansacSettings& settings);
[[nodiscard]] std::expected<RansacResult, TwoViewError> ransac_fundamental(std::span<const Vec2F64> pts1,
                                                                           std::span<const Vec2F64> pts2,
                                                                           const TwoViewRansacSettings& settings);
// The model is E (x2ᵀ·E·x1 = 0 on normalised coordinates); scoring is in
// pixels through F = k2⁻ᵀ·E·k1⁻¹.
[[nodiscard]] std::expected<RansacResult, TwoViewError> ransac_essential_5pt(std::span<const Vec2F64> pts1,
                                                                             std::span<const Vec2F64> pts2,
                                                                             const Mat3F64& k1, const Mat3F64& k2,
                                                                             const TwoViewRansacSettings& settings);

}  // namespace mivra::g3d
