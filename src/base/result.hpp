#pragma once

#include <expected>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace pelmor::base {

template <class T>
using Result = std::expected<T, Error>;

// The failure branch of a Result, for `return fail("...");`.
inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> fail(std::error_code code) {
  return std::unexpected(Error::from_code(code));
}

// Wraps a failed result's error under `message`; a success passes through unchanged.
template <class T>
Result<T> context(Result<T> result, std::string message) {
  if (!result) {
    return std::unexpected(result.error().context(std::move(message)));
  }
  return result;
}

}  // namespace pelmor::base
