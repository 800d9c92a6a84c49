#include "mivra/core/internal.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "mivra/core/fmt.hpp"

namespace mivra::core {
namespace {

// The text given is the text carried, unchanged; the failure is its own type,
// not one a caller would catch as an expected runtime or allocation failure.
TEST(InternalFailure, CarriesItsTextAndIsDistinct) {
  for (const std::string text : {std::string("capacity overflow"), std::string(),
                                 format("ORB level {} produced no result", 3)}) {
    try {
      internal_failure(text);
      FAIL() << "internal_failure returned";
    } catch (const std::runtime_error&) {
      FAIL() << "an internal failure is not a runtime error";
    } catch (const std::bad_alloc&) {
      FAIL() << "an internal failure is not an allocation failure";
    } catch (const InternalFailure& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

// The formatting helper reports a template bug through the same channel.
TEST(InternalFailure, FormatTemplateBugs) {
  try {
    (void)format("{} and {}", 1);
    FAIL() << "format accepted a missing argument";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(std::string(e.what()), "format: template and arguments disagree: {} and {}");
  }
  try {
    (void)format("{:x}", 1);
    FAIL() << "format accepted an unknown placeholder";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(std::string(e.what()), "format: unknown placeholder {:x}");
  }
}

}  // namespace
}  // namespace mivra::core
