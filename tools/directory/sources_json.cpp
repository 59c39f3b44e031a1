/*
 * Renders the listed sources as compact JSON, with ages measured against the caller's `now`, and
 * builds each source's address on the relay. The ordered JSON type keeps members in the order they
 * are assigned.
 */
#include "directory/sources_json.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace pelmor::directory {

std::string relay_url_for(std::string_view relay_url, std::string_view name) {
  while (!relay_url.empty() && relay_url.back() == '/') {
    relay_url.remove_suffix(1);
  }
  std::string url(relay_url);
  url.push_back('/');
  for (const char c : name) {
    // char may be signed, so a byte such as 0xC3 has to be made unsigned to print as %C3 and not
    // as a negative number.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      url.push_back(c);
    } else {
      url += fmt::format("%{:02X}", byte);
    }
  }
  return url;
}

std::string sources_json(const std::vector<Registry::Listed>& sources,
                         Registry::Clock::time_point now, Registry::Clock::duration keep,
                         const std::optional<RelayDoor>& relay) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto list = nlohmann::ordered_json::array();
  for (const auto& source : sources) {
    const auto& r = source.registration;
    nlohmann::ordered_json entry;
    entry["name"] = r.name;
    // Null goes in first, so the member is present even without a door. The hash and "relay" below
    // work the same way.
    entry["direct"] = nullptr;
    if (r.direct) {
      entry["direct"] = {{"url", r.direct->url}, {"hash", nullptr}};
      if (r.direct->hash) {
        entry["direct"]["hash"] = *r.direct->hash;
      }
    }
    entry["relay_ok"] = r.relay_ok;
    entry["relay"] = nullptr;
    if (r.relay_ok && relay) {
      entry["relay"] = {{"url", relay_url_for(relay->url, r.name)}, {"certhash", relay->certhash}};
    }
    // The cast truncates: 1.9 ms is given as 1.
    entry["seen_ms_ago"] = duration_cast<milliseconds>(now - source.last_seen).count();
    list.push_back(std::move(entry));
  }
  const nlohmann::ordered_json body{{"keep_ms", duration_cast<milliseconds>(keep).count()},
                                    {"sources", std::move(list)}};
  // Replacement keeps a name that is not valid UTF-8 from failing the whole list.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pelmor::directory
