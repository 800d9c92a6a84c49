/*
 * Runs small synthetic scenes and hand-built sample lists through quad fitting and compares the
 * results with known geometry. The scene tests take the whole path from pixels through component
 * labels and gradient clusters to quads, while the others call the single-cluster fit, the line
 * fit or the homography directly. Limits are tested from both sides, so that a rejection can be
 * traced to the one value that changed.
 */
#include "mivra/apriltag/quad.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mivra::apriltag {
namespace {

// The tests expect both border polarities to be enabled for this pair of families;
// BorderPolarityGates then switches them off one at a time.
DecodeTagsConfig config(std::size_t factor = 1) {
  auto c = DecodeTagsConfig::create({TagFamilyKind::Variant::Tag36H11, TagFamilyKind::Variant::TagStandard41H12});
  c->downscale_factor = factor;
  return *c;
}

// Row-major square painter. rect does not clip, so x0 + side must stay within w and y0 + side
// within h.
struct Scene {
  std::size_t w, h;
  std::vector<std::uint8_t> px;
  Scene(std::size_t w_, std::size_t h_, std::uint8_t bg) : w(w_), h(h_), px(w_ * h_, bg) {}
  void rect(std::size_t x0, std::size_t y0, std::size_t side, std::uint8_t v) {
    for (std::size_t y = y0; y < y0 + side; ++y)
      for (std::size_t x = x0; x < x0 + side; ++x) px[y * w + x] = v;
  }
  GrayImage image() const { return *GrayImage::new_({w, h}, px); }
};

// The order matters: labelling fills reps, clustering reads them, and fitting reads the clusters.
// A labelling error is recorded as a test failure but does not stop the run.
std::vector<Quad> quads_of(const Scene& s, const DecodeTagsConfig& c) {
  const GrayImage img = s.image();
  RleCC cc;
  std::vector<std::uint32_t> reps;
  std::vector<ClusterMap> clusters;
  EXPECT_TRUE(connected_components(img, cc, reps).has_value());
  find_gradient_clusters(img, reps, clusters);
  return fit_quads(img, clusters, c);
}

// Distance from p to the nearest of the given points.
float nearest(const std::array<float, 2>& p, const std::vector<std::array<float, 2>>& pts) {
  // An empty point list returns 1e9, which fails a distance bound such as the one below.
  float best = 1e9f;
  for (const auto& q : pts) best = std::min(best, std::hypot(p[0] - q[0], p[1] - q[1]));
  return best;
}

TEST(FitQuads, BlackSquareOnWhite) {
  Scene s(60, 60, 255);
  s.rect(20, 20, 20, 0);
  const auto quads = quads_of(s, config());
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_FALSE(quads[0].reversed_border);
  // The square's outer corners lie at 20 and 40 in pixel-edge coordinates.
  const std::vector<std::array<float, 2>> truth = {{20, 20}, {40, 20}, {40, 40}, {20, 40}};
  // Matching to the nearest true corner leaves the starting corner and the direction of travel
  // open.
  for (const auto& c : quads[0].corners) EXPECT_LT(nearest(c, truth), 0.5f) << c[0] << "," << c[1];
  // With a factor of 2 the same corners are reported at (v - 0.5) * 2 + 0.5.
  const auto scaled = quads_of(s, config(2));
  ASSERT_EQ(scaled.size(), 1u);
  for (std::size_t j = 0; j < 4; ++j) {
    // A corner fitted at 20 becomes (20 - 0.5) * 2 + 0.5 = 39.5, because the scaling keeps pixel
    // centres aligned rather than pixel edges.
    EXPECT_FLOAT_EQ(scaled[0].corners[j][0], (quads[0].corners[j][0] - 0.5f) * 2 + 0.5f);
    EXPECT_FLOAT_EQ(scaled[0].corners[j][1], (quads[0].corners[j][1] - 0.5f) * 2 + 0.5f);
  }
}

TEST(FitQuads, BorderPolarityGates) {
  Scene s(60, 60, 0);
  s.rect(20, 20, 20, 255);  // white square on black: gradients point inwards
  auto c = config();
  auto quads = quads_of(s, c);
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_TRUE(quads[0].reversed_border);
  // The scene is unchanged, so the missing quad is due to the flag alone.
  c.reversed_border = false;
  EXPECT_TRUE(quads_of(s, c).empty());
  Scene b(60, 60, 255);
  b.rect(20, 20, 20, 0);
  // The mirrored case: a black square with normal borders switched off.
  c.reversed_border = true;
  c.normal_border = false;
  EXPECT_TRUE(quads_of(b, c).empty());
}

std::vector<GradientInfo> square_samples(std::size_t per_side) {
  // Samples on the outline of a square, gradients pointing out (white outside).
  std::vector<GradientInfo> g;
  // Coordinates are doubled, so a step of 2 is one pixel. With per_side = 8 the square spans 40 to
  // 56 and each side starts at its own corner, giving 32 distinct samples. The sides are
  // interleaved, so the list is not in angular order.
  const std::uint32_t lo = 40, hi = 40 + 2 * static_cast<std::uint32_t>(per_side);
  for (std::uint32_t t = lo; t < hi; t += 2) {
    g.push_back({t, lo, 0, 0, -255});
    g.push_back({hi, t, 0, 255, 0});
    g.push_back({hi - (t - lo), hi, 0, 0, 255});
    g.push_back({lo, hi - (t - lo), 0, -255, 0});
  }
  return g;
}

TEST(FitSingleQuad, SampleCountLimits) {
  const GrayImage img = *GrayImage::from_size_val({100, 100}, 127);
  const auto c = config();
  Quad q;
  auto ok = square_samples(8);  // 32 samples
  EXPECT_TRUE(fit_single_quad(ok, img, c, q));
  auto few = square_samples(6);  // 24 samples
  EXPECT_TRUE(fit_single_quad(few, img, c, q));
  // The fit takes the list by non-const reference and may reorder it; which sample is dropped here
  // is unimportant, as the count alone decides.
  few.pop_back();  // 23 samples
  EXPECT_FALSE(fit_single_quad(few, img, c, q));
  // The upper limit is applied by fit_quads before fitting: 4 * (w + h).
  ClusterMap map;
  map[cluster_key(1, 2)] = square_samples(8);
  const GrayImage small = *GrayImage::from_size_val({4, 3}, 127);  // 4 * (4 + 3) = 28 < 32
  EXPECT_TRUE(fit_quads(small, {map}, c).empty());
  // The same cluster passes on the 100 x 100 image, where the limit is 4 * (100 + 100) = 800.
  EXPECT_EQ(fit_quads(img, {map}, c).size(), 1u);
}

TEST(FitSingleQuad, LineFitLimitRejects) {
  const GrayImage img = *GrayImage::from_size_val({100, 100}, 127);
  auto c = config();
  auto g = square_samples(12);
  // Bend one side into a zigzag: its fit error grows far beyond 10.
  for (auto& s : g) {
    // The top side has samples at x = 46, 48, ..., 58 in this range. Those with even x / 2, namely
    // 48, 52 and 56, move 12 doubled units inwards.
    if (s.y == 40 && s.x > 44 && s.x < 60) s.y = ((s.x / 2) % 2) ? 40 : 52;
  }
  Quad q;
  c.fit_quad_config.max_line_fit_mse = 0.5f;
  EXPECT_FALSE(fit_single_quad(g, img, c, q));
  // The straight square passes under the same 0.5 limit, so the bend is what caused the rejection.
  auto straight = square_samples(12);
  EXPECT_TRUE(fit_single_quad(straight, img, c, q));
}

TEST(FitLine, IndicesAndCollinear) {
  std::vector<LineFitPoint> lfps(5);
  LineFitPoint acc;
  for (int i = 0; i < 5; ++i) {
    const float x = static_cast<float>(i), y = 2.0f;
    // Each entry includes its own sample. The last one holds mx = 10, my = 10 and w = 5, hence the
    // centroid (2, 2) expected below.
    acc.mx += x, acc.my += y, acc.mxx += x * x, acc.mxy += y * x, acc.myy += y * y, acc.w += 1;
    lfps[i] = acc;
  }
  float err = -1, mse = -1;
  LineParams line{9, 9, 9, 9};
  // Equal indices, a start equal to n and an end equal to n are refused in turn, so the sentinels
  // -1 and 9 must survive.
  fit_line(lfps.data(), 5, 2, 2, &line, &err, &mse);
  fit_line(lfps.data(), 5, 5, 1, &line, &err, &mse);
  fit_line(lfps.data(), 5, 0, 5, &line, &err, &mse);
  EXPECT_EQ(err, -1);
  EXPECT_EQ(line[0], 9);
  fit_line(lfps.data(), 5, 0, 4, &line, &err, &mse);
  EXPECT_EQ(err, 0);
  EXPECT_FLOAT_EQ(line[0], 2.0f);
  EXPECT_FLOAT_EQ(line[1], 2.0f);
  EXPECT_FLOAT_EQ(std::fabs(line[3]), 1.0f);  // normal along y
}

TEST(Quad, Homography) {
  Quad q;
  q.corners = {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
  ASSERT_TRUE(q.update_homographies());
  const auto& h = q.homography;
  // Applies the column-by-column matrix with its perspective division. For this square, x = 1 maps
  // to 5 * 1 + 5 = 10.
  const auto map = [&](float x, float y) {
    const float z = h[2] * x + h[5] * y + h[8];
    return std::array<float, 2>{(h[0] * x + h[3] * y + h[6]) / z, (h[1] * x + h[4] * y + h[7]) / z};
  };
  EXPECT_NEAR(map(-1, -1)[0], 0, 1e-5);
  EXPECT_NEAR(map(-1, -1)[1], 0, 1e-5);
  EXPECT_NEAR(map(1, 1)[0], 10, 1e-5);
  EXPECT_NEAR(map(1, 1)[1], 10, 1e-5);
  EXPECT_EQ(h[8], 1.0f);
  Quad d;
  d.corners = {{{3, 3}, {3, 3}, {3, 3}, {3, 3}}};
  // Coinciding corners make the system singular; the marker 42 shows that a failed update leaves
  // the old matrix in place.
  d.homography[0] = 42;
  EXPECT_FALSE(d.update_homographies());
  EXPECT_EQ(d.homography[0], 42);
}

}  // namespace
}  // namespace mivra::apriltag
