#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "directory/registry.hpp"
#include "directory/sources_json.hpp"
#include "net/http_server.hpp"

namespace pelmor::directory {

// The directory's HTTP routes: POST /register, GET /sources, the list page at /, and the
// viewer page (/viewer.html, /viewer.js) the list links to. Prints "+ [source] ..." when a
// name is first listed and "~ [source] ..." when its details change. Meant for a server that
// takes POST bodies up to kMostBodyBytes.
class DirectoryService {
 public:
  using Now = std::function<Registry::Clock::time_point()>;

  static constexpr std::size_t kMostBodyBytes = 64 * 1024;

  DirectoryService(Registry& registry, std::optional<RelayDoor> relay, Now now)
      : registry_(registry), relay_(std::move(relay)), now_(std::move(now)) {}

  net::HttpResponse handle(const net::HttpRequest& request);

 private:
  net::HttpResponse route(const net::HttpRequest& request);
  net::HttpResponse register_source(const net::HttpRequest& request);

  Registry& registry_;
  std::optional<RelayDoor> relay_;
  Now now_;
};

}  // namespace pelmor::directory
