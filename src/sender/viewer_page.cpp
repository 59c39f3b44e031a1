/*
 * Answers the browser requests for the viewer page and its script, and reports the sender's state
 * as JSON. open_viewer_page binds the port and builds the link; start_viewer_page takes that
 * result, prints the link and runs the server, so the two are called in that order. Requests go
 * through page_response, which picks the answer by path alone. The facts are moved into the
 * handler and stay fixed, while the counters are shared through a shared_ptr and read again for
 * each status request.
 */
#include "sender/viewer_page.hpp"

#include <fmt/format.h>

#include <asio/strand.hpp>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/console.hpp"
#include "sender/address_in_use.hpp"
#include "web/assets.hpp"

namespace pelmor::sender {
namespace {

using Json = nlohmann::ordered_json;

// Takes the response by value, so a route can build it in place and get it back with the headers
// added; page_response passes the 204 and 404 answers through here too.
net::HttpResponse with_common_headers(net::HttpResponse response) {
  // The certhash changes at every start: nothing the page shows may come from a cache.
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

std::string status_json(const PageFacts& facts, const SenderStats& stats) {
  // Both keys are written in every case: without direct info both are null, and with direct info
  // but no hash only certhash is null.
  Json direct_url = nullptr;
  Json certhash = nullptr;
  if (facts.direct) {
    direct_url = facts.direct->url;
    if (facts.direct->hash) {
      certhash = *facts.direct->hash;
    }
  }
  // facts.meta must not be null here. The counters are loaded one by one with relaxed order, so
  // one status may mix values from slightly different moments.
  const Json status = {
      {"name", facts.meta->name},
      {"started_at", facts.meta->started_at},
      {"settings",
       {{"width", facts.settings.width},
        {"height", facts.settings.height},
        {"fps", facts.settings.fps},
        {"quality", facts.settings.quality}}},
      {"direct_url", direct_url},
      {"certhash", certhash},
      {"viewers",
       {{"direct", stats.direct_viewers.load(std::memory_order_relaxed)},
        {"relay", stats.relay_viewers.load(std::memory_order_relaxed)}}},
      {"pictures_sent", stats.pumped.pictures.load(std::memory_order_relaxed)},
      {"bytes_sent", stats.pumped.bytes.load(std::memory_order_relaxed)},
  };
  // An indent of -1 puts everything on one line. The replace handler turns invalid UTF-8, for
  // instance in the name, into U+FFFD; the default handler would throw.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

net::HttpResponse page_response(const net::HttpRequest& request, const PageFacts& facts,
                                const SenderStats& stats) {
  if (request.path == "/" || request.path == "/viewer.html") {
    return with_common_headers(
        {.content_type = "text/html; charset=utf-8", .body = std::string(web::viewer_html())});
  }
  if (request.path == "/viewer.js") {
    return with_common_headers(
        {.content_type = "text/javascript; charset=utf-8", .body = std::string(web::viewer_js())});
  }
  if (request.path == "/status.json") {
    return with_common_headers(
        {.content_type = "application/json", .body = status_json(facts, stats)});
  }
  if (request.path == "/favicon.ico") {
    return with_common_headers({.status = 204});
  }
  return with_common_headers(
      {.status = 404, .content_type = "text/plain; charset=utf-8", .body = "not found\n"});
}

std::string page_link(const Args& args, const asio::ip::tcp::endpoint& bound) {
  std::string host = args.page_host;
  if (bound.address().is_unspecified()) {
    host = args.public_host.value_or("localhost");
  }
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec && literal.is_v6()) {
    host = "[" + host + "]";
  }
  return fmt::format("http://{}:{}/", host, bound.port());
}

base::Result<ViewerPage> open_viewer_page(const asio::any_io_executor& executor, const Args& args,
                                          PageFacts facts,
                                          const std::shared_ptr<SenderStats>& stats) {
  // Port 0 lets the system pick a free port, so the link is built from the server's local endpoint
  // and not from this value.
  const std::uint16_t port = args.page_port.value_or(0);
  auto handler = [facts = std::move(facts), stats](const net::HttpRequest& request) {
    return page_response(request, facts, *stats);
  };
  auto server = net::HttpServer::listen(executor, args.page_host, port, std::move(handler));
  if (!server) {
    auto error = server.error();
    if (address_in_use(error)) {
      error = error.context(fmt::format(
          "TCP port {} is already in use (is another sender running?); choose another with "
          "--page-port",
          port));
    }
    return base::fail(error.context("starting viewer page"));
  }
  std::string link = page_link(args, (*server)->local_endpoint());
  return ViewerPage{std::move(*server), std::move(link)};
}

void start_viewer_page(const asio::any_io_executor& executor, ViewerPage page, TaskList& tasks) {
  base::print_out(fmt::format("  [page  ] link   : {}", page.link));
  // The server is a parameter and not a capture: the coroutine frame keeps its parameters, while
  // captures would die with this lambda when the function returns.
  auto serve = [](std::shared_ptr<net::HttpServer> server) -> asio::awaitable<void> {
    co_await server->serve();
  };
  // The server's requests are answered one at a time, on a strand of their own.
  tasks.start(asio::make_strand(executor), serve(std::move(page.server)),
              "[page] viewer page ended");
}

}  // namespace pelmor::sender
