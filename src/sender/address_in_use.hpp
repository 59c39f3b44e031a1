#pragma once

#include <asio/error.hpp>
#include <cerrno>
#include <system_error>

#include "base/error.hpp"

namespace pelmor::sender {

// Whether binding failed because the port is taken; Asio reports errno values in a category
// of its own, which does not compare equal to the standard conditions.
inline bool address_in_use(const base::Error& error) {
  const std::error_code code = error.any_code();
  return code == std::errc::address_in_use ||
         (code.category() == asio::system_category() && code.value() == EADDRINUSE);
}

}  // namespace pelmor::sender
