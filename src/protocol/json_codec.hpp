#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "protocol/stream_meta.hpp"
#include "protocol/uplink_msg.hpp"

namespace pelmor::protocol {

// Compact UTF-8 JSON, members in declaration order, non-ASCII text written as is. Fails only
// for text that is not valid UTF-8.
base::Result<std::vector<std::uint8_t>> encode_json(const UplinkMsg& message);
base::Result<std::vector<std::uint8_t>> encode_json(const StreamMeta& meta);

// Decodes one uplink message: exactly one JSON object (surrounding whitespace allowed) holding
// the tag "t" once, naming hello, ping or pong; hello needs exactly one string "name". Other
// members are ignored. A repeated "t" or "name" is refused.
base::Result<UplinkMsg> decode_uplink_msg(std::span<const std::uint8_t> payload);

}  // namespace pelmor::protocol
