#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

struct MHD_Daemon;

namespace pelmor::directory {

struct HttpRequest {
  std::string method;
  // The path, without the query.
  std::string path;
  std::string body;
  // The body was longer than HttpServer::kMostBodyBytes; `body` holds none of it.
  bool body_too_large = false;
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// A small HTTP/1.1 server (libmicrohttpd, on its own thread): every request, its body read
// whole up to a bound, goes to `handler`, which may be called from that thread only.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  static constexpr std::size_t kMostBodyBytes = 64 * 1024;

  // Listens on `address` (an IPv4 or IPv6 literal) and `port` (0: one the system picks).
  static base::Result<std::unique_ptr<HttpServer>> start(const std::string& address,
                                                         std::uint16_t port, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The request handler's way in (internal).
  struct Calls;

 private:
  HttpServer() = default;
  std::unique_ptr<Calls> calls_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace pelmor::directory
