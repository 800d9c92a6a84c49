// The work on one ORB level: corners, the retry at the lower threshold, the
// cap, the quadtree distribution and the assembly of the level's result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "mivra/core/checked.hpp"
#include "mivra/core/fmt.hpp"
#include "mivra/core/internal.hpp"
#include "mivra/core/saturate.hpp"
#include "mivra/features/orb/orb.hpp"
#include "mivra/features/orb/trace.hpp"

namespace mivra::features::orb {

namespace {

using Clock = std::chrono::steady_clock;
using fast::Corner;
using fast::CornerList;

constexpr std::size_t kFastBorder = 19;
// With 9 corners the level is searched again at the lower threshold, with 10 it is not.
constexpr std::size_t kRetryBelow = 10;
constexpr std::size_t kParallelFastRows = 1000;
// Rows and columns closer than this to the level's edge get no descriptor, and their keypoints are
// dropped.
constexpr std::int32_t kDescriptorBorder = 20;
// Largest corner buffer (entries) a thread keeps for its next level.
constexpr std::size_t kKeptCorners = std::size_t{1} << 18;

// The corner list of one level. A textured level yields corners at a sizeable
// share of its pixels, so the buffer stays with the thread and its pages are
// not faulted in again for every level and call. A level that starts on a
// thread whose buffer is taken (while that thread waits inside another level's
// parallel loop) gets a list of its own; a buffer grown past kKeptCorners
// entries is freed.
class LevelCorners {
 public:
  // Ownership is settled before `busy` is set, so a second object on the same thread sees the flag
  // and falls back to own_. clear() empties the kept list but leaves its capacity for reuse.
  LevelCorners() : owner_(!slot().busy) {
    if (!owner_) return;
    slot().busy = true;
    slot().list.clear();
  }
  ~LevelCorners() {
    if (!owner_) return;
    Slot& s = slot();
    // Swapping with a temporary releases the storage, which clear() would keep.
    if (s.list.capacity() > kKeptCorners) CornerList().swap(s.list);
    s.busy = false;
  }
  // A copy would also count as owner and clear `busy` while the first object still uses the list.
  LevelCorners(const LevelCorners&) = delete;
  LevelCorners& operator=(const LevelCorners&) = delete;

  // For an owner this looks up the calling thread's slot, so it must be called on the thread that
  // built the object. The reference must not be used after the object is destroyed.
  CornerList& list() { return owner_ ? slot().list : own_; }

 private:
  struct Slot {
    CornerList list;
    bool busy = false;
  };
  static Slot& slot() {
    thread_local Slot s;
    return s;
  }
  bool owner_;
  CornerList own_;
};

// Constant-time removal that does not keep the order: the last node fills the gap. The test avoids
// moving a node onto itself. `index` must be below nodes.size().
void swap_remove(std::vector<ExtractorNode>& nodes, std::size_t index) {
  if (index + 1 != nodes.size()) nodes[index] = std::move(nodes.back());
  nodes.pop_back();
}

// Divides the node at `index`: its children with candidates go to `fresh`
// (final with one candidate), and the positions among `fresh` of those with at
// least two go to `expandable`.
void split_into(const ExtractorNode& node, std::span<const Candidate> candidates, std::vector<ExtractorNode>& fresh,
                std::vector<std::size_t>& expandable) {
  for (ExtractorNode& child : node.divide(candidates)) {
    if (child.keys.empty()) continue;
    if (child.keys.size() == 1) child.final = true;
    // fresh.size() is the position the child takes in the push_back below, so this has to come
    // before it.
    if (child.keys.size() >= 2) expandable.push_back(fresh.size());
    fresh.push_back(std::move(child));
  }
}

// Removes the nodes at `indices` (distinct) by swap-remove in descending index
// order, appends `fresh` and offsets `expandable` to index the whole list.
void replace_nodes(std::vector<ExtractorNode>& nodes, std::vector<std::size_t> indices,
                   std::vector<ExtractorNode>& fresh, std::vector<std::size_t>& expandable) {
  // Descending order keeps the remaining indices valid. Removing 1 and 3 from A B C D drops D
  // first and then moves C into place 1, leaving A C. In ascending order D would move to place 1
  // and index 3 would lie past the end.
  std::sort(indices.begin(), indices.end(), std::greater<>());
  for (std::size_t i : indices) swap_remove(nodes, i);
  // Taken after the removals, because this is where the first fresh node lands. With 5 nodes left,
  // positions 0 and 2 in `fresh` become 5 and 7.
  const std::size_t base = nodes.size();
  for (auto& n : fresh) nodes.push_back(std::move(n));
  for (auto& e : expandable) e += base;
}

}  // namespace

namespace internal {

// A byte grid of the level marks the positions taken so far.
void merge_retry(CornerList& list, const CornerList& extra, std::size_t width, std::size_t height) {
  // One byte per pixel, indexed by row * width + col, so the corners of both lists must lie inside
  // the level.
  std::vector<std::uint8_t> taken(width * height, 0);
  for (const Corner& c : list) taken[c.row * width + c.col] = 1;
  for (const Corner& c : extra) {
    // The window reaches 3 pixels to each side and is half-open: row 10 checks rows 7 to 13. The
    // test before the subtraction stops the unsigned value from wrapping, so row 1 checks rows 0
    // to 4.
    const std::size_t r0 = c.row >= 3 ? c.row - 3 : 0, r1 = std::min(height, c.row + 4);
    const std::size_t c0 = c.col >= 3 ? c.col - 3 : 0, c1 = std::min(width, c.col + 4);
    bool near = false;
    for (std::size_t r = r0; r < r1 && !near; ++r) {
      for (std::size_t q = c0; q < c1; ++q) {
        if (taken[r * width + q] != 0) {
          near = true;
          break;
        }
      }
    }
    if (near) continue;
    list.push_back(c);
    // Accepted extras are marked too, so a later extra within 3 pixels of one is dropped. The
    // result therefore depends on the order of `extra`, while the corners already in `list` all
    // stay.
    taken[c.row * width + c.col] = 1;
  }
}

}  // namespace internal

// Cuts the box at its midlines and hands each key to one child. The keys are indices into
// `candidates`, so the same span must be passed for the whole tree. Half an odd side is rounded
// up: a box from x = 16 to 21 is cut at 19.
std::array<ExtractorNode, 4> ExtractorNode::divide(std::span<const Candidate> candidates) const {
  const auto half = [](std::int32_t d) {
    return core::saturate_cast<std::int32_t>(std::ceil(static_cast<float>(d) / 2.0f));
  };
  const std::int32_t mx = ul.x + half(ur.x - ul.x);
  const std::int32_t my = ul.y + half(bl.y - ul.y);
  std::array<ExtractorNode, 4> c;
  c[0].ul = {ul.x, ul.y}, c[0].ur = {mx, ul.y}, c[0].bl = {ul.x, my}, c[0].br = {mx, my};
  c[1].ul = {mx, ul.y}, c[1].ur = ur, c[1].bl = {mx, my}, c[1].br = {ur.x, my};
  c[2].ul = {ul.x, my}, c[2].ur = {mx, my}, c[2].bl = bl, c[2].br = {mx, bl.y};
  c[3].ul = {mx, my}, c[3].ur = {ur.x, my}, c[3].bl = {mx, bl.y}, c[3].br = br;
  // Any one child may receive all the keys.
  for (auto& child : c) child.keys.reserve(keys.size());
  for (std::size_t k : keys) {
    const auto col = core::saturate_cast<std::int32_t>(candidates[k].col);
    const auto row = core::saturate_cast<std::int32_t>(candidates[k].row);
    // The children are ordered top left, top right, bottom left, bottom right, which matches this
    // index. A key on a midline goes right or down. Only the midlines are compared, so no key is
    // lost even if it lies outside the box.
    const int quadrant = (col < mx ? 0 : 1) + (row < my ? 0 : 2);
    c[quadrant].keys.push_back(k);
  }
  return c;
}

// Spreads the selection over the level by dividing boxes until about n hold candidates, then takes
// the best candidate of each. n is a target and not a limit: one root with n = 2 may split into
// four occupied children, which gives 4 results. Fewer than n come back when the boxes cannot be
// divided far enough.
std::vector<std::size_t> distribute_octree(std::span<const Candidate> candidates, std::size_t width,
                                           std::size_t height, std::size_t n) {
  // Leaves out a margin of 16 pixels on each side. The signed type lets small levels go negative
  // before they are clamped to 1, which also keeps the divisions below away from zero.
  std::int64_t w = static_cast<std::int64_t>(std::min<std::size_t>(width, INT32_MAX)) - 32;
  std::int64_t h = static_cast<std::int64_t>(std::min<std::size_t>(height, INT32_MAX)) - 32;
  if (w < 2) w = 1;
  if (h < 2) h = 1;
  const float wf = static_cast<float>(w), hf = static_cast<float>(h);
  // The number of root boxes side by side follows the aspect ratio, so that they start out roughly
  // square. A 1000 x 300 level gives 968 / 268 = 3.6, hence 4 roots, each 242 wide.
  const std::size_t m = std::max<std::size_t>(1, core::saturate_cast<std::size_t>(std::round(wf / hf)));
  const float hx = wf / static_cast<float>(m);
  const std::int32_t bottom = core::saturate_cast<std::int32_t>(height) - 16;

  std::vector<ExtractorNode> nodes(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::int32_t x0 = core::saturate_cast<std::int32_t>(hx * static_cast<float>(i)) + 16;
    const std::int32_t x1 = core::saturate_cast<std::int32_t>(hx * static_cast<float>(i + 1)) + 16;
    nodes[i].ul = {x0, 16}, nodes[i].ur = {x1, 16}, nodes[i].bl = {x0, bottom}, nodes[i].br = {x1, bottom};
  }
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // The subtraction is signed so that a column below 16 does not wrap. With roots 242 wide,
    // column 300 gives 284 / 242 = 1.17 and goes to root 1. The minimum below keeps columns at the
    // right edge in the last root.
    const float q = static_cast<float>(static_cast<std::int64_t>(candidates[k].col) - 16) / hx;
    const std::size_t cell = std::min(core::saturate_cast<std::size_t>(q), m - 1);
    nodes[cell].keys.push_back(k);
  }
  // From here on every node holds at least one key. split_into keeps this up by skipping empty
  // children, and the final selection relies on it when it reads keys.front().
  std::erase_if(nodes, [](const ExtractorNode& node) { return node.keys.empty(); });
  for (auto& node : nodes) node.final = node.keys.size() == 1;

  // Main rounds: divide every node that can be divided.
  std::vector<std::size_t> expandable;
  bool final_rounds = false;
  while (!nodes.empty()) {
    if (nodes.size() >= n) break;
    std::vector<std::size_t> to_divide;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].final && nodes[i].keys.size() >= 2) to_divide.push_back(i);
    }
    if (to_divide.empty()) break;
    const std::size_t before = nodes.size();
    // Children are collected apart because `to_divide` holds positions in `nodes`, which must stay
    // unchanged until all the divisions are done.
    std::vector<ExtractorNode> fresh;
    expandable.clear();
    for (std::size_t i : to_divide) split_into(nodes[i], candidates, fresh, expandable);
    replace_nodes(nodes, to_divide, fresh, expandable);
    // An unchanged count means each divided node passed all its keys to a single child. Stopping
    // here also prevents an endless loop on candidates that share one position.
    if (nodes.size() >= n || nodes.size() == before) break;
    // A division adds at most 3 nodes. With 10 nodes, all divided, and n = 35, the round could
    // have reached 40, so full rounds are too coarse and the rest is done node by node.
    if (before + 3 * to_divide.size() > n) {
      final_rounds = !expandable.empty();
      break;
    }
  }

  // Final rounds: divide the largest nodes first until the budget is reached.
  while (final_rounds) {
    const std::size_t before = nodes.size();
    std::vector<std::pair<std::size_t, std::size_t>> sized;
    sized.reserve(expandable.size());
    for (std::size_t i : expandable) sized.emplace_back(i, nodes[i].keys.size());
    // Sorted ascending and walked from the back, so the fullest nodes are divided first. Among
    // equal counts the one later in `expandable` goes first.
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<ExtractorNode> fresh;
    std::vector<std::size_t> next_expandable, removed;
    for (auto it = sized.rbegin(); it != sized.rend(); ++it) {
      split_into(nodes[it->first], candidates, fresh, next_expandable);
      removed.push_back(it->first);
      // Counts the nodes as if the replacement had been made already. With 10 nodes and n = 12,
      // one split into four gives 10 - 1 + 4 = 13 and ends the round; the nodes not reached stay
      // whole.
      if (before - removed.size() + fresh.size() >= n) break;
    }
    replace_nodes(nodes, removed, fresh, next_expandable);
    if (nodes.size() >= n || nodes.size() == before || next_expandable.empty()) break;
    // Reached only if the walk above divided every expandable node, so the new list misses none
    // that can still be split.
    expandable = std::move(next_expandable);
  }

  std::vector<std::size_t> selected;
  selected.reserve(nodes.size());
  for (const auto& node : nodes) {
    std::size_t best = node.keys.front();
    for (std::size_t k : node.keys) {
      // The strict comparison keeps the first of equal scores. Keys stay in ascending order
      // through the divisions, so that is the lowest candidate index.
      if (candidates[k].score > candidates[best].score) best = k;
    }
    selected.push_back(best);
  }
  return selected;
}

// Processes one level from detection to descriptors. Positions are in level pixels until they are
// scaled to the full image for the output. A level without usable corners yields an empty result,
// not an error.
std::expected<OrbFeatures, image::ImageError> OrbDetector::process_octave_u8(std::size_t level,
                                                                             const image::Image<std::uint8_t, 1>& image,
                                                                             std::span<const std::size_t> budget,
                                                                             bool trace) const {
  if (level >= budget.size()) {
    core::internal_failure(core::format("ORB level {} has no budget entry ({} levels)", level, budget.size()));
  }
  const std::size_t n = budget[level];
  const std::size_t width = image.width(), height = image.height();
  OrbFeatures out;

  const auto t0 = Clock::now();
  // Must outlive `corners`, which refers to the list inside it.
  LevelCorners buffer;
  CornerList& corners = buffer.list();
  fast::fast_detect_rows_u8_into(image, fast_arc_length, kFastBorder, 0, height, height >= kParallelFastRows,
                                 fast_threshold, fast::rule_from_environment(), corners);
  if (corners.size() < kRetryBelow) {
    const CornerList extra =
        fast::fast_detect_rows_u8_impl(image, fast_arc_length, kFastBorder, 0, height, false, fast_min_threshold);
    internal::merge_retry(corners, extra, width, height);
  }
  if (corners.empty()) return out;
  const std::size_t raw = corners.size();
  const auto t1 = Clock::now();
  // The cap is 20 corners per budgeted keypoint but at least 512: n = 10 gives 512, n = 100 gives
  // 2000. The product saturates so that a huge budget cannot wrap to a small cap.
  const std::size_t cap = std::max<std::size_t>(512, core::saturating_mul(20, n));
  fast::suppress_direct_in_place(corners, cap, width, height, 1);
  const auto t2 = Clock::now();
  if (trace) {
    const std::string line = core::format("  oct[{}x{}] fast={:.2} nms={:.2} kp_raw={} kp_filt={}\n",
                                          pad_left(width, 4), pad_left(height, 4), elapsed_ms(t0, t1),
                                          elapsed_ms(t1, t2), raw, corners.size());
    std::fputs(line.c_str(), stderr);
  }

  std::vector<Candidate> candidates;
  candidates.reserve(corners.size());
  for (const Corner& c : corners) candidates.push_back({c.row, c.col, c.score});

  const auto t3 = Clock::now();
  std::vector<std::size_t> selected;
  // Without this test a zero budget would still return one corner for each occupied root box.
  if (n > 0) selected = distribute_octree(candidates, width, height, n);
  const auto t4 = Clock::now();
  std::vector<std::array<std::size_t, 2>> positions;
  positions.reserve(selected.size());
  for (std::size_t k : selected) positions.push_back({candidates[k].row, candidates[k].col});
  const std::vector<float> angles = corner_orientations_u8(image, positions);

  // Factor from level pixels to full-image pixels: with a downscale of 2, row 30 on level 2
  // becomes 120.
  const float s = powi_binary(downscale, level);
  std::vector<std::array<float, 2>> scaled;  // (row * s, col * s)
  scaled.reserve(positions.size());
  for (const auto& p : positions) scaled.push_back({static_cast<float>(p[0]) * s, static_cast<float>(p[1]) * s});
  const auto t5 = Clock::now();
  if (trace) {
    const std::string line = core::format("  pyramid[{}] octree={:.2} ori_post={:.2} survivors={}\n", level,
                                          elapsed_ms(t3, t4), elapsed_ms(t4, t5), selected.size());
    std::fputs(line.c_str(), stderr);
  }
  if (selected.empty()) return out;

  const float r = 1.0f / s;
  // Signed, so a side shorter than 40 gives a limit below the lower bound and rejects everything.
  // A height of 100 keeps rows 20 to 80.
  const auto max_row = core::saturate_cast<std::int32_t>(height) - kDescriptorBorder;
  const auto max_col = core::saturate_cast<std::int32_t>(width) - kDescriptorBorder;
  std::vector<std::array<std::int32_t, 2>> kept_positions;
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < scaled.size(); ++i) {
    // Scaling back returns the level position, 120 * 0.25 = 30 in the example above; rounding
    // absorbs the float error.
    const auto row = core::saturate_cast<std::int32_t>(std::round(scaled[i][0] * r));
    const auto col = core::saturate_cast<std::int32_t>(std::round(scaled[i][1] * r));
    if (row < kDescriptorBorder || row > max_row || col < kDescriptorBorder || col > max_col) continue;
    kept_positions.push_back({row, col});
    // `kept` remembers the index into `scaled` and `angles`, and its entry j belongs to
    // kept_positions[j].
    kept.push_back(i);
  }

  // Blurring waits until a corner has been selected, so empty levels skip its cost. The angles
  // were measured on the unblurred image, while the descriptors read the blurred one.
  auto blurred = blur_level(image);
  if (!blurred) return std::unexpected(blurred.error());
  std::vector<float> kept_angles;
  kept_angles.reserve(kept.size());
  for (std::size_t i : kept) kept_angles.push_back(angles[i]);
  out.descriptors = orb_loop_u8(*blurred, kept_positions, kept_angles);
  // Just the low 8 bits are stored, so level 256 would be recorded as 0.
  const auto octave = static_cast<std::uint8_t>(level & 0xFF);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const std::size_t i = kept[j];
    // `scaled` holds (row, col) and the output wants (x, y), hence the swap.
    out.keypoints_xy.push_back({scaled[i][1], scaled[i][0]});
    out.orientations.push_back(kept_angles[j]);
    out.octaves.push_back(octave);
  }
  return out;
}

}  // namespace mivra::features::orb
