#pragma once

#include <exception>

namespace pelmor::relay {

// Completion of a spawned task: its errors are values, so an exception reaching here is a
// fault, and it is let out rather than hidden.
inline void rethrow(const std::exception_ptr& fault) {
  if (fault) {
    std::rethrow_exception(fault);
  }
}

}  // namespace pelmor::relay
