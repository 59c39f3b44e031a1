/*
 * Answers the directory's HTTP requests from a shared Registry of live sources. handle() passes a
 * request to route(), which picks the answer by path and method, and then marks whatever came back
 * as not to be cached. A POST to /register is parsed, recorded and, if it adds or changes a
 * source, printed on the console; a GET of /sources reads the same registry back as JSON.
 */
#include "directory/directory_service.hpp"

#include <fmt/format.h>

#include <string>

#include "base/console.hpp"
#include "directory/list_page.hpp"
#include "web/assets.hpp"

namespace pelmor::directory {

using net::HttpRequest;
using net::HttpResponse;

namespace {

HttpResponse text(unsigned status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body) + "\n"};
}

std::string details(const Registration& r) {
  const std::string direct = r.direct ? fmt::format("direct {} (certhash {})", r.direct->url,
                                                    r.direct->hash.value_or("none"))
                                      : std::string("no direct door");
  return fmt::format("{}, relay uplink {}", direct, r.relay_ok ? "yes" : "no");
}

}  // namespace

HttpResponse DirectoryService::register_source(const HttpRequest& request) {
  auto registration = parse_registration(request.body);
  if (!registration) {
    base::print_err(
        fmt::format("[directory] refused a registration: {}", registration.error().message()));
    return text(400, registration.error().message());
  }
  const std::string line = fmt::format("{}: {}", registration->name, details(*registration));
  const auto change = registry_.record(std::move(*registration), now_());
  if (!change) {
    base::print_err(
        fmt::format("[directory] refused a registration: {}", change.error().message()));
    // 503 and not 400: the body was well formed, but the registry had no room for a new name.
    return text(503, change.error().message());
  }
  switch (*change) {
    case Registry::Change::added:
      base::print_out("+ [source] " + line);
      break;
    case Registry::Change::updated:
      base::print_out("~ [source] " + line);
      break;
    case Registry::Change::refreshed:
      break;
  }
  return {204, "text/plain; charset=utf-8", ""};
}

HttpResponse DirectoryService::handle(const HttpRequest& request) {
  auto answer = route(request);
  // The list changes by the second and the pages with each build: nothing is cached.
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

HttpResponse DirectoryService::route(const HttpRequest& request) {
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (request.path == "/register") {
    return request.method == "POST" ? register_source(request)
                                    : text(405, "POST a registration here");
  }
  // Tested after /register, which needs POST. A POST to an unknown path therefore gets 405, not
  // 404.
  if (!get) {
    return text(405, "only GET here");
  }
  if (request.path == "/sources") {
    // One clock reading serves both the filter and the ages, so no listed source shows an age of
    // `keep` or more.
    const auto now = now_();
    return {200, "application/json",
            sources_json(registry_.live(now), now, registry_.keep(), relay_)};
  }
  if (request.path == "/" || request.path == "/index.html") {
    return {200, "text/html; charset=utf-8", std::string(list_page())};
  }
  if (request.path == "/viewer.html") {
    return {200, "text/html; charset=utf-8", std::string(web::viewer_html())};
  }
  if (request.path == "/viewer.js") {
    return {200, "text/javascript; charset=utf-8", std::string(web::viewer_js())};
  }
  return text(404, "not found");
}

}  // namespace pelmor::directory
