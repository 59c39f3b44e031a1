/*
 * Runs libmicrohttpd on one polling thread and turns its repeated callbacks into a single handler
 * call per complete request. on_request() is entered first with the headers, then with body
 * chunks, then with no data left; a Pending object attached to the request carries the body
 * between these entries until on_completed() frees it. The daemon holds the address of the Calls
 * object, which must therefore exist before the daemon starts and outlive it.
 */
#include "directory/http_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>
#include <utility>

namespace pelmor::directory {

struct HttpServer::Calls {
  Handler handler;
};

namespace {

// Idle connections are dropped after this long; connections at once are bounded too.
constexpr unsigned kIdleSeconds = 30;
constexpr unsigned kMostConnections = 64;

// What one request collected while its body arrived.
struct Pending {
  std::string body;
  bool too_large = false;
};

MHD_Result queue(MHD_Connection* connection, const HttpResponse& answer) {
  // The answer is a temporary of on_request() and may be gone before its bytes are sent, so the
  // library has to take its own copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  // Gives up this function's reference; a queued response stays alive through the one the
  // connection holds.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* upload_data, std::size_t* upload_size,
                      void** request_state) {
  auto* calls = static_cast<HttpServer::Calls*>(cls);
  if (*request_state == nullptr) {
    // First call: headers only. The body, if any, follows in later calls.
    *request_state = new Pending;  // freed in on_completed
    return MHD_YES;
  }
  auto* pending = static_cast<Pending*>(*request_state);
  if (*upload_size != 0) {
    // Tested before the append, so the buffer stays within 65536 bytes: 65000 held plus a chunk of
    // 600 makes 65600 and drops the whole body. The flag has to stick, or the emptied buffer would
    // accept later chunks as if they were the full body. Zeroing the size below tells the library
    // that the chunk was consumed.
    if (pending->too_large || pending->body.size() + *upload_size > HttpServer::kMostBodyBytes) {
      pending->too_large = true;
      pending->body.clear();
    } else {
      pending->body.append(upload_data, *upload_size);
    }
    *upload_size = 0;
    return MHD_YES;
  }
  HttpRequest request{.method = method,
                      .path = url,
                      .body = std::move(pending->body),
                      .body_too_large = pending->too_large};
  if (const auto query = request.path.find('?'); query != std::string::npos) {
    request.path.resize(query);
  }
  return queue(connection, calls->handler(request));
}

void on_completed(void* /*cls*/, MHD_Connection* /*connection*/, void** request_state,
                  MHD_RequestTerminationCode /*code*/) {
  delete static_cast<Pending*>(*request_state);
  *request_state = nullptr;
}

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::start(const std::string& address,
                                                            std::uint16_t port, Handler handler) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* bind = nullptr;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
  // inet_pton looks up no names: "localhost" fails both tests and is refused, while "::1" fails
  // here and passes the IPv6 one.
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    bind = reinterpret_cast<const sockaddr*>(&v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    bind = reinterpret_cast<const sockaddr*>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    return base::fail("\"" + address + "\" is not an IPv4 or IPv6 address");
  }

  std::unique_ptr<HttpServer> server(new HttpServer);
  server->calls_ = std::make_unique<Calls>(Calls{std::move(handler)});
  server->daemon_ = MHD_start_daemon(
      flags, port, nullptr, nullptr, &on_request, server->calls_.get(), MHD_OPTION_SOCK_ADDR, bind,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_CONNECTION_LIMIT, kMostConnections, MHD_OPTION_END);
  if (server->daemon_ == nullptr) {
    return base::fail("cannot listen on " + address + " port " + std::to_string(port) +
                      " (address in use, or not an address of this machine)");
  }
  // Port 0 lets the system choose, so the real number is asked back from the daemon.
  const auto* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  server->port_ = info != nullptr ? info->port : port;
  return server;
}

HttpServer::~HttpServer() {
  if (daemon_ != nullptr) {
    // Stopping waits for the polling thread, and this body runs before calls_ is destroyed, so no
    // callback meets a freed handler.
    MHD_stop_daemon(daemon_);
  }
}

}  // namespace pelmor::directory
