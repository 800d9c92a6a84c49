/*
 * Turns the residuals of a bundle adjustment into a linear system over the cameras alone, and
 * recovers the point steps from its solution. choose_free_variables numbers what may move, and the
 * NormalEquations constructor sizes its blocks and observation lists from those numbers. A pass
 * then calls linearize, damp, invert_points and assemble in that order, because each works on
 * blocks the earlier ones left in the object; solve_reduced takes the assembled system, and
 * back_substitute reuses the same blocks and inverses afterwards. The sparse route also needs
 * build_pattern, which reads the coupling lists of a previous linearize. Products are formed in
 * float, while the reduced system is summed and solved in double.
 */
#include "mivra/3d/ba/schur_system.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>

#include "mivra/3d/ba/schur_sparse.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::g3d::ba_schur {

namespace {

Vec3AF32 to_f32(const Vec3F64& p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

// h += w * a^T b for rows-by-cols Jacobians a (rows x ca) and b (rows x cb),
// all row by row; h is ca x cb row by row.
template <std::size_t Rows, std::size_t Ca, std::size_t Cb>
void add_at_b(float* h, const float* a, const float* b, float w) {
  // With Rows = 2, Ca = 6 and Cb = 3, element (i, k) gains w * (a[i] * b[k] + a[6 + i] * b[3 +
  // k]). The result is added, so h must hold zeros or a valid partial sum beforehand.
  for (std::size_t i = 0; i < Ca; ++i) {
    for (std::size_t k = 0; k < Cb; ++k) {
      float s = 0.0f;
      for (std::size_t r = 0; r < Rows; ++r) s += a[r * Ca + i] * b[r * Cb + k];
      h[i * Cb + k] += w * s;
    }
  }
}

// h += w * a^T a (C x C): the upper triangle is formed and mirrored, which
// gives the same values as forming every element (the products commute).
template <std::size_t Rows, std::size_t C>
void add_at_a(float* h, const float* a, float w) {
  // For C = 6 this takes 21 dot products instead of 36. The k != i test keeps a diagonal element
  // from being added twice.
  for (std::size_t i = 0; i < C; ++i) {
    for (std::size_t k = i; k < C; ++k) {
      float s = 0.0f;
      for (std::size_t r = 0; r < Rows; ++r) s += a[r * C + i] * a[r * C + k];
      h[i * C + k] += w * s;
      if (k != i) h[k * C + i] += w * s;
    }
  }
}

// g -= w * a^T r.
template <std::size_t Rows, std::size_t Ca>
void sub_at_r(float* g, const float* a, const float* r, float w) {
  // The minus sign makes g the negative gradient, so solving H x = g yields the Gauss-Newton step
  // itself, with no sign change later.
  for (std::size_t i = 0; i < Ca; ++i) {
    float s = 0.0f;
    for (std::size_t k = 0; k < Rows; ++k) s += a[k * Ca + i] * r[k];
    g[i] -= w * s;
  }
}

// S and S^T averaged in tiles (the column walk of a plain loop misses the cache).
void symmetrize(double* s, std::size_t n) {
  constexpr std::size_t kTile = 64;
  for (std::size_t i0 = 0; i0 < n; i0 += kTile) {
    // Starting k0 at i0 visits only tiles on or above the diagonal. For n = 100 these are (0, 0),
    // (0, 64) and (64, 64), and the mirrored elements are written along with them.
    for (std::size_t k0 = i0; k0 < n; k0 += kTile) {
      const std::size_t i1 = std::min(n, i0 + kTile), k1 = std::min(n, k0 + kTile);
      for (std::size_t i = i0; i < i1; ++i) {
        // Inside a diagonal tile the walk begins just past the diagonal, so a pair (i, k) is
        // averaged once and the diagonal stays as it is.
        for (std::size_t k = std::max(k0, i + 1); k < k1; ++k) {
          const double mean = 0.5 * (s[i * n + k] + s[k * n + i]);
          s[i * n + k] = mean;
          s[k * n + i] = mean;
        }
      }
    }
  }
}

// Six unknowns per free camera. A product that overflows is reported like an allocation that
// cannot be met, before a wrapped size could reach a buffer.
std::size_t reduced_size(std::size_t nc) {
  const auto n = core::checked_mul(6, nc);
  if (!n) throw std::bad_alloc();
  return *n;
}

}  // namespace

// Works in two phases, marking and then numbering. With four poses of which 0 and 2 are free,
// camera_of_pose becomes {0, kNotFree, 1, kNotFree} and nc is 2. A pose named only by priors stays
// not free, because priors are not consulted here.
void choose_free_variables(SchurProblem& pb) {
  pb.camera_of_pose.assign(pb.npose, kNotFree);
  pb.index_of_point.assign(pb.npt, kNotFree);
  for (const BaObservation& o : pb.observations) {
    if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt) continue;
    // The 0 is a mark that differs from kNotFree, not yet an index. One observation that leaves
    // the pose unfixed is enough, even if others fix it.
    if (!o.pose_fixed) pb.camera_of_pose[o.pose_idx] = 0;
    if (!o.point_fixed) pb.index_of_point[o.point_idx] = 0;
  }
  pb.nc = 0;
  pb.np = 0;
  // Replaces the marks by consecutive indices, so the free variables fill their block arrays
  // without gaps.
  for (std::size_t& c : pb.camera_of_pose)
    if (c != kNotFree) c = pb.nc++;
  for (std::size_t& j : pb.index_of_point)
    if (j != kNotFree) j = pb.np++;
}

// Adds the same terms as linearize, under the same skip conditions and in the same order:
// observations, pose priors, motion priors. Keep the two in step, or costs from the two functions
// stop being comparable.
float total_cost(const SchurProblem& pb, const SchurState& st) {
  float cost = 0.0f;
  // One matrix per pose, converted up front, because many observations can share a pose.
  std::vector<Mat3AF32> rot(st.poses.size());
  for (std::size_t i = 0; i < st.poses.size(); ++i) rot[i] = st.poses[i].rotation.matrix();
  ObservationLinearization lin;
  for (const BaObservation& o : pb.observations) {
    if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt) continue;
    const SE3F32& pose = st.poses[o.pose_idx];
    const Vec3AF32 p = to_f32(st.points[o.point_idx]);
    // Only the residual is read after this call; linearize passes true instead and goes on to use
    // the Jacobians.
    linearize_reprojection(rot[o.pose_idx], pose.translation, p, o.u, o.v, st.camera, false, lin);
    cost += pb.robust(lin.residual[0] * lin.residual[0] + lin.residual[1] * lin.residual[1]).rho;
    if (o.depth) {
      const auto scale = pb.use_depth_scales ? std::optional<float>(st.depth_scales[o.pose_idx]) : std::nullopt;
      const DepthLinearization d = depth_residual(pose, rot[o.pose_idx], p, *o.depth, o.sigma, scale);
      cost += pb.depth_robust(d.residual * d.residual).rho;
    }
  }
  for (std::size_t i = 0; i < pb.pose_priors.size() && i < pb.npose; ++i) {
    if (!pb.pose_priors[i] || pb.camera_of_pose[i] == kNotFree) continue;
    const PriorLinearization c = center_prior(rot[i], st.poses[i].translation, *pb.pose_priors[i]);
    cost += pb.robust(c.residual[0] * c.residual[0] + c.residual[1] * c.residual[1] + c.residual[2] * c.residual[2]).rho;
    if (pb.pose_priors[i]->up) {
      const PriorLinearization u = up_prior(rot[i], *pb.pose_priors[i]);
      cost +=
          pb.robust(u.residual[0] * u.residual[0] + u.residual[1] * u.residual[1] + u.residual[2] * u.residual[2]).rho;
    }
  }
  for (const BaMotionPrior& m : pb.motion_priors) {
    if (m.pose_a >= pb.npose || m.pose_b >= pb.npose || m.pose_c >= pb.npose) continue;
    // One free pose among the three is enough for the prior to count, since its residual can then
    // change.
    if (pb.camera_of_pose[m.pose_a] == kNotFree && pb.camera_of_pose[m.pose_b] == kNotFree &&
        pb.camera_of_pose[m.pose_c] == kNotFree) {
      continue;
    }
    const auto r = motion_prior_residual(m, st.poses[m.pose_a], st.poses[m.pose_b], st.poses[m.pose_c]);
    // All components form one squared norm, so the robust kernel judges the prior as a whole
    // rather than component by component.
    float q = 0.0f;
    for (float v : r) q += v * v;
    cost += pb.depth_robust(q).rho;
  }
  return cost;
}

// Needs nc, np and both index tables already filled by choose_free_variables. The lists built here
// are reused by later passes, so the observations and the set of free variables must stay the same
// for the life of the object.
NormalEquations::NormalEquations(const SchurProblem& pb)
    : nc_(pb.nc),
      np_(pb.np),
      nb_(pb.nb),
      u_(pb.nc),
      gc_(pb.nc),
      ec_(pb.nc),
      v_(pb.np),
      gp_(pb.np),
      ep_(pb.np),
      l_(pb.np),
      v_inv_(pb.np) {
  // Observation lists per free camera and per free point (CSR, list order).
  auto build = [&](const std::vector<std::size_t>& index_of, std::size_t count, bool by_pose,
                   std::vector<std::size_t>& offsets, std::vector<std::size_t>& list) {
    offsets.assign(count + 1, 0);
    auto owner = [&](const BaObservation& o) { return index_of[by_pose ? o.pose_idx : o.point_idx]; };
    for (const BaObservation& o : pb.observations) {
      // The range tests must come first, because owner() indexes a table with the very index they
      // check.
      if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt || owner(o) == kNotFree) continue;
      ++offsets[owner(o) + 1];
    }
    // Running sums turn counts into start positions: counts 2, 0, 3 become offsets 0, 2, 2, 5, and
    // an owner without observations gets an empty range.
    for (std::size_t k = 0; k < count; ++k) offsets[k + 1] += offsets[k];
    list.resize(offsets[count]);
    // A separate copy of the starts advances during filling, which leaves offsets intact for later
    // lookups.
    std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < pb.observations.size(); ++i) {
      const BaObservation& o = pb.observations[i];
      // This filter must match the one in the counting loop; otherwise entries would spill into
      // the next owner's range.
      if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt || owner(o) == kNotFree) continue;
      list[cursor[owner(o)]++] = i;
    }
  };
  build(pb.camera_of_pose, nc_, true, camera_obs_offsets_, camera_obs_);
  build(pb.index_of_point, np_, false, point_obs_offsets_, point_obs_);
  terms_.resize(checked_elements<ObservationTerms>(pb.observations.size(), 1));
}

// Observations are linearised in parallel into their own slots and only then summed, with each sum
// taken in a fixed order. Float addition depends on order, so this keeps the result independent of
// how the work is split.
LinearizationStats NormalEquations::linearize(const SchurProblem& pb, const SchurState& st) {
  for (auto& b : u_) b.fill(0.0f);
  for (auto& b : gc_) b.fill(0.0f);
  for (auto& b : ec_) b.fill(0.0f);
  for (auto& b : v_) b.fill(0.0f);
  for (auto& b : gp_) b.fill(0.0f);
  for (auto& b : ep_) b.fill(0.0f);
  for (auto& l : l_) l.clear();
  // Until invert_points runs, the empty inverses make assemble and back_substitute skip these
  // points.
  for (auto& vi : v_inv_) vi.reset();
  c_.fill(0.0f);
  gb_.fill(0.0f);
  m_.clear();
  rotations_.resize(st.poses.size());
  for (std::size_t i = 0; i < st.poses.size(); ++i) rotations_[i] = st.poses[i].rotation.matrix();

  LinearizationStats stats;
  const std::size_t nb = nb_;
  const std::size_t nobs = pb.observations.size();

  // 1. Every observation's blocks, independently (in parallel).
  core::parallel_for_items(
      nobs,
      [&](std::size_t i0, std::size_t i1) {
        ObservationLinearization lin;
        for (std::size_t i = i0; i < i1; ++i) {
          const BaObservation& o = pb.observations[i];
          // The slot in terms_ keeps stale contents here. That does no harm because the sums below
          // skip the same observations and the index lists leave them out.
          if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt) continue;
          ObservationTerms& t = terms_[i];
          const SE3F32& pose = st.poses[o.pose_idx];
          const Mat3AF32& rot = rotations_[o.pose_idx];
          const Vec3AF32 p = to_f32(st.points[o.point_idx]);
          const Vec3AF32 pc = linearize_reprojection(rot, pose.translation, p, o.u, o.v, st.camera, true, lin);
          const float q = lin.residual[0] * lin.residual[0] + lin.residual[1] * lin.residual[1];
          const RobustKernel::Value rv = pb.robust(q);
          t.rho = rv.rho;
          t.r2 = -1.0f;
          // A weight above 0.5 counts as an inlier, and the depth bound keeps the division from
          // blowing up. A point at (1, 2, 4) gives 0.25 and 0.5, hence r2 = 0.3125.
          if (rv.weight > 0.5f && std::fabs(pc.z) >= 0.001f) {
            const float xz = pc.x / pc.z, yz = pc.y / pc.z;
            t.r2 = xz * xz + yz * yz;
          }
          t.jc = lin.pose_jacobian;
          t.jp = lin.point_jacobian;
          t.r = lin.residual;
          t.jb.fill(0.0f);
          std::size_t col = 0;
          // A single scale drives both focal lengths, so the chain rule multiplies the derivative
          // in u by fx0 and the one in v by fy0.
          if (pb.refine_focal) {
            t.jb[0 * nb + col] = lin.intrinsics_jacobian[0] * pb.fx0;
            t.jb[1 * nb + col] = lin.intrinsics_jacobian[6] * pb.fy0;
            ++col;
          }
          // k1 takes the next unused column: column 1 when the focal scale is refined too,
          // otherwise column 0. This relies on nb being equal to the number of refined intrinsics.
          if (pb.refine_k1) {
            t.jb[0 * nb + col] = lin.intrinsics_jacobian[4];
            t.jb[1 * nb + col] = lin.intrinsics_jacobian[9];
          }
          // Scaling Jacobians and residual by the root puts the full weight into their products: a
          // weight of 0.25 scales each factor by 0.5 and each product by 0.25. rho was stored
          // before and is not scaled.
          if (rv.weight != 1.0f) {
            const float sw = std::sqrt(rv.weight);
            for (float& x : t.jc) x *= sw;
            for (float& x : t.jp) x *= sw;
            for (float& x : t.jb) x *= sw;
            t.r[0] *= sw;
            t.r[1] *= sw;
          }
          t.has_depth = o.depth.has_value();
          if (t.has_depth) {
            const auto scale = pb.use_depth_scales ? std::optional<float>(st.depth_scales[o.pose_idx]) : std::nullopt;
            const DepthLinearization d = depth_residual(pose, rot, p, *o.depth, o.sigma, scale);
            const RobustKernel::Value dv = pb.depth_robust(d.residual * d.residual);
            t.depth_rho = dv.rho;
            // The depth block stays unscaled and carries its weight along; the accumulation
            // helpers apply it as their last argument.
            t.depth_weight = dv.weight;
            t.depth_r = d.residual;
            t.depth_jc = d.pose_jacobian;
            t.depth_jp = d.point_jacobian;
          }
        }
      },
      512);

  // 2. Cost, radius and border terms in list order.
  for (std::size_t i = 0; i < nobs; ++i) {
    // This loop is serial because the cost, the largest radius and the border block are shared by
    // all observations.
    const BaObservation& o = pb.observations[i];
    if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt) continue;
    const ObservationTerms& t = terms_[i];
    ++stats.terms;
    stats.cost += t.rho;
    // r2max starts at 0, so the -1 marker can never win.
    if (t.r2 > stats.r2max) stats.r2max = t.r2;
    if (nb > 0) {
      const float* jb = t.jb.data();
      for (std::size_t a = 0; a < nb; ++a) {
        // jb has rows of nb values while c_ always has rows of two. With nb = 1 only c_[0] is
        // filled.
        for (std::size_t b = 0; b < nb; ++b) c_[a * 2 + b] += jb[a] * jb[b] + jb[nb + a] * jb[nb + b];
        gb_[a] -= jb[a] * t.r[0] + jb[nb + a] * t.r[1];
      }
    }
    if (t.has_depth) {
      ++stats.terms;
      stats.cost += t.depth_rho;
    }
  }

  // 3. Camera blocks, camera by camera, and point blocks with their coupling
  // lists, point by point; each takes its observations in list order.
  core::parallel_for_items(
      nc_,
      [&](std::size_t c0, std::size_t c1) {
        for (std::size_t cam = c0; cam < c1; ++cam) {
          // A camera's blocks are written only by the item that owns the camera, so no locking is
          // needed.
          for (std::size_t k = camera_obs_offsets_[cam]; k < camera_obs_offsets_[cam + 1]; ++k) {
            const ObservationTerms& t = terms_[camera_obs_[k]];
            add_at_a<2, 6>(u_[cam].data(), t.jc.data(), 1.0f);
            sub_at_r<2, 6>(gc_[cam].data(), t.jc.data(), t.r.data(), 1.0f);
            for (std::size_t i = 0; i < 6; ++i)
              for (std::size_t b = 0; b < nb; ++b) ec_[cam][i * 2 + b] += t.jc[i] * t.jb[b] + t.jc[6 + i] * t.jb[nb + b];
            // Depth terms reach the camera block and gradient but not ec_: they are taken as
            // independent of the border variables.
            if (t.has_depth) {
              add_at_a<1, 6>(u_[cam].data(), t.depth_jc.data(), t.depth_weight);
              sub_at_r<1, 6>(gc_[cam].data(), t.depth_jc.data(), &t.depth_r, t.depth_weight);
            }
          }
        }
      },
      std::max<std::size_t>(1, 2048 * nc_ / std::max<std::size_t>(1, camera_obs_.size())));
  // The item size aims at about 2048 observations per item. With 1000 points and 8000 listed
  // observations an item holds 256 points.
  core::parallel_for_items(
      np_,
      [&](std::size_t j0, std::size_t j1) {
        for (std::size_t pt = j0; pt < j1; ++pt) {
          for (std::size_t k = point_obs_offsets_[pt]; k < point_obs_offsets_[pt + 1]; ++k) {
            const std::size_t i = point_obs_[k];
            const ObservationTerms& t = terms_[i];
            const std::size_t cam = pb.camera_of_pose[pb.observations[i].pose_idx];
            add_at_a<2, 3>(v_[pt].data(), t.jp.data(), 1.0f);
            sub_at_r<2, 3>(gp_[pt].data(), t.jp.data(), t.r.data(), 1.0f);
            // A fixed camera still helps to determine the point through v_ and gp_, but it has no
            // step to couple with.
            if (cam != kNotFree) {
              Coupling cp{cam, {}};
              add_at_b<2, 6, 3>(cp.w.data(), t.jc.data(), t.jp.data(), 1.0f);
              l_[pt].push_back(cp);
            }
            for (std::size_t i3 = 0; i3 < 3; ++i3)
              for (std::size_t b = 0; b < nb; ++b) ep_[pt][i3 * 2 + b] += t.jp[i3] * t.jb[b] + t.jp[3 + i3] * t.jb[nb + b];
            if (t.has_depth) {
              add_at_a<1, 3>(v_[pt].data(), t.depth_jp.data(), t.depth_weight);
              sub_at_r<1, 3>(gp_[pt].data(), t.depth_jp.data(), &t.depth_r, t.depth_weight);
              if (cam != kNotFree) {
                // Depth gets its own entry, so a camera may occur more than once in a point's
                // list. The sums stay right because (W1 + W2) V^-1 (W1 + W2)^T expands into
                // exactly the pair products that assemble walks over.
                Coupling cp{cam, {}};
                add_at_b<1, 6, 3>(cp.w.data(), t.depth_jc.data(), t.depth_jp.data(), t.depth_weight);
                l_[pt].push_back(cp);
              }
            }
          }
        }
      },
      std::max<std::size_t>(1, 2048 * np_ / std::max<std::size_t>(1, point_obs_.size())));

  // Pose priors of free poses: centre block, then up block.
  for (std::size_t i = 0; i < pb.pose_priors.size() && i < pb.npose; ++i) {
    const std::size_t cam = pb.camera_of_pose[i];
    if (!pb.pose_priors[i] || cam == kNotFree) continue;
    const BaPosePrior& prior = *pb.pose_priors[i];
    // The Jacobian is passed unscaled with the weight beside it. Centre and up blocks go through
    // the kernel separately, so a poor fit of one does not reduce the weight of the other. Neither
    // is counted in stats.terms.
    auto add_prior = [&](const PriorLinearization& pl) {
      const float q = pl.residual[0] * pl.residual[0] + pl.residual[1] * pl.residual[1] + pl.residual[2] * pl.residual[2];
      const RobustKernel::Value v = pb.robust(q);
      stats.cost += v.rho;
      add_at_a<3, 6>(u_[cam].data(), pl.pose_jacobian.data(), v.weight);
      sub_at_r<3, 6>(gc_[cam].data(), pl.pose_jacobian.data(), pl.residual.data(), v.weight);
    };
    add_prior(center_prior(rotations_[i], st.poses[i].translation, prior));
    if (prior.up) add_prior(up_prior(rotations_[i], prior));
  }

  // Motion priors.
  for (const BaMotionPrior& m : pb.motion_priors) {
    if (m.pose_a >= pb.npose || m.pose_b >= pb.npose || m.pose_c >= pb.npose) continue;
    const std::array<std::size_t, 3> idx{m.pose_a, m.pose_b, m.pose_c};
    const std::array<std::size_t, 3> cams{pb.camera_of_pose[idx[0]], pb.camera_of_pose[idx[1]],
                                          pb.camera_of_pose[idx[2]]};
    if (cams[0] == kNotFree && cams[1] == kNotFree && cams[2] == kNotFree) continue;
    const std::array<SE3F32, 3> poses{st.poses[idx[0]], st.poses[idx[1]], st.poses[idx[2]]};
    const auto r = motion_prior_residual(m, poses[0], poses[1], poses[2]);
    float q = 0.0f;
    for (float v : r) q += v * v;
    const RobustKernel::Value v = pb.depth_robust(q);
    stats.cost += v.rho;
    std::array<std::array<float, 36>, 3> jac{};
    for (int k = 0; k < 3; ++k)
      if (cams[k] != kNotFree) jac[k] = motion_prior_jacobian(m, poses, k, r);
    for (int k = 0; k < 3; ++k)
      if (cams[k] != kNotFree) sub_at_r<6, 6>(gc_[cams[k]].data(), jac[k].data(), r.data(), v.weight);
    for (int k = 0; k < 3; ++k) {
      if (cams[k] == kNotFree) continue;
      for (int l = 0; l < 3; ++l) {
        if (cams[l] == kNotFree) continue;
        // Equal cameras arise for k == l, and also when the prior names one pose twice; both
        // belong to the diagonal block. Three distinct free poses give three diagonal updates and
        // six off-diagonal ones.
        if (cams[k] == cams[l]) {
          add_at_b<6, 6, 6>(u_[cams[k]].data(), jac[k].data(), jac[l].data(), v.weight);
        } else {
          // A first visit inserts a zero block and later priors add to it. Both orders of a pair
          // are stored, so assemble does not have to mirror them.
          auto [it, inserted] = m_.try_emplace({cams[k], cams[l]}, Block66{});
          add_at_b<6, 6, 6>(it->second.data(), jac[k].data(), jac[l].data(), v.weight);
        }
      }
    }
  }
  return stats;
}

// Changes u_ and v_ in place, so calling it twice adds damping on top of damping; another lambda
// needs a fresh linearize. The border block is left undamped.
void NormalEquations::damp(float lambda) {
  auto damp_diag = [lambda](float* m, std::size_t dim) {
    for (std::size_t i = 0; i < dim; ++i) {
      float& d = m[i * dim + i];
      // The damping is relative to the diagonal: with lambda = 0.01, d = 100 becomes 101. The
      // lower bound still gives a zero diagonal 1e-8, so an unconstrained direction does not stay
      // singular.
      d = d + lambda * std::fmin(std::fmax(d, 1e-6f), 1e24f);
    }
  };
  for (auto& u : u_) damp_diag(u.data(), 6);
  for (auto& v : v_) damp_diag(v.data(), 3);
}

// Has to follow damp, since the elimination must use the inverse of the damped block.
void NormalEquations::invert_points() {
  for (std::size_t j = 0; j < np_; ++j) {
    const auto& m = v_[j];
    const float c00 = m[4] * m[8] - m[5] * m[7];
    const float c01 = m[3] * m[8] - m[5] * m[6];
    const float c02 = m[3] * m[7] - m[4] * m[6];
    const float det = m[0] * c00 - m[1] * c01 + m[2] * c02;
    // The negated comparison also catches a NaN determinant, which a plain less-than test would
    // let through.
    if (!(std::fabs(det) >= 1e-20f)) {
      v_inv_[j].reset();
      continue;
    }
    // Adjugate (transposed cofactors) over the determinant.
    const std::array<float, 9> adj = {
        c00,
        -(m[1] * m[8] - m[2] * m[7]),
        m[1] * m[5] - m[2] * m[4],
        -c01,
        m[0] * m[8] - m[2] * m[6],
        -(m[0] * m[5] - m[2] * m[3]),
        c02,
        -(m[0] * m[7] - m[1] * m[6]),
        m[0] * m[4] - m[1] * m[3],
    };
    std::array<float, 9> inv;
    // For a diagonal block (2, 4, 5) the determinant is 40 and the first cofactor 20, giving 0.5
    // as expected.
    for (int i = 0; i < 9; ++i) inv[i] = adj[i] / det;
    v_inv_[j] = inv;
  }
}

// Ignores v_inv_ on purpose of coverage: points frozen in one pass may be active in another. The
// pairs depend on the observations and free variables but not on the state, so one pattern fits
// later passes as well.
BlockAccum NormalEquations::build_pattern(const SchurProblem& pb) const {
  BlockAccum acc(nc_);
  for (std::size_t j = 0; j < np_; ++j)
    for (const Coupling& e : l_[j])
      for (const Coupling& f : l_[j]) acc.insert(e.camera, f.camera);
  for (const BaMotionPrior& m : pb.motion_priors) {
    if (m.pose_a >= pb.npose || m.pose_b >= pb.npose || m.pose_c >= pb.npose) continue;
    std::vector<std::size_t> cams;
    for (std::size_t p : {m.pose_a, m.pose_b, m.pose_c})
      if (pb.camera_of_pose[p] != kNotFree) cams.push_back(pb.camera_of_pose[p]);
    for (std::size_t a = 0; a < cams.size(); ++a) {
      for (std::size_t b = a + 1; b < cams.size(); ++b) {
        acc.insert(cams[a], cams[b]);
        acc.insert(cams[b], cams[a]);
      }
    }
  }
  // A free camera that sees only fixed points has no couplings, yet assemble requires its diagonal
  // block.
  for (std::size_t c = 0; c < nc_; ++c) acc.insert(c, c);
  return acc;
}

// Forms S = U - W V^-1 W^T, g = gc - W V^-1 gp and E = Ec - W V^-1 Ep, and reduces the border
// block likewise. The object itself is unchanged and the fields of out are overwritten.
void NormalEquations::assemble(const SchurProblem& pb, ReducedSystem& out, BlockAccum* sparse) const {
  const std::size_t n = reduced_size(nc_);
  const std::size_t nb = nb_;
  out.n = n;
  out.nb = nb;
  if (sparse) {
    out.dense.clear();
    sparse->zero_blocks();
  } else {
    out.dense.assign(checked_elements<double>(n, n), 0.0);
  }
  out.g.assign(n, 0.0);
  out.e.assign(checked_elements<double>(n, nb), 0.0);
  // The (a, b) block as a strided view: element (r, c) at base[r * stride + c].
  struct BlockRef {
    double* base;
    std::size_t stride;
  };
  auto block = [&](std::size_t a, std::size_t b) -> BlockRef {
    if (sparse) {
      BlockAccum::Block* blk = sparse->find(a, b);
      return {blk ? blk->data() : nullptr, 6};
    }
    // In the dense matrix the rows of a block lie n apart. For n = 12, block (1, 0) starts at
    // element 72.
    return {out.dense.data() + (6 * a) * n + 6 * b, n};
  };

  // Slots the pattern guarantees (diagonals, pairs of cameras that share a
  // point); a missing one is a broken invariant, not a reported failure.
  auto required_block = [&](std::size_t a, std::size_t b) -> BlockRef {
    const BlockRef d = block(a, b);
    if (!d.base) core::internal_failure("Schur assembly: the sparse pattern misses a camera pair it must cover");
    return d;
  };
  for (std::size_t c = 0; c < nc_; ++c) {
    // The diagonal blocks are assigned, not added, so this loop must run before the motion priors
    // and the elimination subtract from or add to them.
    const BlockRef d = required_block(c, c);
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t k = 0; k < 6; ++k) d.base[r * d.stride + k] = u_[c][6 * r + k];
    for (std::size_t r = 0; r < 6; ++r) {
      out.g[6 * c + r] = gc_[c][r];
      for (std::size_t b = 0; b < nb; ++b) out.e[(6 * c + r) * nb + b] = ec_[c][r * 2 + b];
    }
  }
  for (int i = 0; i < 4; ++i) out.c[i] = c_[i];
  out.gb = {gb_[0], gb_[1]};

  for (const auto& [key, m] : m_) {
    const BlockRef d = block(key.first, key.second);
    if (!d.base) {
      core::internal_failure(core::format(
          "motion prior couples free cameras {} and {}, which the sparse pattern does not cover", key.first,
          key.second));
    }
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t k = 0; k < 6; ++k) d.base[r * d.stride + k] += m[6 * r + k];
  }

  // Each camera's coupling entries (point, entry) in point order. The row
  // blocks, gradient rows and border rows of camera a receive terms from
  // these entries alone, in the order of a serial walk over the points, so the
  // cameras are eliminated independently (in parallel) with the same result.
  std::vector<std::size_t> offsets(nc_ + 1, 0);
  std::vector<std::size_t> wt_offset(np_ + 1, 0);  // start of point j's transposed couplings
  for (std::size_t j = 0; j < np_; ++j) {
    wt_offset[j + 1] = wt_offset[j];
    // A frozen point contributes no entries and an empty slice of wt; its couplings are left out
    // of the reduced system altogether.
    if (!v_inv_[j]) continue;
    for (const Coupling& e : l_[j]) ++offsets[e.camera + 1];
    wt_offset[j + 1] += 18 * l_[j].size();
  }
  for (std::size_t c = 0; c < nc_; ++c) offsets[c + 1] += offsets[c];
  struct Entry {
    std::size_t point, entry;
  };
  std::vector<Entry> entries(offsets[nc_]);
  std::vector<float> wt(wt_offset[np_]);
  {
    std::vector<std::size_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t j = 0; j < np_; ++j) {
      if (!v_inv_[j]) continue;
      const std::vector<Coupling>& lj = l_[j];
      // The couplings transposed side by side (3 rows of 6k): row r of
      // Y_e W_f^T, for all f at once, is then three scaled rows of 6k values.
      const std::size_t width = 6 * lj.size();
      float* t = wt.data() + wt_offset[j];
      for (std::size_t e = 0; e < lj.size(); ++e) {
        entries[cursor[lj[e].camera]++] = {j, e};
        // Element w[3 * k + i] moves to row i, column k of its slot. With two couplings the width
        // is 12, and w[7] of the second lands at t[20].
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t k = 0; k < 6; ++k) t[i * width + 6 * e + k] = lj[e].w[3 * k + i];
      }
    }
  }

  // Writes only the rows of cameras c0 to c1 - 1 and keeps its scratch buffers local, which is
  // what allows several ranges to run at once.
  auto eliminate_cameras = [&](std::size_t c0, std::size_t c1) {
    std::vector<float> row;
    std::vector<BlockRef> dst;
    std::array<float, 18> ye;
    for (std::size_t a = c0; a < c1; ++a) {
      for (std::size_t idx = offsets[a]; idx < offsets[a + 1]; ++idx) {
        const std::size_t j = entries[idx].point;
        const std::vector<Coupling>& lj = l_[j];
        const std::array<float, 9>& vi = *v_inv_[j];
        const std::array<float, 3>& gj = gp_[j];
        const auto& w = lj[entries[idx].entry].w;
        // ye is W V^-1 (6x3), computed once per entry and shared by the gradient, the block row
        // and the border.
        for (std::size_t r = 0; r < 6; ++r)
          for (std::size_t k = 0; k < 3; ++k)
            ye[3 * r + k] = w[3 * r + 0] * vi[0 * 3 + k] + w[3 * r + 1] * vi[1 * 3 + k] + w[3 * r + 2] * vi[2 * 3 + k];
        for (std::size_t r = 0; r < 6; ++r) {
          const float yg = ye[3 * r] * gj[0] + ye[3 * r + 1] * gj[1] + ye[3 * r + 2] * gj[2];
          out.g[6 * a + r] -= static_cast<double>(yg);
        }
        const std::size_t width = 6 * lj.size();
        row.resize(width);
        dst.resize(lj.size());
        // Looking the targets up before the row loop avoids six searches per block in the sparse
        // case. The list includes the entry itself, so the diagonal block is reduced here too.
        for (std::size_t f = 0; f < lj.size(); ++f) dst[f] = required_block(a, lj[f].camera);
        const float* w0 = wt.data() + wt_offset[j];
        const float* w1 = w0 + width;
        const float* w2 = w1 + width;
        for (std::size_t r = 0; r < 6; ++r) {
          const float y0 = ye[3 * r], y1 = ye[3 * r + 1], y2 = ye[3 * r + 2];
          for (std::size_t k = 0; k < width; ++k) row[k] = y0 * w0[k] + y1 * w1[k] + y2 * w2[k];
          for (std::size_t f = 0; f < lj.size(); ++f) {
            double* d = dst[f].base + r * dst[f].stride;
            const float* src = row.data() + 6 * f;
            // The float product is subtracted in double, so many small terms are not lost against
            // a large running value.
            for (std::size_t k = 0; k < 6; ++k) d[k] -= static_cast<double>(src[k]);
          }
        }
        if (nb > 0) {
          const auto& ej = ep_[j];
          for (std::size_t r = 0; r < 6; ++r) {
            for (std::size_t b = 0; b < nb; ++b) {
              const float s = ye[3 * r] * ej[0 * 2 + b] + ye[3 * r + 1] * ej[1 * 2 + b] + ye[3 * r + 2] * ej[2 * 2 + b];
              out.e[(6 * a + r) * nb + b] -= static_cast<double>(s);
            }
          }
        }
      }
    }
  };
  // Items of whole cameras, each worth a few thousand entries.
  const std::size_t per_item = std::max<std::size_t>(1, 4096 * nc_ / std::max<std::size_t>(1, entries.size()));
  core::parallel_for_items(nc_, eliminate_cameras, per_item);

  // The border block and gradient, reduced by every point in order.
  if (nb > 0) {
    // Serial, because each point subtracts from the same few border values.
    for (std::size_t j = 0; j < np_; ++j) {
      if (!v_inv_[j]) continue;
      const std::array<float, 9>& vi = *v_inv_[j];
      const std::array<float, 3>& gj = gp_[j];
      const auto& ej = ep_[j];
      // V^-1 E_j and V^-1 g_j.
      float ve[3][2], vg[3];
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t b = 0; b < nb; ++b)
          ve[k][b] = vi[3 * k] * ej[0 * 2 + b] + vi[3 * k + 1] * ej[1 * 2 + b] + vi[3 * k + 2] * ej[2 * 2 + b];
        vg[k] = vi[3 * k] * gj[0] + vi[3 * k + 1] * gj[1] + vi[3 * k + 2] * gj[2];
      }
      for (std::size_t a = 0; a < nb; ++a) {
        for (std::size_t b = 0; b < nb; ++b) {
          const float s = ej[0 * 2 + a] * ve[0][b] + ej[1 * 2 + a] * ve[1][b] + ej[2 * 2 + a] * ve[2][b];
          out.c[a * 2 + b] -= static_cast<double>(s);
        }
        const float s = ej[0 * 2 + a] * vg[0] + ej[1 * 2 + a] * vg[1] + ej[2 * 2 + a] * vg[2];
        out.gb[a] -= static_cast<double>(s);
      }
    }
  }

  // Blocks (a, b) and (b, a) were computed separately in float and can differ by rounding;
  // averaging removes the difference.
  if (!sparse) symmetrize(out.dense.data(), n);
}

// Computes dp = V^-1 (gp - W^T dc - Ep db), with the couplings and inverses that assemble used, so
// no linearize or damp may come between. A frozen point keeps a zero step.
void NormalEquations::back_substitute(std::span<const double> dc, std::array<double, 2> db,
                                      std::vector<std::array<float, 3>>& dp) const {
  dp.assign(np_, {0.0f, 0.0f, 0.0f});
  const float dbf[2] = {static_cast<float>(db[0]), static_cast<float>(db[1])};
  // Points are independent: any split gives the same steps.
  core::parallel_for_items(
      np_,
      [&](std::size_t j0, std::size_t j1) {
        for (std::size_t j = j0; j < j1; ++j) {
          if (!v_inv_[j]) continue;
          std::array<float, 3> t = gp_[j];
          for (const Coupling& e : l_[j]) {
            float x[6];
            for (std::size_t r = 0; r < 6; ++r) x[r] = static_cast<float>(dc[6 * e.camera + r]);
            for (std::size_t k = 0; k < 3; ++k) {
              float s = 0.0f;
              for (std::size_t r = 0; r < 6; ++r) s += e.w[3 * r + k] * x[r];
              t[k] -= s;
            }
          }
          for (std::size_t k = 0; k < 3; ++k) {
            float s = 0.0f;
            for (std::size_t b = 0; b < nb_; ++b) s += ep_[j][k * 2 + b] * dbf[b];
            t[k] -= s;
          }
          const auto& vi = *v_inv_[j];
          for (std::size_t k = 0; k < 3; ++k) dp[j][k] = vi[3 * k] * t[0] + vi[3 * k + 1] * t[1] + vi[3 * k + 2] * t[2];
        }
      },
      1024);
}

// Solving for g and the columns of E together reuses one factorisation. With both solutions at
// hand, the border unknowns can be found from a small system and the camera step corrected by
// them.
std::expected<DenseMatrixF64, ReducedSolveError> solve_reduced(ReducedSystem& sys, const BlockAccum* sparse) {
  const std::size_t n = sys.n, nb = sys.nb;
  DenseMatrixF64 b(n, 1 + nb);
  for (std::size_t i = 0; i < n; ++i) {
    b(i, 0) = sys.g[i];
    for (std::size_t k = 0; k < nb; ++k) b(i, 1 + k) = sys.e[i * nb + k];
  }
  if (sparse) {
    auto x = sparse_llt_solve(*sparse, n, b);
    return x;
  }
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<RowMatrix> s(sys.dense.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  // Factors the mapped buffer in place, so no second n x n matrix is needed. The return value is
  // negative on success and otherwise the index of the failing pivot.
  const Eigen::Index bad = Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(s);
  if (bad >= 0) {
    return std::unexpected(ReducedSolveError::factorization(core::format("non-positive pivot at index {}", bad)));
  }
  // The map is column-major, Eigen's default, so each right-hand side is one contiguous column and
  // the solution replaces it in b.
  Eigen::Map<Eigen::MatrixXd> x(b.data.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(1 + nb));
  // Solves L y = b first and then L^T x = y. Only the lower triangle of s holds the factor; the
  // views keep the old values above the diagonal from being read.
  s.triangularView<Eigen::Lower>().solveInPlace(x);
  s.transpose().triangularView<Eigen::Upper>().solveInPlace(x);
  return b;
}

}  // namespace mivra::g3d::ba_schur
