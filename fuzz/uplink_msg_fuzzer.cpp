// Decodes one uplink message; a decoded message must encode again.
#include <cstdlib>

#include "protocol/json_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = pelmor::protocol::decode_uplink_msg({data, size});
  if (message && !pelmor::protocol::encode_json(*message)) {
    // A decoded name is valid UTF-8 text, so encoding it again must work.
    std::abort();
  }
  return 0;
}
