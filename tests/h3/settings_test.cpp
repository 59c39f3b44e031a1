/*
 * Checks the SETTINGS exchange from both sides: the exact bytes that open our control stream, the
 * decoding of a payload into entries, and the verdict on what a peer announced. The decoding tests
 * mostly encode a list of entries first, then look at which survive or which error comes back. The
 * verdict tests skip the bytes and build Settings directly from entries, so they depend on neither
 * the encoder nor the decoder.
 */
#include "h3/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "h3/frame.hpp"

namespace pelmor::h3 {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The payload length 0x1c is the sum of the entries: 2 + 2 + 5 + 9 + 5 + 5 = 28, so adding or
// removing a setting changes that byte too. 0xc671706a is above 2^30 - 1 and therefore needs the
// eight-byte form. In the four-byte forms the top two bits hold the length, so 0x2b603742 is
// written with 0xab in front.
TEST(OurControlStream, IsTheControlTypeThenOneSettingsFrameWithTheSixSettings) {
  // Hand-encoded: stream type 0, SETTINGS (0x04) of 28 bytes.
  const std::vector<std::uint8_t> expected{
      0x00, 0x04, 0x1c,                                      //
      0x08, 0x01,                                            // extended CONNECT
      0x33, 0x01,                                            // HTTP datagrams
      0x80, 0xff, 0xd2, 0x77, 0x01,                          // datagrams, earlier draft
      0xc0, 0x00, 0x00, 0x00, 0xc6, 0x71, 0x70, 0x6a, 0x01,  // WT max sessions
      0xab, 0x60, 0x37, 0x43, 0x01,                          // earlier draft
      0xab, 0x60, 0x37, 0x42, 0x01};                         // WT enabled, earlier draft
  EXPECT_EQ(our_control_stream_opening(), expected);

  // Skips the stream type byte, which stands before the first frame and is not part of it.
  const auto frame = parse_frame(std::span(expected).subspan(1));
  ASSERT_TRUE(frame && *frame);
  const auto settings = decode_settings((*frame)->payload);
  ASSERT_TRUE(settings);
  EXPECT_THAT(
      settings->entries(),
      UnorderedElementsAreArray(std::vector<Setting>{
          {0x08, 1}, {0x33, 1}, {0xffd277, 1}, {0xc671706a, 1}, {0x2b603743, 1}, {0x2b603742, 1}}));
}

TEST(DecodeSettings, SkipsReservedIdentifiersEvenWhenRepeated) {
  // 0x21 comes twice with different values, so reserved identifiers must be dropped before the
  // check for repeats, or this payload would be refused. The last identifier is 0x1f * 3 + 0x21 =
  // 0x7e.
  const std::vector<Setting> entries{{0x21, 7}, {0x33, 1}, {0x21, 9}, {0x1f * 3 + 0x21, 0}};
  const auto decoded = decode_settings(encode_settings_payload(entries).value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entries(), (std::vector<Setting>{{0x33, 1}}));
}

TEST(DecodeSettings, RefusesARepeatedSetting) {
  // The repeated identifiers are not neighbours, so comparing an entry with the previous one alone
  // would miss them. The encoder has to let the repeat through for this test to work.
  const std::vector<Setting> entries{{0x33, 1}, {0x08, 1}, {0x33, 1}};
  const auto decoded = decode_settings(encode_settings_payload(entries).value());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "SETTINGS frame repeats setting 0x33");
}

TEST(DecodeSettings, RefusesATruncatedEntry) {
  const auto no_value = decode_settings(std::vector<std::uint8_t>{0x33});
  ASSERT_FALSE(no_value);
  EXPECT_THAT(no_value.error().message(), HasSubstr("inside the value of setting 0x33"));
  // The first entry is complete; then 0x80 announces a four-byte identifier of which two bytes are
  // present.
  const auto cut_id = decode_settings(std::vector<std::uint8_t>{0x33, 0x01, 0x80, 0xff});
  ASSERT_FALSE(cut_id);
  EXPECT_THAT(cut_id.error().message(), HasSubstr("inside a setting identifier"));
}

TEST(DecodeSettings, EmptyPayloadIsEmptySettings) {
  // No entries is valid at this level; whether a peer announced enough is left to
  // check_peer_settings.
  const auto decoded = decode_settings({});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->entries().empty());
}

struct PeerSettingsCase {
  const char* name;
  std::vector<Setting> settings;
  const char* error;  // nullptr: accepted
};

class PeerSettings : public ::testing::TestWithParam<PeerSettingsCase> {};

TEST_P(PeerSettings, AreCheckedForDatagramsAndWebTransport) {
  const auto& c = GetParam();
  // Builds the settings without decode_settings, so nothing is filtered or refused before the
  // check.
  const auto checked = check_peer_settings(Settings(c.settings));
  if (c.error == nullptr) {
    EXPECT_TRUE(checked) << checked.error().message();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error().message(), HasSubstr(c.error));
  }
}

// An identifier listed first wins over its earlier drafts, even when its value is 0. So {0x33, 0}
// is refused although 0xffd277 is 1, and 0xc671706a with 4 is accepted although 0x2b603742 is 0.
// Without 0xc671706a, 0x2b603742 must be present and on. 0x2b603743 is optional beside it, but it
// may not be 0 and is not enough alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerSettings,
    ::testing::Values(
        PeerSettingsCase{
            "CurrentChromium", {{0x33, 1}, {0xc671706a, 100}, {0x2b603742, 1}}, nullptr},
        PeerSettingsCase{"CurrentIdsOnly", {{0x33, 1}, {0xc671706a, 1}}, nullptr},
        PeerSettingsCase{
            "EarlierDraftsOnly", {{0xffd277, 1}, {0x2b603742, 1}, {0x2b603743, 1}}, nullptr},
        PeerSettingsCase{"EarlierEnableWithoutSessionCount", {{0x33, 1}, {0x2b603742, 1}}, nullptr},
        PeerSettingsCase{"CurrentSessionsWinOverDraftEnable",
                         {{0x33, 1}, {0xc671706a, 4}, {0x2b603742, 0}},
                         nullptr},
        PeerSettingsCase{"NoDatagrams", {{0xc671706a, 1}}, "do not announce HTTP datagrams"},
        PeerSettingsCase{"DatagramsOff",
                         {{0x33, 0}, {0xffd277, 1}, {0xc671706a, 1}},
                         "HTTP datagrams (0x33) set to 0"},
        PeerSettingsCase{"DraftDatagramsOff",
                         {{0xffd277, 0}, {0xc671706a, 1}},
                         "HTTP datagrams (0xffd277) set to 0"},
        PeerSettingsCase{"NoWebTransport", {{0x33, 1}, {0x08, 1}}, "do not announce WebTransport"},
        PeerSettingsCase{
            "ZeroSessions", {{0x33, 1}, {0xc671706a, 0}, {0x2b603742, 1}}, "0xc671706a is 0"},
        PeerSettingsCase{
            "DraftSessionCountAlone", {{0x33, 1}, {0x2b603743, 1}}, "do not announce WebTransport"},
        PeerSettingsCase{"DraftEnableOff",
                         {{0x33, 1}, {0x2b603742, 0}},
                         "WebTransport enabled (0x2b603742) set to 0"},
        PeerSettingsCase{
            "DraftZeroSessions", {{0x33, 1}, {0x2b603742, 1}, {0x2b603743, 0}}, "0x2b603743 is 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace pelmor::h3
