#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <map>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace pelmor::net {

// An HTTP and HTTPS client on libcurl's multi-socket interface, driven by Asio: curl tells
// us which sockets to watch and when its timer is due, we wait for those on the executor, so a
// request never blocks a thread however long the server takes.
//
// Settings are curl's defaults except for what a sender needs: redirects are not followed, no
// time-outs, only http and https URLs, TLS 1.2 or 1.3 with the embedded public roots as the only
// trust (no system store), and the response body is discarded unread.
//
// The multi handle and everything attached to it live on one strand; post_json may be called
// from any thread and any number of times at once.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static base::Result<std::shared_ptr<HttpClient>> create(const asio::any_io_executor& executor);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `body` as a POST with "Content-Type: application/json" to `url` and yields the
  // response status code, or an error with curl's text when no response was obtained (bad URL,
  // name resolution, connection, TLS or protocol failure). The URL is parsed for each request;
  // one without a scheme, or with a scheme other than http or https, fails before anything is
  // sent. Supports Asio cancellation: the request is then dropped and the awaitable yields an
  // operation_aborted error.
  asio::awaitable<base::Result<long>> post_json(std::string url, std::string body);

 private:
  struct Transfer;
  struct Watch;

  explicit HttpClient(const asio::any_io_executor& executor);

  static base::Result<void> prepare(Transfer& transfer);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static base::Result<std::shared_ptr<Transfer>> make_transfer(
      const asio::any_io_executor& executor, const std::string& url, std::string body);

  // Everything below runs on strand_.
  void begin(const std::shared_ptr<Transfer>& transfer);
  void abandon(const std::shared_ptr<Transfer>& transfer);
  void act(curl_socket_t socket, int events);
  void collect_finished();
  void arm(const std::shared_ptr<Watch>& watch);
  void on_ready(const std::shared_ptr<Watch>& watch, int event);

  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* watch);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace pelmor::net
