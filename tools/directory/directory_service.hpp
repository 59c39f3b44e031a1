#pragma once

#include <functional>
#include <optional>

#include "directory/http_server.hpp"
#include "directory/registry.hpp"
#include "directory/sources_json.hpp"

namespace pelmor::directory {

// The directory's HTTP routes: POST /register, GET /sources, the list page at /, and the
// viewer page (/viewer.html, /viewer.js) the list links to. Prints "+ [source] ..." when a
// name is first listed and "~ [source] ..." when its details change.
class DirectoryService {
 public:
  using Now = std::function<Registry::Clock::time_point()>;

  DirectoryService(Registry& registry, std::optional<RelayDoor> relay, Now now)
      : registry_(registry), relay_(std::move(relay)), now_(std::move(now)) {}

  HttpResponse handle(const HttpRequest& request);

 private:
  HttpResponse register_source(const HttpRequest& request);

  Registry& registry_;
  std::optional<RelayDoor> relay_;
  Now now_;
};

}  // namespace pelmor::directory
