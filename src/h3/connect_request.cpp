/*
 * Turns a decoded header list into a checked session request and builds the HEADERS frames that
 * answer one. Parsing collects the pseudo-headers and protocol items in one pass, then checks
 * presence, fixed values and emptiness in that order, because the later checks dereference what
 * the presence check has proved to be there. Both answers are encoded as a header block first and
 * then wrapped in a frame.
 */
#include "h3/connect_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "h3/frame.hpp"

namespace pelmor::h3 {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone must stop here, as `first` is no valid position for substr.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string ConnectRequest::url() const {
  return fmt::format("{}://{}{}", scheme, authority, path);
}

base::Result<ConnectRequest> parse_connect_request(const HeaderList& headers) {
  // The order matters: the value checks and the result below address these fields by index, 0 to
  // 4.
  constexpr std::array<std::string_view, 5> required{":method", ":protocol", ":scheme",
                                                     ":authority", ":path"};
  // An empty optional means the field was never sent, which is reported differently from a field
  // sent with an empty value.
  std::array<std::optional<std::string>, required.size()> found;
  std::vector<std::string> protocols;
  for (const Header& header : headers) {
    for (std::size_t i = 0; i < required.size(); ++i) {
      if (header.name == required[i]) {
        if (found[i]) {
          return base::fail(fmt::format("CONNECT request repeats {}", required[i]));
        }
        found[i] = header.value;
      }
    }
    // A repeated header of this name is allowed; its items are appended in order of arrival.
    if (header.name == "wt-available-protocols") {
      auto more = parse_protocol_list(header.value);
      protocols.insert(protocols.end(), more.begin(), more.end());
    }
  }
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (!found[i]) {
      return base::fail(fmt::format("CONNECT request lacks {}", required[i]));
    }
  }
  const auto expect = [&](std::size_t i, std::string_view value) -> base::Result<void> {
    if (*found[i] != value) {
      return base::fail(fmt::format("CONNECT request has {} \"{}\", expected \"{}\"", required[i],
                                    *found[i], value));
    }
    return {};
  };
  if (auto ok = expect(0, "CONNECT"); !ok) {
    return base::fail(ok.error());
  }
  if (auto ok = expect(1, "webtransport"); !ok) {
    return base::fail(ok.error());
  }
  if (auto ok = expect(2, "https"); !ok) {
    return base::fail(ok.error());
  }
  for (std::size_t i : {std::size_t{3}, std::size_t{4}}) {
    if (found[i]->empty()) {
      return base::fail(fmt::format("CONNECT request has an empty {}", required[i]));
    }
  }
  return ConnectRequest{*found[2], *found[3], *found[4], std::move(protocols)};
}

std::vector<std::string> parse_protocol_list(std::string_view value) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  // The bound is inclusive and a member without a following comma moves `pos` to size + 1, which
  // ends the loop. For `"a";x=1, b;y` the first pass keeps a and skips to the comma, the second
  // keeps b. After a trailing comma one more pass yields an empty item, which is dropped.
  while (pos <= value.size()) {
    // One member: a quoted string (with \" and \\ escapes) or a token, then parameters.
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) {
      ++pos;
    }
    std::string item;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // The escaped character is taken literally, so \" does not close the string. A backslash
        // at the very end has nothing to escape and is kept.
        if (value[pos] == '\\' && pos + 1 < value.size()) {
          ++pos;
        }
        item.push_back(value[pos]);
        ++pos;
      }
      if (pos < value.size()) {
        ++pos;  // closing quote
      }
      const auto next = value.find(',', pos);
      pos = next == std::string_view::npos ? value.size() + 1 : next + 1;
    } else {
      const auto next = value.find(',', pos);
      const auto end = next == std::string_view::npos ? value.size() : next;
      std::string_view member = value.substr(pos, end - pos);
      member = trim(member.substr(0, member.find(';')));
      item = std::string(member);
      pos = end + 1;
    }
    if (!item.empty()) {
      items.push_back(std::move(item));
    }
  }
  return items;
}

std::vector<std::uint8_t> encode_session_accept() {
  const std::array<Header, 2> headers{Header{":status", "200"},
                                      Header{"sec-webtransport-http3-draft", "draft02"}};
  // Fixed fields from the static table and literals: encoding cannot fail short of memory.
  const auto block = encode_header_block(headers).value();
  return encode_frame(frame_type::headers, block).value();
}

base::Result<std::vector<std::uint8_t>> encode_session_refusal(std::string_view status) {
  const bool digits = status.size() == 3 && std::all_of(status.begin(), status.end(), [](char c) {
                        return c >= '0' && c <= '9';
                      });
  // front() is reached only when all three digits are present. "404" passes, while "204" and "40"
  // are refused.
  if (!digits || status.front() == '2') {
    return base::fail(fmt::format("\"{}\" is no refusal status", status));
  }
  const std::array<Header, 1> headers{Header{":status", std::string(status)}};
  auto block = encode_header_block(headers);
  if (!block) {
    return base::fail(block.error());
  }
  return encode_frame(frame_type::headers, *block);
}

}  // namespace pelmor::h3
