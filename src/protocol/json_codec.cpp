/*
 * Turns uplink messages and stream metadata into compact JSON bytes and parses uplink messages
 * back. Encoding builds an insertion-ordered object and passes it to dump. Decoding rejects NUL
 * bytes, neutralises out-of-range numbers, then lets the parser drive an UplinkSax, whose
 * callbacks record only the top-level tag and name; its message() is called once parsing has
 * stopped and makes the final decision. Failures come back as error results, with the library's
 * exception text where there is one.
 */
#include "protocol/json_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::protocol {
namespace {

using OrderedJson = nlohmann::ordered_json;

base::Result<std::vector<std::uint8_t>> dump(const OrderedJson& value) {
  try {
    // Compact, non-ASCII text as is; text that is not UTF-8 is refused rather than mangled.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    return base::fail(error.what());
  }
}

// Reads the members of the top-level object that matter for an uplink message and counts
// them, so that a repeated tag or name is caught (a DOM parse would keep only the last).
class UplinkSax {
 public:
  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool /*value*/) { return scalar(); }
  bool number_integer(number_integer_t /*value*/) { return scalar(); }
  bool number_unsigned(number_unsigned_t /*value*/) { return scalar(); }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) { return scalar(); }
  bool binary(binary_t& /*value*/) { return scalar(); }

  // Only a string directly inside the root object can fill tag_ or name_; deeper strings pass
  // without effect, so {"x":{"t":"ping"}} still lacks a tag.
  bool string(string_t& value) {
    if (depth_ == 0) {
      return refuse("an uplink message must be a JSON object");
    }
    if (depth_ == 1) {
      if (member_ == Member::tag) {
        tag_ = std::move(value);
      } else if (member_ == Member::name) {
        name_ = std::move(value);
      }
      member_ = Member::other;
    }
    return true;
  }

  bool start_object(std::size_t /*size*/) { return open(); }
  bool start_array(std::size_t /*size*/) {
    if (depth_ == 0) {
      return refuse("an uplink message must be a JSON object");
    }
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    if (depth_ != 1) {
      return true;
    }
    if (key == "t") {
      // A second tag stops the parse at once, whereas a repeated name is only counted, because
      // message() looks at names just when the tag turns out to be hello.
      if (++tag_count_ > 1) {
        return refuse("duplicate field `t`");
      }
      member_ = Member::tag;
    } else if (key == "name") {
      ++name_count_;
      name_.reset();
      member_ = Member::name;
    } else {
      member_ = Member::other;
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& error) {
    if (!error_) {
      error_ = error.what();
    }
    return false;
  }

  // Order matters: a recorded error comes first, since the counts and values of an aborted parse
  // are incomplete. A tag that was counted but left no string in tag_ had a value of another type,
  // which is how missing and wrongly typed members are told apart.
  [[nodiscard]] base::Result<UplinkMsg> message() const {
    if (error_) {
      return base::fail(*error_);
    }
    if (tag_count_ == 0) {
      return base::fail("missing field `t`");
    }
    if (!tag_) {
      return base::fail("field `t` must be a string");
    }
    if (*tag_ == "ping") {
      return Ping{};
    }
    if (*tag_ == "pong") {
      return Pong{};
    }
    if (*tag_ == "hello") {
      if (name_count_ == 0) {
        return base::fail("missing field `name`");
      }
      if (name_count_ > 1) {
        return base::fail("duplicate field `name`");
      }
      if (!name_) {
        return base::fail("field `name` must be a string");
      }
      return Hello{*name_};
    }
    return base::fail("unknown variant `" + *tag_ + "`, expected one of `hello`, `ping`, `pong`");
  }

 private:
  enum class Member { other, tag, name };

  // Shared by the values that are neither strings nor containers: it refuses a bare root value and
  // clears the pending member, so "t":5 leaves tag_ empty.
  bool scalar() {
    if (depth_ == 0) {
      return refuse("an uplink message must be a JSON object");
    }
    if (depth_ == 1) {
      member_ = Member::other;
    }
    return true;
  }
  bool open() {
    // A nested value under "t" or "name" leaves that member without a string value.
    if (depth_ == 1) {
      member_ = Member::other;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // Number of containers open at this point: 0 before the root, 1 among its members.
  int depth_ = 0;
  // The root member whose value comes next; set by key() and reset when that value arrives.
  Member member_ = Member::other;
  int tag_count_ = 0;
  int name_count_ = 0;
  std::optional<std::string> tag_;
  std::optional<std::string> name_;
  std::optional<std::string> error_;
};

// Whether `text` is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    return i - from;
  };
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  // A leading zero stands alone: for 01 the cursor stops after the 0, and the final comparison
  // rejects the leftover 1.
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) {
      return false;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == text.size();
}

// The parser refuses a number beyond double range and stops there, yet no number's value is
// ever used. Returns a copy of `payload` with every such number written as 0 (padded with
// spaces, so offsets stay), or nothing when there is none. Text inside strings is left alone.
std::optional<std::string> without_overflowing_numbers(std::string_view payload) {
  std::optional<std::string> rewritten;
  bool in_string = false;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      continue;
    }
    // Takes the longest run of characters a number may use, valid or not; is_json_number judges it
    // below.
    std::size_t end = i;
    while (end < payload.size() &&
           std::string_view("0123456789+-.eE").find(payload[end]) != std::string_view::npos) {
      ++end;
    }
    const std::string_view number = payload.substr(i, end - i);
    double value = 0;
    const auto [ptr, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A malformed run such as 01e999 stays as it is, so that the parser still refuses it; 1e999
    // becomes 0 and four spaces.
    if (is_json_number(number) && error == std::errc::result_out_of_range) {
      if (!rewritten) {
        rewritten.emplace(payload);
      }
      rewritten->replace(i, number.size(), "0" + std::string(number.size() - 1, ' '));
    }
    // The loop's own increment then lands on end. The run holds at least the character at i, so
    // this never steps back.
    i = end - 1;
  }
  return rewritten;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> encode_json(const UplinkMsg& message) {
  OrderedJson value = OrderedJson::object();
  std::visit(
      [&value]<class Kind>(const Kind& kind) {
        if constexpr (std::is_same_v<Kind, Hello>) {
          value["t"] = "hello";
          value["name"] = kind.name;
        } else if constexpr (std::is_same_v<Kind, Ping>) {
          value["t"] = "ping";
        } else {
          // Takes whatever is not Hello or Ping, so a new UplinkMsg alternative needs its own
          // branch or it goes out as pong.
          value["t"] = "pong";
        }
      },
      message);
  return dump(value);
}

base::Result<std::vector<std::uint8_t>> encode_json(const StreamMeta& meta) {
  OrderedJson value = OrderedJson::object();
  value["name"] = meta.name;
  value["started_at"] = meta.started_at;
  value["kind"] = meta.kind;
  value["width"] = meta.width;
  value["height"] = meta.height;
  value["fps"] = meta.fps;
  return dump(value);
}

base::Result<UplinkMsg> decode_uplink_msg(std::span<const std::uint8_t> payload) {
  // The parser takes a NUL byte for the end of its input; JSON text never holds one.
  if (const auto nul = std::find(payload.begin(), payload.end(), std::uint8_t{0});
      nul != payload.end()) {
    // Positions count from 1: a NUL at index 2 is reported as byte 3.
    return base::fail(
        fmt::format("parse error at byte {}: NUL byte in JSON text", nul - payload.begin() + 1));
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const auto rewritten = without_overflowing_numbers(text);
  // input points into rewritten when there is one, so rewritten has to outlive the parse.
  const std::string_view input = rewritten ? std::string_view(*rewritten) : text;
  UplinkSax sax;
  // The final argument makes the parser refuse anything but whitespace after the object.
  const bool parsed = nlohmann::json::sax_parse(input.begin(), input.end(), &sax,
                                                nlohmann::json::input_format_t::json, true);
  auto message = sax.message();
  // Covers a stopped parse that left no error behind; otherwise the more specific error from
  // message() stands.
  if (!parsed && message) {
    return base::fail("invalid JSON");
  }
  return message;
}

}  // namespace pelmor::protocol
