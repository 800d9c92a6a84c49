#include "mivra/apriltag/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mivra/apriltag/detector.hpp"

namespace mivra::apriltag {
namespace {

using V = TagFamilyKind::Variant;

// Draws tag `id` of `f` axis-aligned with `px` pixels per cell, its border
// square's top-left corner at (x0, y0), turned by `turns` quarter turns
// (clockwise on screen), on a white field; a white quiet zone surrounds it.
void draw_tag(std::vector<std::uint8_t>& img, std::size_t w, const TagFamily& f, std::size_t id, std::size_t x0,
              std::size_t y0, std::size_t px, int turns, bool invert = false) {
  const int tw = static_cast<int>(f.total_width), wb = static_cast<int>(f.width_at_border);
  const int m = static_cast<int>(f.grid_origin());
  std::vector<std::uint8_t> cells(tw * tw, 0);
  const int ring = wb + (f.reversed_border ? 0 : 2), s = (tw - ring) / 2;
  for (int i = 0; i < ring; ++i) {
    cells[s * tw + s + i] = cells[(s + ring - 1) * tw + s + i] = 255;
    cells[(s + i) * tw + s] = cells[(s + i) * tw + s + ring - 1] = 255;
  }
  const std::uint64_t code = f.code_data[id];
  for (std::size_t b = 0; b < f.nbits; ++b) {
    if ((code >> (f.nbits - 1 - b)) & 1) cells[(f.bit_y[b] - m) * tw + (f.bit_x[b] - m)] = 255;
  }
  for (int cy = 0; cy < tw; ++cy) {
    for (int cx = 0; cx < tw; ++cx) {
      // Cell (cx, cy) of the tag lands at grid position (gx, gy) after the turns.
      int gx = cx, gy = cy;
      for (int t = 0; t < turns; ++t) {
        const int nx = tw - 1 - gy;
        gy = gx;
        gx = nx;
      }
      std::uint8_t v = cells[cy * tw + cx];
      if (invert) v = 255 - v;
      const long ox = static_cast<long>(x0) + (gx + m) * static_cast<long>(px);
      const long oy = static_cast<long>(y0) + (gy + m) * static_cast<long>(px);
      for (std::size_t yy = 0; yy < px; ++yy)
        for (std::size_t xx = 0; xx < px; ++xx) img[(oy + yy) * w + ox + xx] = v;
    }
  }
}

struct Run {
  std::vector<Detection> detections;
  std::vector<Quad> quads;
};

// Detection with an explicit pipeline so the quads can be inspected.
Run detect(const std::vector<std::uint8_t>& px, std::size_t w, std::size_t h, const std::vector<TagFamilyKind>& kinds,
           bool refine = true, float sharpening = 0.25f) {
  auto cfg = *DecodeTagsConfig::create(kinds);
  cfg.downscale_factor = 1;
  auto det = *AprilTagDecoder::create(cfg, {w, h});
  const GrayImage img = *GrayImage::new_({w, h}, px);
  EXPECT_TRUE(det.detect(img).has_value());
  Run r;
  r.quads = fit_quads(det.thresholded(), det.gradient_clusters(), det.config());
  r.detections = decode_tags(img, r.quads, det.families(), refine, sharpening, 2.0f);
  return r;
}

TEST(DecodeTags, FourTurnsGiveRotatedHomographies) {
  const TagFamily f = *TagFamily::tag36_h11();
  for (int turns = 0; turns < 4; ++turns) {
    SCOPED_TRACE(turns);
    const std::size_t w = 160, h = 160;
    std::vector<std::uint8_t> px(w * h, 255);
    draw_tag(px, w, f, 17, 40, 40, 10, turns);
    const auto r = detect(px, w, h, {V::Tag36H11});
    ASSERT_EQ(r.detections.size(), 1u);
    const Detection& d = r.detections[0];
    EXPECT_EQ(d.id, 17);
    EXPECT_EQ(d.hamming, 0);
    EXPECT_GT(d.decision_margin, 50.0f);
    EXPECT_NEAR(d.center[0], 80.0f, 0.2f);
    EXPECT_NEAR(d.center[1], 80.0f, 0.2f);
    // Tag point (-1, -1) (the tag's own top-left) lands on the turned corner.
    const auto& hm = d.quad.homography;
    const float z = -hm[2] - hm[5] + hm[8];
    const float x = (-hm[0] - hm[3] + hm[6]) / z, y = (-hm[1] - hm[4] + hm[7]) / z;
    const float ex[4] = {40, 120, 120, 40}, ey[4] = {40, 40, 120, 120};
    EXPECT_NEAR(x, ex[turns], 0.6f);
    EXPECT_NEAR(y, ey[turns], 0.6f);
    // Corners stay in fitted order and keep the quad's values.
    EXPECT_EQ(d.quad.corners, r.quads[0].corners);
  }
}

TEST(DecodeTags, PolarityAndFamilies) {
  const TagFamily f = *TagFamily::tag36_h11();
  const std::size_t w = 160, h = 160;
  std::vector<std::uint8_t> px(w * h, 255);
  draw_tag(px, w, f, 3, 40, 40, 10, 0);
  // A quad of normal polarity meets no reversed-border family.
  EXPECT_TRUE(detect(px, w, h, {V::TagStandard41H12}).detections.empty());
  // The same kind twice: two detections, different family indices, kept by dedup.
  auto two = detect(px, w, h, {V::Tag36H11, V::Tag36H11});
  ASSERT_EQ(two.detections.size(), 2u);
  EXPECT_EQ(two.detections[0].family_index, 0u);
  EXPECT_EQ(two.detections[1].family_index, 1u);
  EXPECT_EQ(dedup_detections(two.detections).size(), 2u);
  // Inverted tag: its bright ring is darker than its dark ring; the
  // reversed quad meets no family of its polarity, and the contrast check
  // would reject it anyway.
  std::vector<std::uint8_t> inv(w * h, 0);
  draw_tag(inv, w, f, 3, 40, 40, 10, 0, true);
  EXPECT_TRUE(detect(inv, w, h, {V::Tag36H11, V::TagStandard41H12}).detections.empty());
}

TEST(DecodeTags, RefinementSwitchAndSharpening) {
  const TagFamily f = *TagFamily::tag25_h9();
  const std::size_t w = 140, h = 140;
  std::vector<std::uint8_t> px(w * h, 255);
  draw_tag(px, w, f, 9, 35, 35, 10, 1);
  auto plain = detect(px, w, h, {V::Tag25H9}, false, 0.0f);
  ASSERT_EQ(plain.detections.size(), 1u);
  EXPECT_EQ(plain.detections[0].id, 9);
  // Without refinement the quad keeps its fitted corners.
  const auto cfg_quads = plain.quads;
  EXPECT_EQ(plain.detections[0].quad.corners, cfg_quads[0].corners);
  auto refined = detect(px, w, h, {V::Tag25H9}, true, 0.25f);
  ASSERT_EQ(refined.detections.size(), 1u);
  EXPECT_EQ(refined.detections[0].id, 9);
}

TEST(DecodeTags, BitsAreReadOnTheQuadsPixelGrid) {
  // One pixel per cell: pixel (x, y) covers [x, x + 1) x [y, y + 1), the
  // convention of the quad corners, so a corner sits on the pixel edge where
  // the border square starts and every cell centre on a pixel centre. Each
  // bit then reads its own cell's pixel, not a mix with its neighbours.
  for (auto kind : {V::Tag36H11, V::TagStandard41H12, V::Tag16H5}) {
    const TagFamily f = *to_tag_family_impl(kind);
    SCOPED_TRACE(f.name);
    const std::size_t w = 40, h = 40, x0 = 12, y0 = 14;
    for (std::size_t id : {0u, 7u, 29u}) {
      std::vector<std::uint8_t> px(w * h, 255);
      draw_tag(px, w, f, id, x0, y0, 1, 0);
      const GrayImage img = *GrayImage::new_({w, h}, px);
      const float a = static_cast<float>(x0), b = static_cast<float>(y0);
      const float s = static_cast<float>(f.width_at_border);
      Quad q;
      q.corners = {{{a, b}, {a + s, b}, {a + s, b + s}, {a, b + s}}};
      q.reversed_border = f.reversed_border;
      std::vector<Quad> quads{q};
      FamilyList families;
      families.emplace_back(TagFamilyKind(kind), f);
      const auto d = decode_tags(img, quads, families, false, 0.0f, 2.0f);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].id, id);
      EXPECT_EQ(d[0].hamming, 0);
      // Unsharpened bit values are the cell's pixel minus the mid-grey of the
      // border models, +-127.5 here; the margin divides their sums by the
      // counts plus one.
      EXPECT_GT(d[0].decision_margin, 100.0f);
    }
  }
}

TEST(Sharpen, Laplacian) {
  SharpeningBuffer b(9);
  b.values = {0, 0, 0, 0, 1, 0, 0, 0, 0};
  sharpen(b, 3, 0.5f);
  EXPECT_EQ(b.laplacian, (std::vector<float>{0, -1, 0, -1, 4, -1, 0, -1, 0}));
  EXPECT_EQ(b.values, (std::vector<float>{0, -0.5f, 0, -0.5f, 3, -0.5f, 0, -0.5f, 0}));
  SharpeningBuffer c(4);
  c.values = {1, 2, 3, 4};
  sharpen(c, 2, 0.0f);
  EXPECT_EQ(c.values, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(c.laplacian, (std::vector<float>{4 - 2 - 3, 8 - 1 - 4, 12 - 1 - 4, 16 - 2 - 3}));
}

Detection det(std::size_t family, std::uint16_t id, std::uint8_t hamming, float margin, float cx, float size = 10) {
  Detection d;
  d.family_index = family;
  d.id = id;
  d.hamming = hamming;
  d.decision_margin = margin;
  d.center = {cx, 0};
  d.quad.corners = {{{cx - size, -size}, {cx + size, -size}, {cx + size, size}, {cx - size, size}}};
  return d;
}

TEST(Dedup, KeepsFirstPositionAndBestContents) {
  // Diagonals are 28.28: two detections merge when their centres are closer
  // than (28.28 + 28.28) / 4 = 14.14.
  std::vector<Detection> in = {det(0, 5, 2, 10, 0), det(0, 7, 0, 10, 100), det(0, 5, 1, 5, 3),
                               det(0, 5, 1, 9, 6),  det(0, 5, 1, 9, 4),    det(1, 5, 0, 50, 0),
                               det(0, 5, 0, 1, 30)};
  const auto out = dedup_detections(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].id, 5);
  EXPECT_EQ(out[0].hamming, 1);
  EXPECT_EQ(out[0].decision_margin, 9);  // the larger margin at equal errors
  EXPECT_EQ(out[0].center[0], 6);        // ties keep the earlier one
  EXPECT_EQ(out[1].id, 7);
  EXPECT_EQ(out[2].family_index, 1u);   // other families never merge
  EXPECT_EQ(out[3].center[0], 30);      // too far from the kept one (now at 6)
}

}  // namespace
}  // namespace mivra::apriltag
