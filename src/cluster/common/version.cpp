/*
 * Supplies the release string as a view of a static literal.
 */
#include "cluster/common/version.hpp"

namespace corvane {

std::string_view version() { return "0.1.0"; }

}  // namespace corvane
