#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/error.hpp"

namespace pelmor::h3 {

// Wraps `cause` under "<what>: <cause's message>", so that the one-line form (the outermost
// message, which event lines show) still names the underlying failure.
inline base::Error wrap_error(const base::Error& cause, std::string_view what) {
  return cause.context(fmt::format("{}: {}", what, cause.message()));
}

}  // namespace pelmor::h3
