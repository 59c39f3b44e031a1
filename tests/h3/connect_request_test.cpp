/*
 * Checks how header lists become a connect request and how the accepting answer is built. The
 * parsing tests start from one list the parser takes, then replace or drop a single field, so that
 * a failure points at that field alone. Quoted protocol lists are also parsed on their own, apart
 * from any request. The accepting answer is taken apart again with the frame and header block
 * decoders, so this test depends on those two being right.
 */
#include "h3/connect_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h3/frame.hpp"

namespace pelmor::h3 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

HeaderList good_request() {
  return {{":method", "CONNECT"},
          {":protocol", "webtransport"},
          {":scheme", "https"},
          {":authority", "host:4433"},
          {":path", "/"},
          {"origin", "null"},
          {"sec-webtransport-http3-draft02", "1"}};
}

// Erases each header of that name, and returns the list unchanged when there is none.
HeaderList without(std::string_view name) {
  HeaderList headers = good_request();
  std::erase_if(headers, [&](const Header& h) { return h.name == name; });
  return headers;
}

// Drops the old field before adding the new one, so the name stays unique, but the field moves to
// the end. A replaced ":path" therefore comes after "origin", and the accepting tests rely on the
// parser allowing that order.
HeaderList with(std::string_view name, std::string value) {
  HeaderList headers = without(name);
  headers.push_back({std::string(name), std::move(value)});
  return headers;
}

TEST(ParseConnectRequest, AcceptsAWebTransportConnectToAnyPath) {
  for (const char* path : {"/", "/live", "/a/b?name=x&y=%20"}) {
    const auto request = parse_connect_request(with(":path", path));
    ASSERT_TRUE(request) << request.error().message();
    // The URL is the scheme, authority and path joined as they came: "/a/b?name=x&y=%20" keeps its
    // query and its escape undecoded.
    EXPECT_EQ(request->url(), std::string("https://host:4433") + path);
    EXPECT_TRUE(request->protocols.empty());
  }
}

TEST(ParseConnectRequest, KeepsTheOfferedSubprotocols) {
  const auto request =
      parse_connect_request(with("wt-available-protocols", R"("moq-00", "pelmor";q=1)"));
  ASSERT_TRUE(request);
  // The ";q=1" after the second item is a parameter and is dropped, as are the quotes.
  EXPECT_THAT(request->protocols, ElementsAre("moq-00", "pelmor"));
}

struct BadRequest {
  const char* name;
  HeaderList headers;
  const char* message;
};

class ParseConnectRequestFails : public ::testing::TestWithParam<BadRequest> {};

TEST_P(ParseConnectRequestFails, NamingTheField) {
  const auto request = parse_connect_request(GetParam().headers);
  ASSERT_FALSE(request);
  // Compares a part of the message only, so wording around the field name can change without
  // breaking the cases.
  EXPECT_THAT(request.error().message(), HasSubstr(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConnectRequestFails,
    ::testing::Values(
        BadRequest{"Get", with(":method", "GET"), R"(:method "GET", expected "CONNECT")"},
        BadRequest{"PlainConnect", without(":protocol"), "lacks :protocol"},
        BadRequest{"OtherProtocol", with(":protocol", "websocket"),
                   R"(:protocol "websocket", expected "webtransport")"},
        BadRequest{"Http", with(":scheme", "http"), R"(:scheme "http", expected "https")"},
        BadRequest{"NoAuthority", without(":authority"), "lacks :authority"},
        BadRequest{"EmptyAuthority", with(":authority", ""), "empty :authority"},
        BadRequest{"NoPath", without(":path"), "lacks :path"},
        BadRequest{"EmptyPath", with(":path", ""), "empty :path"},
        BadRequest{"RepeatedProtocol",
                   [] {
                     // Built by hand because with() removes the old field first and so can't
                     // produce a repeated one.
                     auto h = good_request();
                     h.push_back({":protocol", "webtransport"});
                     return h;
                   }(),
                   "repeats :protocol"},
        BadRequest{"Empty", {}, "lacks :method"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ProtocolListCase {
  const char* value;
  std::vector<std::string> items;
};

class ProtocolList : public ::testing::TestWithParam<ProtocolListCase> {};

TEST_P(ProtocolList, Parses) {
  EXPECT_EQ(parse_protocol_list(GetParam().value), GetParam().items);
}

// A comma splits items only outside quotes, so "with, comma" stays one item, and \" inside quotes
// becomes a plain quote. Bare tokens count as items too. An unclosed string still yields its text
// instead of an error, and an empty value gives an empty list.
INSTANTIATE_TEST_SUITE_P(Cases, ProtocolList,
                         ::testing::Values(ProtocolListCase{R"("a")", {"a"}},
                                           ProtocolListCase{R"("a","b" ,  "c")", {"a", "b", "c"}},
                                           ProtocolListCase{R"("with, comma";p=1, "q\"uote")",
                                                            {"with, comma", "q\"uote"}},
                                           ProtocolListCase{"token, other;x", {"token", "other"}},
                                           ProtocolListCase{"", {}},
                                           ProtocolListCase{R"("unclosed)", {"unclosed"}}));

TEST(SessionAccept, IsOneHeadersFrameWithStatus200AndTheDraftHeaderOnly) {
  const auto bytes = encode_session_accept();
  const auto frame = parse_frame(bytes);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->type, frame_type::headers);
  // The frame's size equals that of the whole buffer, which proves that nothing follows the frame.
  EXPECT_EQ((*frame)->size, bytes.size());
  const auto headers = decode_header_block((*frame)->payload);
  ASSERT_TRUE(headers);
  EXPECT_THAT(*headers, ElementsAre(Header{":status", "200"},
                                    Header{"sec-webtransport-http3-draft", "draft02"}));
}

}  // namespace
}  // namespace pelmor::h3
