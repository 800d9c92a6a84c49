// Replays every input kept under fuzz/regressions/<target>/ (inputs that once
// crashed a fuzz target) through that target's entry point.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mivra/io/fuzz_entries.hpp"

namespace mivra::io {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, EveryKeptInputDecodesWithoutCrashing) {
  // The keys are the directory names under fuzz/regressions, so a new fuzz target needs an entry
  // here before its inputs can be replayed.
  const std::map<std::string, void (*)(const std::uint8_t*, std::size_t)> entries = {
      {"png", &fuzz_png}, {"jpeg", &fuzz_jpeg}, {"jpegturbo", &fuzz_jpegturbo},
      {"tiff", &fuzz_tiff}, {"webp", &fuzz_webp}, {"rvl", &fuzz_rvl},
  };
  // The first parent_path drops the file name and the next two drop io and mivra, which leaves the
  // directory that holds fuzz.
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "regressions";
  if (!fs::exists(root)) GTEST_SKIP() << "no regressions kept";
  for (const auto& dir : fs::directory_iterator(root)) {
    if (!dir.is_directory()) continue;
    const auto entry = entries.find(dir.path().filename().string());
    // An unknown directory stops the test instead of leaving its inputs silently unreplayed.
    ASSERT_NE(entry, entries.end()) << "no entry point for " << dir.path();
    for (const auto& file : fs::directory_iterator(dir.path())) {
      if (!file.is_regular_file() || file.path().filename().string().starts_with(".")) continue;
      std::ifstream in(file.path(), std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(file.path().string());
      entry->second(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
}  // namespace mivra::io
