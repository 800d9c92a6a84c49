/*
 * Turns gray samples into RGB by table lookup and resolves colormap names to enum values.
 * apply_colormap checks the sizes, picks a table through lut, then hands groups of whole rows to
 * kernels::apply_lut, which packs the table once per call and leaves its last pixel to
 * apply_lut_scalar. The name array ties the two lookups together: parse_colormap searches it by
 * text, while lut indexes it by enum value.
 */
#include "mivra/imgproc/color/colormap.hpp"

#include <algorithm>
#include <cstring>

#include "mivra/core/parallel.hpp"

namespace mivra::imgproc::color::colormap {

// Entry i must describe the enumerator with value i, because lut indexes this array directly and
// does not look at the map field. Names must be lower case, since parse_colormap folds only its
// input.
const std::array<ColormapName, 21> kColormapNames = {{
    {"autumn", Colormap::Autumn, &AUTUMN_LUT},     {"bone", Colormap::Bone, &BONE_LUT},
    {"jet", Colormap::Jet, &JET_LUT},              {"winter", Colormap::Winter, &WINTER_LUT},
    {"rainbow", Colormap::Rainbow, &RAINBOW_LUT},  {"ocean", Colormap::Ocean, &OCEAN_LUT},
    {"summer", Colormap::Summer, &SUMMER_LUT},     {"spring", Colormap::Spring, &SPRING_LUT},
    {"cool", Colormap::Cool, &COOL_LUT},           {"hsv", Colormap::Hsv, &HSV_LUT},
    {"pink", Colormap::Pink, &PINK_LUT},           {"hot", Colormap::Hot, &HOT_LUT},
    {"parula", Colormap::Parula, &PARULA_LUT},     {"magma", Colormap::Magma, &MAGMA_LUT},
    {"inferno", Colormap::Inferno, &INFERNO_LUT},  {"plasma", Colormap::Plasma, &PLASMA_LUT},
    {"viridis", Colormap::Viridis, &VIRIDIS_LUT},  {"cividis", Colormap::Cividis, &CIVIDIS_LUT},
    {"twilight", Colormap::Twilight, &TWILIGHT_LUT}, {"turbo", Colormap::Turbo, &TURBO_LUT},
    {"deepgreen", Colormap::Deepgreen, &DEEPGREEN_LUT},
}};

const Lut& lut(Colormap map) {
  const auto i = static_cast<std::size_t>(map);
  // The bound check covers values cast from outside the enum: 200 is not below 21, so it yields
  // DEEPGREEN_LUT.
  return i < kColormapNames.size() ? *kColormapNames[i].table : DEEPGREEN_LUT;
}

std::optional<Colormap> parse_colormap(std::string_view text) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& entry : kColormapNames) {
    // Equal lengths keep entry.name[i] in range below and rule out prefix matches.
    if (entry.name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) same = fold(text[i]) == entry.name[i];
    if (same) return entry.map;
  }
  return std::nullopt;
}

namespace kernels {

void apply_lut_scalar(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& table) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t v = src[i];
    dst[3 * i] = table[v];
    dst[3 * i + 1] = table[256 + v];
    dst[3 * i + 2] = table[512 + v];
  }
}

void apply_lut(const std::uint8_t* src, std::uint8_t* dst, std::size_t n, const Lut& table) {
  // Without this return, n - 1 below would wrap around for an empty run.
  if (n == 0) return;
  // The three planes packed as one little-endian word per input value, so a
  // pixel is one load and one 4-byte store; the store's fourth byte is
  // rewritten by the next pixel, and the last pixel stores three bytes.
  std::uint32_t packed[256];
  for (int v = 0; v < 256; ++v) {
    // Red lands in the lowest byte, which is stored first: (130, 255, 126) packs to 0x007EFF82.
    packed[v] = std::uint32_t{table[v]} | std::uint32_t{table[256 + v]} << 8 | std::uint32_t{table[512 + v]} << 16;
  }
  // The order must stay ascending, as each store spills one byte into the next pixel. Stopping
  // before the last pixel keeps that spill from reaching dst[3n], which can belong to a row group
  // another thread is writing.
  for (std::size_t i = 0; i + 1 < n; ++i) std::memcpy(dst + 3 * i, &packed[src[i]], 4);
  apply_lut_scalar(src + n - 1, dst + 3 * (n - 1), 1, table);
}

}  // namespace kernels

std::expected<void, image::ImageError> apply_colormap(const image::Image<std::uint8_t, 1>& src,
                                                      image::Image<std::uint8_t, 3>& dst, Colormap map) {
  if (auto sizes = image::check_same_size(src, dst); !sizes) return sizes;
  const Lut& table = lut(map);
  const std::uint8_t* s = src.as_slice().data();
  std::uint8_t* d = dst.as_slice_mut().data();
  // Pixels are independent: runs of whole rows on the shared pool give the
  // same bytes as one serial pass.
  const std::size_t w = src.width();
  // A zero width would divide by zero below.
  if (w == 0) return {};
  constexpr std::size_t kPixelsPerItem = std::size_t{1} << 16;
  // Width 1921 gives 65536 / 1921 = 34 rows; an image wider than 65536 still gets one row per
  // item.
  const std::size_t rows_per_item = std::max<std::size_t>(1, kPixelsPerItem / w);
  core::for_row_groups_pinned(src.height(), rows_per_item, [&](std::size_t, std::size_t r0, std::size_t r1) {
    kernels::apply_lut(s + r0 * w, d + 3 * r0 * w, (r1 - r0) * w, table);
  });
  return {};
}

}  // namespace mivra::imgproc::color::colormap
