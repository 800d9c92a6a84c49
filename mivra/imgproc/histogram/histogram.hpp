// Histograms of 8-bit single-channel images and histogram equalisation with
// OpenCV's equalizeHist rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mivra/image/error.hpp"
#include "mivra/image/image.hpp"

namespace mivra::imgproc::histogram {

// Adds the counts of src's pixels into `hist` (num_bins counters, callers pass
// zeroes): value v falls into bin floor(f32(v) / (256 / num_bins)), the bin
// width and the division in f32. Fails with InvalidHistogramBins(num_bins)
// when num_bins is outside 1..=256 or differs from hist.size(); then nothing
// is counted.
[[nodiscard]] std::expected<void, image::ImageError> compute_histogram(const image::Image<std::uint8_t, 1>& src,
                                                                       std::span<std::uint64_t> hist,
                                                                       std::size_t num_bins);

// dst = src remapped through the normalised cumulative histogram, equal to
// cv2.equalizeHist byte for byte; an image of one distinct value (or none) is
// copied unchanged. Fails with InvalidImageSize(src w, src h, dst w, dst h).
[[nodiscard]] std::expected<void, image::ImageError> equalize_hist(const image::Image<std::uint8_t, 1>& src,
                                                                   image::Image<std::uint8_t, 1>& dst);

// The 256-entry table of equalize_hist for a 256-bin histogram of n pixels.
void equalize_table(std::span<const std::uint64_t, 256> hist, std::span<std::uint8_t, 256> lut);

// d[i] = table[s[i]] for i < n: the scalar definition, and the dispatched
// version (the same bytes; AVX-512 VBMI byte permutes where the CPU has them).
void apply_table_scalar(const std::uint8_t* table, const std::uint8_t* s, std::uint8_t* d, std::size_t n);
void apply_table(const std::uint8_t* table, const std::uint8_t* s, std::uint8_t* d, std::size_t n);

// Counts of every byte value of `n` bytes at `p` added into counts[256].
void count_bytes(const std::uint8_t* p, std::size_t n, std::uint64_t* counts);

}  // namespace mivra::imgproc::histogram
