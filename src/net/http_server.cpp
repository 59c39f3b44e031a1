/*
 * Runs a small HTTP server by driving libmicrohttpd from an Asio coroutine instead of from threads
 * of the library's own. listen() binds the socket and starts the daemon, but connections are
 * accepted and answered only inside the MHD_run calls of serve(), so that coroutine has to be
 * running. There the daemon calls answer_request, which answers at once or, for an accepted POST,
 * keeps an Upload between calls until the body is complete. Handlers run synchronously in that
 * loop, so a slow one holds up every connection.
 */
#include "net/http_server.hpp"

#include <fmt/format.h>
#include <microhttpd.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <optional>

namespace pelmor::net {
namespace {

using namespace asio::experimental::awaitable_operators;
// Makes a wait return its error code in a tuple instead of throwing, which is what lets serve()
// inspect the result and return normally.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Idle connections are closed after this long; the count bounds the memory of a flood.
constexpr unsigned kConnectionTimeoutSeconds = 30;
// It also bounds buffered POST bodies: with a body limit of 1 MiB, 64 connections hold at most
// about 64 MiB of them.
constexpr unsigned kConnectionLimit = 64;

// Texts longer than 511 characters are cut to fit the buffer. The trailing newline goes because
// spdlog ends the line itself.
void log_daemon_message(void*, const char* format, va_list args) {
  std::array<char, 512> text{};
  std::vsnprintf(text.data(), text.size(), format, args);
  std::string_view line(text.data());
  while (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  spdlog::debug("http: {}", line);
}

// Drops only our reference: a queued response is kept alive by the daemon until it has been sent.
struct ResponseDeleter {
  void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using ResponsePtr = std::unique_ptr<MHD_Response, ResponseDeleter>;

// The body is copied because `answer` is usually a temporary that is gone before the daemon sends
// anything. MHD_NO makes the daemon close the connection without an answer.
MHD_Result queue(MHD_Connection* connection, const HttpResponse& answer) {
  ResponsePtr response(MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY));
  if (!response) {
    return MHD_NO;
  }
  if (!answer.content_type.empty()) {
    MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE,
                            answer.content_type.c_str());
  }
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response.get(), name.c_str(), value.c_str());
  }
  return MHD_queue_response(connection, answer.status, response.get());
}

}  // namespace

// The daemon keeps a raw pointer to this struct as its callback argument, so the struct must not
// move once the daemon has started.
struct HttpServer::Daemon {
  HttpHandler handler;
  HttpServerOptions options;
  struct Stop {
    void operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }
  };
  // Declared last, so stopped first, while what its callbacks use is still there.
  std::unique_ptr<MHD_Daemon, Stop> handle;
};

namespace {

// A POST's body while it arrives. The daemon's per-request pointer owns it from the first
// call for the request to the completion callback.
struct Upload {
  std::string body;
  // Stays set for the rest of the request; since the body is emptied at the same time, its size
  // alone could no longer tell.
  bool too_large = false;
};

HttpResponse plain_text(unsigned status, std::string body) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(body)};
}

HttpResponse method_not_allowed(bool takes_post) {
  auto answer = plain_text(MHD_HTTP_METHOD_NOT_ALLOWED,
                           takes_post ? "only GET, HEAD and POST\n" : "only GET and HEAD\n");
  answer.headers.emplace_back("Allow", takes_post ? "GET, HEAD, POST" : "GET, HEAD");
  return answer;
}

HttpResponse body_too_large(std::size_t most) {
  return plain_text(MHD_HTTP_CONTENT_TOO_LARGE,
                    fmt::format("the body is larger than {} bytes\n", most));
}

// The Content-Length the client declared, if it declared one.
std::optional<std::uint64_t> declared_length(MHD_Connection* connection) {
  const char* text =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits(text);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The whole text must be a number that fits: "12a" or a value above 64 bits counts as
  // undeclared. The limit still holds then, because take_upload counts the bytes that arrive.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return length;
}

MHD_Result answer_with_handler(const HttpServer::Daemon& daemon, MHD_Connection* connection,
                               const HttpRequest& request) {
  // The caller is a C library, which an exception must not unwind through.
  try {
    return queue(connection, daemon.handler(request));
  } catch (const std::exception& fault) {
    spdlog::warn("http: handler failed: {}", fault.what());
    return MHD_NO;
  }
}

// A POST's later calls: pieces of its body, then (with no data) the end of the request.
MHD_Result take_upload(const HttpServer::Daemon& daemon, MHD_Connection* connection,
                       const HttpRequest& request, Upload& upload, const char* data,
                       std::size_t* size) {
  // Always set here: answer_request makes an Upload only when a limit is configured.
  const std::size_t most = *daemon.options.most_post_body_bytes;
  if (*size != 0) {
    // The body never exceeds the limit, so the subtraction cannot wrap, as adding the sizes could.
    // With a limit of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 does not.
    if (upload.too_large || *size > most - upload.body.size()) {
      // Read on to the end and dropped, so the answer can still be given.
      upload.too_large = true;
      // Swapping gives the memory back at once; clear() would keep the capacity.
      std::string().swap(upload.body);
    } else {
      upload.body.append(data, *size);
    }
    *size = 0;
    // A size of zero tells the daemon that the whole piece was consumed.
    return MHD_YES;
  }
  if (upload.too_large) {
    spdlog::debug("http: {} {}: the body is larger than {} bytes", request.method, request.path,
                  most);
    return queue(connection, body_too_large(most));
  }
  return answer_with_handler(daemon, connection,
                             HttpRequest{request.method, request.path, upload.body});
}

MHD_Result answer_request(void* cls, MHD_Connection* connection, const char* url,
                          const char* method, const char*, const char* upload_data,
                          size_t* upload_size, void** request_state) {
  const auto& daemon = *static_cast<const HttpServer::Daemon*>(cls);
  const HttpRequest request{method, url};
  // The state is null on a request's first call and set only for an accepted POST, so a non-null
  // pointer marks a later call.
  if (auto* upload = static_cast<Upload*>(*request_state)) {
    return take_upload(daemon, connection, request, *upload, upload_data, upload_size);
  }
  spdlog::debug("http: {} {}", request.method, request.path);
  const auto& most = daemon.options.most_post_body_bytes;
  const bool post = request.method == MHD_HTTP_METHOD_POST && most.has_value();
  if (request.method != MHD_HTTP_METHOD_GET && request.method != MHD_HTTP_METHOD_HEAD && !post) {
    return queue(connection, method_not_allowed(most.has_value()));
  }
  if (!post) {
    return answer_with_handler(daemon, connection, request);
  }
  // A declared length equal to the limit passes. A chunked body declares none and is measured as
  // it arrives.
  if (const auto length = declared_length(connection); length && *length > *most) {
    // Answered before the body is read: the daemon closes the connection after the answer.
    spdlog::debug("http: {} {}: a body of {} bytes is larger than {}", request.method, request.path,
                  *length, *most);
    return queue(connection, body_too_large(*most));
  }
  *request_state = new Upload;  // deleted by end_request
  // Returning without a queued response asks the daemon to read on and call again.
  return MHD_YES;
}

// Also runs for GETs, where the pointer is null and nothing is deleted, and for requests cut off
// midway.
void end_request(void*, MHD_Connection*, void** request_state, MHD_RequestTerminationCode) {
  const std::unique_ptr<Upload> upload(static_cast<Upload*>(*request_state));
  *request_state = nullptr;
}

}  // namespace

HttpServer::HttpServer(asio::any_io_executor executor, asio::ip::tcp::endpoint local)
    : executor_(std::move(executor)), local_(std::move(local)) {}

HttpServer::~HttpServer() = default;

base::Result<std::shared_ptr<HttpServer>> HttpServer::listen(const asio::any_io_executor& executor,
                                                             const std::string& host,
                                                             std::uint16_t port,
                                                             HttpHandler handler,
                                                             HttpServerOptions options) {
  std::error_code ec;
  asio::ip::tcp::resolver resolver(executor);
  const auto found = resolver.resolve(
      host, std::to_string(port),
      asio::ip::resolver_base::numeric_service | asio::ip::resolver_base::passive, ec);
  if (ec) {
    return base::fail(base::Error::from_code(ec).context(fmt::format("resolving {}", host)));
  }
  if (found.empty()) {
    return base::fail(base::Error(fmt::format("no address for {}", host)));
  }
  // Only the first address is bound, even when the name resolves to several.
  const auto address = found.begin()->endpoint();

  asio::ip::tcp::acceptor acceptor(executor);
  // Each step runs only while `ec` is clear, so the error reported below is that of the first
  // failure.
  acceptor.open(address.protocol(), ec);
  if (!ec) {
    // A restart may bind at once while old connections linger; a live listener still
    // refuses.
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(address, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) {
    // An accept with no connection waiting must not block the executor's thread inside MHD_run.
    acceptor.non_blocking(true, ec);
  }
  if (ec) {
    return base::fail(base::Error::from_code(ec).context(
        fmt::format("binding TCP {}",
                    address.address().is_v6()
                        ? fmt::format("[{}]:{}", address.address().to_string(), address.port())
                        : fmt::format("{}:{}", address.address().to_string(), address.port()))));
  }
  // Read back from the socket because port 0 lets the system choose the real port.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) {
    return base::fail(base::Error::from_code(ec).context("reading the bound address"));
  }

  std::shared_ptr<HttpServer> server(new HttpServer(executor, local));
  server->daemon_ = std::make_unique<Daemon>(
      Daemon{.handler = std::move(handler), .options = options, .handle = nullptr});
  // No threading flag is given, so the daemon works only when MHD_run is called.
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (local.address().is_v6()) {
    flags |= MHD_USE_IPv6;
  }
  // Without the release, the acceptor would close the socket on leaving this function, under the
  // running daemon.
  const MHD_socket listen_fd = acceptor.release(ec);
  if (ec) {
    return base::fail(base::Error::from_code(ec).context("handing over the listening socket"));
  }
  // From here the daemon owns the socket and closes it when stopped.
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &answer_request, server->daemon_.get(),
      MHD_OPTION_EXTERNAL_LOGGER, &log_daemon_message, nullptr, MHD_OPTION_NOTIFY_COMPLETED,
      &end_request, nullptr, MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_END);
  if (daemon == nullptr) {
    ::close(listen_fd);
    return base::fail(base::Error("starting the HTTP server"));
  }
  server->daemon_->handle.reset(daemon);
  return server;
}

// Uses a raw pointer to the daemon, so the server must outlive this coroutine.
asio::awaitable<void> HttpServer::serve() {
  MHD_Daemon* daemon = daemon_->handle.get();
  // This one epoll descriptor becomes readable when the listening socket or any connection needs
  // attention.
  const auto* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (info == nullptr) {
    spdlog::warn("http: no event queue to watch");
    co_return;
  }
  // The descriptor stays the daemon's: it is released, never closed, when the loop ends.
  asio::posix::stream_descriptor events(executor_, info->epoll_fd);
  // Declared after `events`, so it runs before that destructor, which would otherwise close the
  // daemon's descriptor.
  struct Release {
    asio::posix::stream_descriptor& events;
    ~Release() { events.release(); }
  } release{events};
  asio::steady_timer timer(executor_);
  // A cancellation ends the loop below with a plain return, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);

  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return;
    }
    // Runs before each wait, since handling events and expired connections changes the next
    // deadline.
    if (MHD_run(daemon) != MHD_YES) {
      spdlog::warn("http: event processing failed");
      co_return;
    }
    MHD_UNSIGNED_LONG_LONG timeout_ms = 0;
    std::error_code waited;
    // A lone connection idle for 12 of its 30 seconds gives about 18,000 ms. With no deadline
    // pending, the descriptor alone is awaited.
    if (MHD_get_timeout(daemon, &timeout_ms) == MHD_YES) {
      timer.expires_after(std::chrono::milliseconds(timeout_ms));
      // The first wait to finish cancels the other. Index 0 is the descriptor and 1 the timer,
      // each holding a tuple with its error code.
      auto first =
          co_await (events.async_wait(asio::posix::descriptor_base::wait_read, use_tuple) ||
                    timer.async_wait(use_tuple));
      waited =
          first.index() == 0 ? std::get<0>(std::get<0>(first)) : std::get<0>(std::get<1>(first));
    } else {
      std::tie(waited) =
          co_await events.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    }
    // A timer that simply expires is no error: the loop goes round and MHD_run closes what has
    // timed out. Cancellation arrives here as an error.
    if (waited) {
      co_return;
    }
  }
}

}  // namespace pelmor::net
