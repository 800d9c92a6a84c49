#include "mivra/imgproc/depth/sample_depth.hpp"
#include "mivra/imgproc/depth/sample_depth_rows.hpp"

#include <algorithm>
#include <array>

#include "mivra/core/checked.hpp"
#include "mivra/core/parallel.hpp"

namespace mivra::imgproc {

namespace {

// floor(i * m / n) for i < n, without overflow whatever the sizes.
std::size_t scaled_index(std::size_t i, std::size_t m, std::size_t n) {
  return static_cast<std::size_t>(static_cast<unsigned __int128>(i) * m / n);
}

// The mask row and column read by depth row y and column x.
std::size_t mask_row(std::size_t y, const Plane<std::uint16_t>& depth, const Plane<std::uint8_t>& mask) {
  return std::min(mask.height - 1, scaled_index(y, mask.height, depth.height));
}
std::size_t mask_col(std::size_t x, const Plane<std::uint16_t>& depth, const Plane<std::uint8_t>& mask) {
  return std::min(mask.width - 1, scaled_index(x, mask.width, depth.width));
}

// The sample of rank n/2 in ascending order, by selection on the 16-bit
// values: a histogram of the high bytes finds the bucket holding that rank,
// a histogram of the low bytes inside it the value (two linear passes).
DepthSample median_of(const std::vector<std::uint16_t>& samples) {
  if (samples.empty()) return {};
  std::size_t rank = samples.size() / 2;
  std::array<std::size_t, 256> counts{};
  for (std::uint16_t v : samples) ++counts[v >> 8];
  std::size_t high = 0;
  while (rank >= counts[high]) rank -= counts[high++];
  counts.fill(0);
  for (std::uint16_t v : samples) {
    if ((v >> 8) == high) ++counts[v & 0xFF];
  }
  std::size_t low = 0;
  while (rank >= counts[low]) rank -= counts[low++];
  return {static_cast<std::uint32_t>(high << 8 | low), true};
}

DepthSample mean_of(detail::SumCount s) {
  if (s.count == 0) return {};
  return {static_cast<std::uint32_t>(s.sum / s.count), true};
}

// A mask of another resolution: each depth row reads one mask row, and only
// the depth columns that map into that row's span of set bytes are visited.
// The mask row is expanded to depth columns once per run of depth rows that
// read it, then sampled by the same-resolution loops.
DepthSample sample_resampled(const Plane<std::uint16_t>& depth, const Plane<std::uint8_t>& mask,
                             DepthStatistic statistic) {
  if (depth.height == 0 || depth.width == 0) return {};  // no pixels (and no column table to size)
  std::vector<std::size_t> cols(depth.width);
  for (std::size_t x = 0; x < depth.width; ++x) cols[x] = mask_col(x, depth, mask);
  // First and one-past-last set byte of every mask row (first == last: none).
  std::vector<std::pair<std::size_t, std::size_t>> spans(mask.height);
  for (std::size_t r = 0; r < mask.height; ++r) {
    const std::uint8_t* row = mask.data.data() + r * mask.width;
    std::size_t first = 0, last = mask.width;
    while (first < mask.width && row[first] == 0) ++first;
    while (last > first && row[last - 1] == 0) --last;
    spans[r] = {first, last};
  }
  std::vector<std::uint8_t> expanded(depth.width);
  std::size_t expanded_row = mask.height;  // none yet
  detail::SumCount sc;
  std::vector<std::uint16_t> samples;
  if (statistic == DepthStatistic::Median) samples.reserve(depth.height * depth.width / 8);
  for (std::size_t y = 0; y < depth.height; ++y) {
    const std::size_t r = mask_row(y, depth, mask);
    const auto [first, last] = spans[r];
    if (first == last) continue;
    // cols is non-decreasing: the columns mapping into [first, last).
    const std::size_t x0 = static_cast<std::size_t>(std::lower_bound(cols.begin(), cols.end(), first) - cols.begin());
    const std::size_t x1 = static_cast<std::size_t>(std::lower_bound(cols.begin(), cols.end(), last) - cols.begin());
    if (r != expanded_row) {
      const std::uint8_t* mrow = mask.data.data() + r * mask.width;
      for (std::size_t x = x0; x < x1; ++x) expanded[x] = mrow[cols[x]];
      expanded_row = r;
    }
    const std::uint16_t* drow = depth.data.data() + y * depth.width;
    if (statistic == DepthStatistic::Median) {
      detail::masked_collect(drow + x0, expanded.data() + x0, x1 - x0, samples);
    } else {
      const detail::SumCount row = detail::masked_sum(drow + x0, expanded.data() + x0, x1 - x0);
      sc.sum += row.sum;
      sc.count += row.count;
    }
  }
  return statistic == DepthStatistic::Median ? median_of(samples) : mean_of(sc);
}

DepthSample sample_one(const Plane<std::uint16_t>& depth, const Plane<std::uint8_t>& mask, DepthStatistic statistic) {
  if (mask.height != depth.height || mask.width != depth.width) return sample_resampled(depth, mask, statistic);
  const std::size_t n = depth.data.size();
  if (statistic == DepthStatistic::Mean) return mean_of(detail::masked_sum(depth.data.data(), mask.data.data(), n));
  std::vector<std::uint16_t> samples;
  samples.reserve(n / 8);
  detail::masked_collect(depth.data.data(), mask.data.data(), n, samples);
  return median_of(samples);
}

template <typename T>
std::expected<void, image::ImageError> check_plane(const Plane<T>& p) {
  const auto need = core::checked_mul(p.height, p.width);
  if (!need || *need != p.data.size()) {
    return std::unexpected(image::ImageError::data_length_mismatch(p.data.size(), need.value_or(SIZE_MAX)));
  }
  return {};
}

}  // namespace

DepthSample sample_depth_scalar(Plane<std::uint16_t> depth, Plane<std::uint8_t> mask, DepthStatistic statistic) {
  std::vector<std::uint16_t> samples;
  detail::SumCount sc;
  for (std::size_t y = 0; y < depth.height; ++y) {
    for (std::size_t x = 0; x < depth.width; ++x) {
      const std::uint16_t v = depth.data[y * depth.width + x];
      const std::uint8_t m = mask.data[mask_row(y, depth, mask) * mask.width + mask_col(x, depth, mask)];
      if (v == 0 || m == 0) continue;
      samples.push_back(v);
      sc.sum += v;
      ++sc.count;
    }
  }
  if (statistic == DepthStatistic::Mean) return mean_of(sc);
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? DepthSample{} : DepthSample{samples[samples.size() / 2], true};
}

std::expected<void, image::ImageError> sample_depth(Plane<std::uint16_t> depth,
                                                    std::span<const Plane<std::uint8_t>> masks,
                                                    DepthStatistic statistic, std::span<DepthSample> out) {
  if (out.size() != masks.size()) return std::unexpected(image::ImageError::data_length_mismatch(out.size(), masks.size()));
  if (auto ok = check_plane(depth); !ok) return ok;
  for (const auto& m : masks) {
    if (m.height == 0 || m.width == 0) {
      return std::unexpected(image::ImageError::invalid_image_size(m.width, m.height, 1, 1));
    }
    if (auto ok = check_plane(m); !ok) return ok;
  }
  // One task per mask; each writes only its own slot.
  core::parallel_for_items(masks.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = sample_one(depth, masks[i], statistic);
  });
  return {};
}

}  // namespace mivra::imgproc
