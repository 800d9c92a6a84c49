/*
 * Checks that each kind of BaError puts its prefix before the inner text. The problem-setup case
 * takes its expected tail from the wrapped error itself, so rewording that error does not break
 * it.
 */
#include "mivra/3d/ba/types.hpp"

#include <gtest/gtest.h>

namespace mivra::g3d {
namespace {

TEST(BaError, MessagesNestTheWrappedError) {
  EXPECT_EQ(BaError::optimization(algebra::OptimizerError::linear_solve_failed("LU solve failed")).message(),
            "Optimization error: Linear system solve failed: LU solve failed");
  EXPECT_EQ(BaError::problem_setup(algebra::ProblemError::not_found("pt_3")).message(),
            "Problem setup error: " + algebra::ProblemError::not_found("pt_3").message());
  EXPECT_EQ(BaError::invalid_input("pose_priors length 2 != poses 3").message(),
            "Invalid input: pose_priors length 2 != poses 3");
}

}  // namespace
}  // namespace mivra::g3d
