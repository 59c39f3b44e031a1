// The directory's parts in-process: reading a registration, keeping it, listing it.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "directory/registration.hpp"
#include "directory/registry.hpp"
#include "directory/sources_json.hpp"

namespace pelmor::directory {
namespace {

using namespace std::chrono_literals;
using Clock = Registry::Clock;

struct BodyCase {
  const char* body;
  std::optional<Registration> expected;  // nullopt: refused
};

// A body needs a name that is a non-empty string, a boolean relay_ok, and a direct that is null or
// has both url and hash. Null and absent differ: {"url":"u","hash":null} is taken while
// {"url":"u"} is refused, and the same goes for direct itself.
TEST(ParseRegistration, TakesTheSendersBodiesAndRefusesMalformedOnes) {
  const DirectDoor door{"https://localhost:4433", "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80="};
  const std::vector<BodyCase> cases{
      // As senders write them.
      {R"({"name":"cam-1","direct":{"url":"https://localhost:4433","hash":"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80="},"relay_ok":true})",
       Registration{"cam-1", door, true}},
      {R"({"name":"cam-1","direct":null,"relay_ok":false})", Registration{"cam-1", {}, false}},
      {R"({"name":"say \"hi\" b\u00e4r","direct":{"url":"u","hash":null},"relay_ok":false})",
       Registration{"say \"hi\" b\xc3\xa4r", DirectDoor{"u", {}}, false}},
      // Order and unknown members do not matter.
      {R"( {"relay_ok":true,"extra":[1,{}],"direct":null,"name":"x"} )",
       Registration{"x", {}, true}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["cam-1"])", std::nullopt},
      {R"({"direct":null,"relay_ok":true})", std::nullopt},
      {R"({"name":"","direct":null,"relay_ok":true})", std::nullopt},
      {R"({"name":7,"direct":null,"relay_ok":true})", std::nullopt},
      {R"({"name":"x","relay_ok":true})", std::nullopt},
      {R"({"name":"x","direct":"https://h","relay_ok":true})", std::nullopt},
      {R"({"name":"x","direct":{"hash":null},"relay_ok":true})", std::nullopt},
      {R"({"name":"x","direct":{"url":"u"},"relay_ok":true})", std::nullopt},
      {R"({"name":"x","direct":{"url":"u","hash":5},"relay_ok":true})", std::nullopt},
      {R"({"name":"x","direct":null})", std::nullopt},
      {R"({"name":"x","direct":null,"relay_ok":"yes"})", std::nullopt},
      {R"({"name":"x","direct":null,"relay_ok":true} trailing)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_registration(c.body);
    if (c.expected) {
      // ASSERT rather than EXPECT, because the next line dereferences parsed. error() in the
      // message is evaluated only when the parse failed.
      ASSERT_TRUE(parsed) << c.body << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *c.expected) << c.body;
    } else {
      EXPECT_FALSE(parsed) << c.body;
    }
  }
}

// Time comes in as an argument, so the test steps through 80 seconds without waiting. The refresh
// at t0 + 30s moves the end to t0 + 75s, and the source is gone at exactly that instant.
TEST(Registry, KeepsASourceForItsKeepTimeAfterTheLastRegistration) {
  Registry registry(45s);
  const auto t0 = Clock::time_point{} + 1000s;
  const Registration cam{"cam-1", {}, false};
  EXPECT_EQ(registry.record(cam, t0), Registry::Change::added);
  EXPECT_EQ(registry.record(cam, t0 + 30s), Registry::Change::refreshed);
  // 45 s counts from the refresh, not from the first registration.
  EXPECT_EQ(registry.live(t0 + 75s - 1ms).size(), 1u);
  EXPECT_TRUE(registry.expire(t0 + 75s - 1ms).empty());
  EXPECT_TRUE(registry.live(t0 + 75s).empty());
  // live() has already left the source out, yet expire() still returns it: hiding and removing are
  // separate steps. The name is reported once, as the empty result at t0 + 76s shows.
  EXPECT_EQ(registry.expire(t0 + 75s), std::vector<std::string>{"cam-1"});
  EXPECT_TRUE(registry.expire(t0 + 76s).empty());
  // Back after expiry: listed anew.
  EXPECT_EQ(registry.record(cam, t0 + 80s), Registry::Change::added);
}

// The name is the key: the same name with a different door replaces the stored registration, so
// live() still has one entry.
TEST(Registry, NewDetailsForAListedNameUpdateIt) {
  Registry registry(45s);
  const auto t0 = Clock::time_point{} + 1000s;
  ASSERT_EQ(registry.record({"cam-1", DirectDoor{"https://h:1", "old"}, false}, t0),
            Registry::Change::added);
  // A sender that restarted: a new certhash under the same name.
  EXPECT_EQ(registry.record({"cam-1", DirectDoor{"https://h:1", "new"}, false}, t0 + 1s),
            Registry::Change::updated);
  const auto live = registry.live(t0 + 2s);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].registration.direct->hash, "new");
}

TEST(Registry, AFullRegistryRefusesNewNamesOnly) {
  Registry registry(45s);
  const auto t0 = Clock::time_point{} + 1000s;
  for (std::size_t i = 0; i < Registry::kMostSources; ++i) {
    ASSERT_TRUE(registry.record({"cam-" + std::to_string(i), {}, false}, t0));
  }
  EXPECT_FALSE(registry.record({"one more", {}, false}, t0));
  // The limit applies to new names, so even a changed registration for cam-0 gets into the full
  // registry.
  EXPECT_TRUE(registry.record({"cam-0", {}, true}, t0 + 1s));
  // Room again once the old ones expire.
  registry.expire(t0 + 45s);
  // At t0 + 45s the names last seen at t0 are dropped, while cam-0, recorded again at t0 + 1s,
  // lasts until t0 + 46s.
  EXPECT_TRUE(registry.record({"one more", {}, false}, t0 + 46s));
}

// Slashes at the end of the relay URL are dropped and one is put before the name. The name is
// percent-encoded byte by byte, so its own slash becomes %2F and cannot start a new path segment,
// and the UTF-8 bytes C3 A4 become %C3%A4.
TEST(RelayUrl, JoinsTheEscapedName) {
  const std::vector<std::tuple<const char*, const char*, const char*>> cases{
      {"https://localhost:4435", "cam-1", "https://localhost:4435/cam-1"},
      {"https://localhost:4435//", "cam-1", "https://localhost:4435/cam-1"},
      {"https://r", "my cam/2?#", "https://r/my%20cam%2F2%3F%23"},
      {"https://r", "b\xc3\xa4r", "https://r/b%C3%A4r"},
  };
  for (const auto& [relay, name, url] : cases) {
    EXPECT_EQ(relay_url_for(relay, name), url) << name;
  }
}

TEST(SourcesJson, OffersTheRelayOnlyForSourcesWithAnUplinkWhenARelayIsKnown) {
  const auto now = Clock::time_point{} + 1000s;
  // The entries are built by hand and now is passed in, so the age of the first is fixed: now -
  // (now - 1500ms) gives a seen_ms_ago of 1500.
  const std::vector<Registry::Listed> listed{
      {{"a", DirectDoor{"https://h:1", "hash-a"}, true}, now - 1500ms},
      {{"b", std::nullopt, false}, now},
  };
  const auto with_relay = nlohmann::json::parse(
      sources_json(listed, now, 45s, RelayDoor{"https://relay:4435/", "relay-hash"}));
  EXPECT_EQ(with_relay["keep_ms"], 45000);
  ASSERT_EQ(with_relay["sources"].size(), 2u);
  const auto& a = with_relay["sources"][0];
  EXPECT_EQ(a["name"], "a");
  // Compares whole objects, so an additional member would fail as well. The key is hash here but
  // certhash under relay.
  EXPECT_EQ(a["direct"], (nlohmann::json{{"url", "https://h:1"}, {"hash", "hash-a"}}));
  EXPECT_EQ(a["relay_ok"], true);
  EXPECT_EQ(a["relay"],
            (nlohmann::json{{"url", "https://relay:4435/a"}, {"certhash", "relay-hash"}}));
  EXPECT_EQ(a["seen_ms_ago"], 1500);
  const auto& b = with_relay["sources"][1];
  // The null must be written out: operator[] on a const json needs the key to exist.
  EXPECT_TRUE(b["direct"].is_null());
  EXPECT_TRUE(b["relay"].is_null());

  const auto without_relay = nlohmann::json::parse(sources_json(listed, now, 45s, std::nullopt));
  // The first source has relay_ok true, but without a relay there is no address to offer.
  EXPECT_TRUE(without_relay["sources"][0]["relay"].is_null());
}

}  // namespace
}  // namespace pelmor::directory
