#include "mivra/3d/ba/schur_system.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <cmath>

#include "mivra/3d/ba/schur_sparse.hpp"
#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"

namespace mivra::g3d::ba_schur {

namespace {

Vec3AF32 to_f32(const Vec3F64& p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

// h += w * a^T b for rows-by-cols Jacobians a (rows x ca) and b (rows x cb),
// all row by row; h is ca x cb row by row.
template <std::size_t Rows, std::size_t Ca, std::size_t Cb>
void add_at_b(float* h, const float* a, const float* b, float w) {
  for (std::size_t i = 0; i < Ca; ++i) {
    for (std::size_t k = 0; k < Cb; ++k) {
      float s = 0.0f;
      for (std::size_t r = 0; r < Rows; ++r) s += a[r * Ca + i] * b[r * Cb + k];
      h[i * Cb + k] += w * s;
    }
  }
}

// g -= w * a^T r.
template <std::size_t Rows, std::size_t Ca>
void sub_at_r(float* g, const float* a, const float* r, float w) {
  for (std::size_t i = 0; i < Ca; ++i) {
    float s = 0.0f;
    for (std::size_t k = 0; k < Rows; ++k) s += a[k * Ca + i] * r[k];
    g[i] -= w * s;
  }
}

std::size_t reduced_size(std::size_t nc) {
  const auto n = core::checked_mul(6, nc);
  if (!n) throw std::bad_alloc();
  return *n;
}

}  // namespace

float total_cost(const SchurProblem& pb, const SchurState& st) {
  float cost = 0.0f;
  std::vector<Mat3AF32> rot(st.poses.size());
  for (std::size_t i = 0; i < st.poses.size(); ++i) rot[i] = st.poses[i].rotation.matrix();
  ObservationLinearization lin;
  for (const BaObservation& o : pb.observations) {
    if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt) continue;
    const SE3F32& pose = st.poses[o.pose_idx];
    const Vec3AF32 p = to_f32(st.points[o.point_idx]);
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
    if (pb.camera_of_pose[m.pose_a] == kNotFree && pb.camera_of_pose[m.pose_b] == kNotFree &&
        pb.camera_of_pose[m.pose_c] == kNotFree) {
      continue;
    }
    const auto r = motion_prior_residual(m, st.poses[m.pose_a], st.poses[m.pose_b], st.poses[m.pose_c]);
    float q = 0.0f;
    for (float v : r) q += v * v;
    cost += pb.depth_robust(q).rho;
  }
  return cost;
}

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
      v_inv_(pb.np) {}

LinearizationStats NormalEquations::linearize(const SchurProblem& pb, const SchurState& st) {
  for (auto& b : u_) b.fill(0.0f);
  for (auto& b : gc_) b.fill(0.0f);
  for (auto& b : ec_) b.fill(0.0f);
  for (auto& b : v_) b.fill(0.0f);
  for (auto& b : gp_) b.fill(0.0f);
  for (auto& b : ep_) b.fill(0.0f);
  for (auto& l : l_) l.clear();
  for (auto& vi : v_inv_) vi.reset();
  c_.fill(0.0f);
  gb_.fill(0.0f);
  m_.clear();
  rotations_.resize(st.poses.size());
  for (std::size_t i = 0; i < st.poses.size(); ++i) rotations_[i] = st.poses[i].rotation.matrix();

  LinearizationStats stats;
  ObservationLinearization lin;
  const std::size_t nb = nb_;
  for (const BaObservation& o : pb.observations) {
    if (o.pose_idx >= pb.npose || o.point_idx >= pb.npt) continue;
    const std::size_t cam = pb.camera_of_pose[o.pose_idx];
    const std::size_t pt = pb.index_of_point[o.point_idx];
    const SE3F32& pose = st.poses[o.pose_idx];
    const Mat3AF32& rot = rotations_[o.pose_idx];
    const Vec3AF32 p = to_f32(st.points[o.point_idx]);

    // Reprojection block.
    const Vec3AF32 pc = linearize_reprojection(rot, pose.translation, p, o.u, o.v, st.camera, true, lin);
    ++stats.terms;
    const float q = lin.residual[0] * lin.residual[0] + lin.residual[1] * lin.residual[1];
    const RobustKernel::Value rv = pb.robust(q);
    stats.cost += rv.rho;
    if (rv.weight > 0.5f && std::fabs(pc.z) >= 0.001f) {
      const float xz = pc.x / pc.z, yz = pc.y / pc.z;
      const float r2 = xz * xz + yz * yz;
      if (r2 > stats.r2max) stats.r2max = r2;
    }
    float* jc = lin.pose_jacobian.data();
    float* jp = lin.point_jacobian.data();
    float* r = lin.residual.data();
    std::array<float, 4> jb{};  // 2 x nb row by row
    {
      std::size_t col = 0;
      if (pb.refine_focal) {
        jb[0 * nb + col] = lin.intrinsics_jacobian[0] * pb.fx0;
        jb[1 * nb + col] = lin.intrinsics_jacobian[6] * pb.fy0;
        ++col;
      }
      if (pb.refine_k1) {
        jb[0 * nb + col] = lin.intrinsics_jacobian[4];
        jb[1 * nb + col] = lin.intrinsics_jacobian[9];
      }
    }
    if (rv.weight != 1.0f) {
      const float sw = std::sqrt(rv.weight);
      for (float& x : lin.pose_jacobian) x *= sw;
      for (float& x : lin.point_jacobian) x *= sw;
      for (float& x : jb) x *= sw;
      r[0] *= sw;
      r[1] *= sw;
    }
    if (cam != kNotFree) {
      add_at_b<2, 6, 6>(u_[cam].data(), jc, jc, 1.0f);
      sub_at_r<2, 6>(gc_[cam].data(), jc, r, 1.0f);
    }
    if (pt != kNotFree) {
      add_at_b<2, 3, 3>(v_[pt].data(), jp, jp, 1.0f);
      sub_at_r<2, 3>(gp_[pt].data(), jp, r, 1.0f);
    }
    if (cam != kNotFree && pt != kNotFree) {
      Coupling cp{cam, {}};
      add_at_b<2, 6, 3>(cp.w.data(), jc, jp, 1.0f);
      l_[pt].push_back(cp);
    }
    if (nb > 0) {
      // Border accumulators hold 2 columns; only the first nb are used.
      for (std::size_t a = 0; a < nb; ++a) {
        for (std::size_t b = 0; b < nb; ++b) c_[a * 2 + b] += jb[a] * jb[b] + jb[nb + a] * jb[nb + b];
        gb_[a] -= jb[a] * r[0] + jb[nb + a] * r[1];
      }
      if (cam != kNotFree) {
        for (std::size_t i = 0; i < 6; ++i)
          for (std::size_t b = 0; b < nb; ++b) ec_[cam][i * 2 + b] += jc[i] * jb[b] + jc[6 + i] * jb[nb + b];
      }
      if (pt != kNotFree) {
        for (std::size_t i = 0; i < 3; ++i)
          for (std::size_t b = 0; b < nb; ++b) ep_[pt][i * 2 + b] += jp[i] * jb[b] + jp[3 + i] * jb[nb + b];
      }
    }

    // Depth block.
    if (o.depth) {
      const auto scale = pb.use_depth_scales ? std::optional<float>(st.depth_scales[o.pose_idx]) : std::nullopt;
      const DepthLinearization d = depth_residual(pose, rot, p, *o.depth, o.sigma, scale);
      ++stats.terms;
      const RobustKernel::Value dv = pb.depth_robust(d.residual * d.residual);
      stats.cost += dv.rho;
      const float w = dv.weight;
      if (cam != kNotFree) {
        add_at_b<1, 6, 6>(u_[cam].data(), d.pose_jacobian.data(), d.pose_jacobian.data(), w);
        sub_at_r<1, 6>(gc_[cam].data(), d.pose_jacobian.data(), &d.residual, w);
      }
      if (pt != kNotFree) {
        add_at_b<1, 3, 3>(v_[pt].data(), d.point_jacobian.data(), d.point_jacobian.data(), w);
        sub_at_r<1, 3>(gp_[pt].data(), d.point_jacobian.data(), &d.residual, w);
      }
      if (cam != kNotFree && pt != kNotFree) {
        Coupling cp{cam, {}};
        add_at_b<1, 6, 3>(cp.w.data(), d.pose_jacobian.data(), d.point_jacobian.data(), w);
        l_[pt].push_back(cp);
      }
    }
  }

  // Pose priors of free poses: centre block, then up block.
  for (std::size_t i = 0; i < pb.pose_priors.size() && i < pb.npose; ++i) {
    const std::size_t cam = pb.camera_of_pose[i];
    if (!pb.pose_priors[i] || cam == kNotFree) continue;
    const BaPosePrior& prior = *pb.pose_priors[i];
    auto add_prior = [&](const PriorLinearization& pl) {
      const float q = pl.residual[0] * pl.residual[0] + pl.residual[1] * pl.residual[1] + pl.residual[2] * pl.residual[2];
      const RobustKernel::Value v = pb.robust(q);
      stats.cost += v.rho;
      add_at_b<3, 6, 6>(u_[cam].data(), pl.pose_jacobian.data(), pl.pose_jacobian.data(), v.weight);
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
        if (cams[k] == cams[l]) {
          add_at_b<6, 6, 6>(u_[cams[k]].data(), jac[k].data(), jac[l].data(), v.weight);
        } else {
          auto [it, inserted] = m_.try_emplace({cams[k], cams[l]}, Block66{});
          add_at_b<6, 6, 6>(it->second.data(), jac[k].data(), jac[l].data(), v.weight);
        }
      }
    }
  }
  return stats;
}

void NormalEquations::damp(float lambda) {
  auto damp_diag = [lambda](float* m, std::size_t dim) {
    for (std::size_t i = 0; i < dim; ++i) {
      float& d = m[i * dim + i];
      d = d + lambda * std::fmin(std::fmax(d, 1e-6f), 1e24f);
    }
  };
  for (auto& u : u_) damp_diag(u.data(), 6);
  for (auto& v : v_) damp_diag(v.data(), 3);
}

void NormalEquations::invert_points() {
  for (std::size_t j = 0; j < np_; ++j) {
    const auto& m = v_[j];
    const float c00 = m[4] * m[8] - m[5] * m[7];
    const float c01 = m[3] * m[8] - m[5] * m[6];
    const float c02 = m[3] * m[7] - m[4] * m[6];
    const float det = m[0] * c00 - m[1] * c01 + m[2] * c02;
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
    for (int i = 0; i < 9; ++i) inv[i] = adj[i] / det;
    v_inv_[j] = inv;
  }
}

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
  for (std::size_t c = 0; c < nc_; ++c) acc.insert(c, c);
  return acc;
}

std::expected<void, std::string> NormalEquations::assemble(const SchurProblem& pb, ReducedSystem& out,
                                                          BlockAccum* sparse) const {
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
    return {out.dense.data() + (6 * a) * n + 6 * b, n};
  };

  for (std::size_t c = 0; c < nc_; ++c) {
    const BlockRef d = block(c, c);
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
      return std::unexpected(core::format(
          "motion prior couples free cameras {} and {}, which the sparse pattern does not cover", key.first,
          key.second));
    }
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t k = 0; k < 6; ++k) d.base[r * d.stride + k] += m[6 * r + k];
  }

  std::vector<std::array<float, 18>> y;
  for (std::size_t j = 0; j < np_; ++j) {
    if (!v_inv_[j]) continue;
    const std::array<float, 9>& vi = *v_inv_[j];
    const std::vector<Coupling>& lj = l_[j];
    const std::array<float, 3>& gj = gp_[j];
    y.resize(lj.size());
    for (std::size_t e = 0; e < lj.size(); ++e) {
      const auto& w = lj[e].w;
      for (std::size_t r = 0; r < 6; ++r)
        for (std::size_t k = 0; k < 3; ++k)
          y[e][3 * r + k] = w[3 * r + 0] * vi[0 * 3 + k] + w[3 * r + 1] * vi[1 * 3 + k] + w[3 * r + 2] * vi[2 * 3 + k];
      const std::size_t c = lj[e].camera;
      for (std::size_t r = 0; r < 6; ++r) {
        const float yg = y[e][3 * r] * gj[0] + y[e][3 * r + 1] * gj[1] + y[e][3 * r + 2] * gj[2];
        out.g[6 * c + r] -= static_cast<double>(yg);
      }
    }
    for (std::size_t e = 0; e < lj.size(); ++e) {
      const auto& ye = y[e];
      for (std::size_t f = 0; f < lj.size(); ++f) {
        const auto& wf = lj[f].w;
        const BlockRef d = block(lj[e].camera, lj[f].camera);
        for (std::size_t r = 0; r < 6; ++r) {
          for (std::size_t k = 0; k < 6; ++k) {
            const float s = ye[3 * r] * wf[3 * k] + ye[3 * r + 1] * wf[3 * k + 1] + ye[3 * r + 2] * wf[3 * k + 2];
            d.base[r * d.stride + k] -= static_cast<double>(s);
          }
        }
      }
    }
    if (nb > 0) {
      const auto& ej = ep_[j];
      for (std::size_t e = 0; e < lj.size(); ++e) {
        const std::size_t c = lj[e].camera;
        for (std::size_t r = 0; r < 6; ++r) {
          for (std::size_t b = 0; b < nb; ++b) {
            const float s = y[e][3 * r] * ej[0 * 2 + b] + y[e][3 * r + 1] * ej[1 * 2 + b] + y[e][3 * r + 2] * ej[2 * 2 + b];
            out.e[(6 * c + r) * nb + b] -= static_cast<double>(s);
          }
        }
      }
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

  if (!sparse) {
    double* s = out.dense.data();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = i + 1; k < n; ++k) {
        const double mean = 0.5 * (s[i * n + k] + s[k * n + i]);
        s[i * n + k] = mean;
        s[k * n + i] = mean;
      }
    }
  }
  return {};
}

void NormalEquations::back_substitute(std::span<const double> dc, std::array<double, 2> db,
                                      std::vector<std::array<float, 3>>& dp) const {
  dp.assign(np_, {0.0f, 0.0f, 0.0f});
  const float dbf[2] = {static_cast<float>(db[0]), static_cast<float>(db[1])};
  for (std::size_t j = 0; j < np_; ++j) {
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
}

std::expected<DenseMatrixF64, SolveFailure> solve_reduced(ReducedSystem& sys, const BlockAccum* sparse) {
  const std::size_t n = sys.n, nb = sys.nb;
  DenseMatrixF64 b(n, 1 + nb);
  for (std::size_t i = 0; i < n; ++i) {
    b(i, 0) = sys.g[i];
    for (std::size_t k = 0; k < nb; ++k) b(i, 1 + k) = sys.e[i * nb + k];
  }
  if (sparse) {
    auto x = sparse_llt_solve(*sparse, n, b);
    if (!x) return std::unexpected(SolveFailure{x.error().message, x.error().kind == SparseSolveError::Kind::Factorization});
    return std::move(*x);
  }
  using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<RowMatrix> s(sys.dense.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  const Eigen::Index bad = Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(s);
  if (bad >= 0) {
    return std::unexpected(SolveFailure{core::format("non-positive pivot at index {}", bad), true});
  }
  Eigen::Map<Eigen::MatrixXd> x(b.data.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(1 + nb));
  s.triangularView<Eigen::Lower>().solveInPlace(x);
  s.transpose().triangularView<Eigen::Upper>().solveInPlace(x);
  return b;
}

}  // namespace mivra::g3d::ba_schur
