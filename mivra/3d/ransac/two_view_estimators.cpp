/*
 * Turns two-view point matches into homography, fundamental or essential matrix candidates and
 * measures how well matches agree with a candidate. A fit or refit checks the match count, unpacks
 * the coordinates into the solver's layout and appends what the solver finds. The output vector is
 * not cleared, so too few matches or a failed solve shows only as nothing appended. Batch
 * residuals run one shared loop over the per-match error.
 */
#include "mivra/3d/ransac/two_view_estimators.hpp"

#include <array>
#include <cmath>

#include "mivra/3d/pose/essential_5pt.hpp"
#include "mivra/3d/pose/fundamental.hpp"
#include "mivra/3d/pose/homography.hpp"
#include "mivra/3d/pose/homography_4pt.hpp"

namespace mivra::g3d {
namespace {

// Stops at the shorter of the two spans; entries of out beyond data.size() keep their old values.
template <typename F>
void batch(std::span<const Match2d2d> data, std::span<double> out, F&& residual) {
  const std::size_t n = std::min(data.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = residual(data[i]);
}

}  // namespace

void HomographyEstimator::fit(std::span<const Match> sample, std::vector<Model>& out) const {
  if (sample.size() < 4) return;
  // Only the first four matches are read, even when the sample is longer.
  std::array<Vec2F64, 4> src, dst;
  for (int k = 0; k < 4; ++k) {
    src[k] = {sample[k].x1[0], sample[k].x1[1]};
    dst[k] = {sample[k].x2[0], sample[k].x2[1]};
  }
  std::array<double, 9> h;
  // h is filled row by row and is used only when the solver reports success.
  if (homography_4pt2d(src, dst, h)) out.push_back(Mat3F64::from_rows(h));
}

void HomographyEstimator::refit(std::span<const Match> inliers, std::vector<Model>& out) const {
  if (inliers.size() < 4) return;
  // Four matches determine a homography exactly, so they go to the minimal solver; the
  // least-squares DLT handles five or more.
  if (inliers.size() == 4) {
    fit(inliers, out);
    return;
  }
  std::vector<Vec2F64> src(inliers.size()), dst(inliers.size());
  for (std::size_t i = 0; i < inliers.size(); ++i) {
    src[i] = {inliers[i].x1[0], inliers[i].x1[1]};
    dst[i] = {inliers[i].x2[0], inliers[i].x2[1]};
  }
  if (auto h = homography_dlt(src, dst)) out.push_back(*h);
}

double HomographyEstimator::residual(const Model& h, const Match& m) const {
  return transfer_error(h, m.x1[0], m.x1[1], m.x2[0], m.x2[1]);
}

void HomographyEstimator::residual_batch(const Model& h, std::span<const Match> data, std::span<double> out) const {
  batch(data, out, [&](const Match& m) { return residual(h, m); });
}

void FundamentalEstimator::fit(std::span<const Match> sample, std::vector<Model>& out) const {
  // Eight is the minimum; further matches all enter the same solve, which lets refit reuse this
  // method.
  if (sample.size() < 8) return;
  std::vector<Vec2F64> x1(sample.size()), x2(sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    x1[i] = {sample[i].x1[0], sample[i].x1[1]};
    x2[i] = {sample[i].x2[0], sample[i].x2[1]};
  }
  if (auto f = fundamental_8point(x1, x2)) out.push_back(*f);
}

double FundamentalEstimator::residual(const Model& f, const Match& m) const { return sampson_distance(f, m.x1[0], m.x1[1], m.x2[0], m.x2[1]); }

void FundamentalEstimator::residual_batch(const Model& f, std::span<const Match> data, std::span<double> out) const {
  batch(data, out, [&](const Match& m) { return sampson_distance(f, m.x1[0], m.x1[1], m.x2[0], m.x2[1]); });
}

void EssentialEstimator::fit(std::span<const Match> sample, std::vector<Model>& out) const {
  if (sample.size() < 5) return;
  std::array<Point2, 5> x1, x2;
  for (int k = 0; k < 5; ++k) {
    x1[k] = {sample[k].x1[0], sample[k].x1[1]};
    x2[k] = {sample[k].x2[0], sample[k].x2[1]};
  }
  // The five-point problem can have several real solutions, so one call may append more than one
  // model, and the residuals have to tell them apart.
  for (const RowMat3& e : essential_5pt_rows(x1, x2)) out.push_back(Mat3F64::from_rows(e));
}

double EssentialEstimator::residual(const Model& e, const Match& m) const { return sampson_distance(e, m.x1[0], m.x1[1], m.x2[0], m.x2[1]); }

void EssentialEstimator::residual_batch(const Model& e, std::span<const Match> data, std::span<double> out) const {
  batch(data, out, [&](const Match& m) { return sampson_distance(e, m.x1[0], m.x1[1], m.x2[0], m.x2[1]); });
}

}  // namespace mivra::g3d
