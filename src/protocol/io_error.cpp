/*
 * Gives IoErrc values a std::error_category, so that they travel as std::error_code with a
 * readable message.
 */
#include "protocol/io_error.hpp"

#include <string>

namespace pelmor::protocol {
namespace {

class IoCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "pelmor.io"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<IoErrc>(value)) {
      case IoErrc::write_zero:
        return "failed to write whole buffer";
      case IoErrc::unexpected_eof:
        return "unexpected end of file";
    }
    return "unknown I/O error";
  }
};

}  // namespace

const std::error_category& io_category() {
  // Error categories compare by address, so every code must refer to this one object.
  static const IoCategory category;
  return category;
}

}  // namespace pelmor::protocol
