/*
 * Turns this layer's Errc values into standard error codes with readable text. make_error_code()
 * pairs the number with the one category object, whose message() maps it back to a string when
 * someone prints the code.
 */
#include "quic/errors.hpp"

#include <string>

namespace pelmor::quic {

namespace {

class QuicCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::endpoint_closed:
        return "endpoint closed";
      case Errc::handshake_failed:
        return "handshake failed";
      case Errc::closed_locally:
        return "connection closed";
      case Errc::closed_by_peer:
        return "connection closed by peer";
      case Errc::idle_timeout:
        return "idle timeout";
      case Errc::handshake_timeout:
        return "handshake timeout";
      case Errc::transport_error:
        return "transport error";
      case Errc::stream_reset:
        return "stream reset by peer";
      case Errc::stream_stopped:
        return "stream stopped by peer";
      case Errc::stream_closed:
        return "stream closed";
      case Errc::refused:
        return "refused";
    }
    // Reached by numbers that match no enumerator, such as 0, since Errc starts at 1.
    return "unknown quic error";
  }
};

}  // namespace

const std::error_category& quic_category() {
  // Built on first use and shared from then on: error codes compare categories by address, so a
  // second instance would make equal codes differ.
  static const QuicCategory category;
  return category;
}

std::error_code make_error_code(Errc code) {
  return {static_cast<int>(code), quic_category()};
}

}  // namespace pelmor::quic
