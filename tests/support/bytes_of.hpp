#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmor::testing {

// The bytes of `text`, for payloads written as string literals.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace pelmor::testing
