#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace pelmor::net {

struct HttpRequest {
  std::string_view method;
  // The path, without the query.
  std::string_view path;
  // A POST's whole body; empty for GET and HEAD.
  std::string_view body;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request; called on the serving coroutine, one request at a time.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// What a server takes beyond GET and HEAD.
struct HttpServerOptions {
  // Given: POST reaches the handler with its body read whole, up to this many bytes; a longer
  // body is answered 413 without calling the handler. None: POST is answered 405.
  std::optional<std::size_t> most_post_body_bytes;
};

// A small HTTP/1.1 server (libmicrohttpd) run on the caller's executor: no threads of its
// own; its event queue is watched by Asio. GET and HEAD reach the handler, and POST when the
// options say so; any other method is answered 405 without reading a request body.
class HttpServer {
 public:
  // Resolves `host`, binds TCP `port` on its first address and starts listening. A port in
  // use fails with an error that carries std::errc::address_in_use.
  static base::Result<std::shared_ptr<HttpServer>> listen(const asio::any_io_executor& executor,
                                                          const std::string& host,
                                                          std::uint16_t port, HttpHandler handler,
                                                          HttpServerOptions options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // The bound address (the port read back, for port 0).
  [[nodiscard]] const asio::ip::tcp::endpoint& local_endpoint() const { return local_; }

  // Serves until the awaiting coroutine is cancelled or the event queue fails.
  asio::awaitable<void> serve();

  struct Daemon;

 private:
  HttpServer(asio::any_io_executor executor, asio::ip::tcp::endpoint local);

  asio::any_io_executor executor_;
  asio::ip::tcp::endpoint local_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace pelmor::net
