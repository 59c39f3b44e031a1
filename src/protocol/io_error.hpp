#pragma once

#include <system_error>

namespace pelmor::protocol {

// Stream I/O failures that the frame codec reports itself (the transports report their own).
enum class IoErrc {
  // A stream accepted zero bytes of a non-empty write.
  write_zero = 1,
  // A stream ended inside a frame's payload.
  unexpected_eof,
};

const std::error_category& io_category();

inline std::error_code make_error_code(IoErrc errc) {
  return {static_cast<int>(errc), io_category()};
}

}  // namespace pelmor::protocol

template <>
struct std::is_error_code_enum<pelmor::protocol::IoErrc> : std::true_type {};
