/*
 * Builds a bundle-adjustment error's text: a prefix chosen by kind, then the wrapped error's own
 * message or the stored text.
 */
#include "mivra/3d/ba/types.hpp"

namespace mivra::g3d {

std::string BaError::message() const {
  switch (kind_) {
    case Kind::ProblemSetup:
      return "Problem setup error: " + std::get<algebra::ProblemError>(inner_).message();
    case Kind::Optimization:
      return "Optimization error: " + std::get<algebra::OptimizerError>(inner_).message();
    case Kind::InvalidInput:
      return "Invalid input: " + text_;
  }
  return {};
}

}  // namespace mivra::g3d
