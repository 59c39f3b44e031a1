#include "net/http_client.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/public_roots.hpp"
#include "net/curl_error.hpp"

namespace pelmor::net {

// One request: the easy handle and everything it points into, which must stay put while curl
// works on it. The coroutine waiting for the outcome and the client share it.
struct HttpClient::Transfer {
  explicit Transfer(const asio::any_io_executor& executor) : done(executor, 1) {}
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_url_cleanup(url);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  // The status of the final answer, once its headers have ended (written on the strand).
  std::optional<long> final_status;
  // Written on the strand before `done` is signalled; read by the waiter after it.
  std::optional<base::Result<long>> outcome;
  // Signalled once the outcome is there. A channel, unlike a handler kept in the client, is
  // destroyed with its execution context, so a coroutine abandoned at shutdown frees its frame.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
};

// One socket curl asked us to watch. The descriptor only borrows curl's file descriptor: it is
// released, never closed, because curl closes its sockets itself.
struct HttpClient::Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
      : descriptor(strand), socket(fd) {}
  ~Watch() { descriptor.release(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  asio::posix::stream_descriptor descriptor;
  curl_socket_t socket;
  int what = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool removed = false;
};

namespace {

std::size_t discard_body(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

}  // namespace

// Called for every header line of every answer, interim ones included. The outcome is known
// once the final answer's headers end: a body, if any follows, is never read, so the transfer
// ends there (returning less than the line's length stops it), and a body that trickles for
// ever or is cut short cannot hold up or spoil the outcome. Answers known to have no body are
// left to finish by themselves, which keeps their connection for the next request.
std::size_t HttpClient::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") {
    return line.size();
  }
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    return line.size();  // the end of an interim answer such as 100 Continue
  }
  transfer.final_status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const bool no_body = status == 204 || status == 304 || length == 0;
  return no_body ? line.size() : 0;
}

namespace {

base::Result<void> check(CURLcode code, const char* what) {
  if (code != CURLE_OK) {
    return base::fail(curl_error(code).context(fmt::format("setting {}", what)));
  }
  return {};
}

}  // namespace

// Sets the options of one POST on its easy handle.
base::Result<void> HttpClient::prepare(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const std::pair<CURLcode, const char*> steps[] = {
      {curl_easy_setopt(easy, CURLOPT_CURLU, transfer.url), "the URL"},
      {curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"), "the protocols"},
      {curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer.data()),
       "the error buffer"},
      {curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "no signals"},
      {curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L), "no redirects"},
      {curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers), "the headers"},
      {curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                        static_cast<curl_off_t>(transfer.body.size())),
       "the body size"},
      {curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data()), "the body"},
      {curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header), "the header callback"},
      {curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer), "the header callback's data"},
      {curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_body), "the body sink"},
      {curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                        static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                            static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)),
       "the TLS versions"},
      // The embedded roots are the only trust: no CA file or directory of the system.
      {curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr), "no CA file"},
      {curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr), "no CA path"},
      // The same for an HTTPS proxy named in the environment.
      {curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr), "no proxy CA file"},
      {curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr), "no proxy CA path"},
  };
  for (const auto& [code, what] : steps) {
    if (auto ok = check(code, what); !ok) {
      return ok;
    }
  }
  const std::string_view roots = base::public_roots_pem();
  curl_blob blob{};
  blob.data = const_cast<char*>(roots.data());
  blob.len = roots.size();
  blob.flags = CURL_BLOB_NOCOPY;  // the embedded text lives as long as the program
  if (auto ok = check(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), "the root certificates");
      !ok) {
    return ok;
  }
  return check(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob), "the proxy's roots");
}

HttpClient::HttpClient(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)), timer_(strand_), multi_(curl_multi_init()) {}

HttpClient::~HttpClient() {
  if (multi_ != nullptr) {
    // Nothing may call back into a half-destroyed client.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
  }
  // Stop watching while curl's sockets are still open: once closed, their numbers may already
  // belong to someone else's socket in the same reactor.
  for (const auto& [socket, watch] : watches_) {
    watch->removed = true;
    watch->descriptor.release();
  }
  if (multi_ != nullptr) {
    for (const auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
    }
    active_.clear();
    curl_multi_cleanup(multi_);
  }
}

base::Result<std::shared_ptr<HttpClient>> HttpClient::create(
    const asio::any_io_executor& executor) {
  // curl_global_init is not thread-safe; it runs once, on the first client.
  static std::once_flag once;
  static CURLcode global_init = CURLE_OK;
  std::call_once(once, [] { global_init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init != CURLE_OK) {
    return base::fail(curl_error(global_init).context("initialising libcurl"));
  }

  std::shared_ptr<HttpClient> client(new HttpClient(executor));
  if (client->multi_ == nullptr) {
    return base::fail("libcurl could not make a multi handle");
  }
  const CURLMcode codes[] = {
      curl_multi_setopt(client->multi_, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket),
      curl_multi_setopt(client->multi_, CURLMOPT_SOCKETDATA, client.get()),
      curl_multi_setopt(client->multi_, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer),
      curl_multi_setopt(client->multi_, CURLMOPT_TIMERDATA, client.get()),
  };
  for (const CURLMcode code : codes) {
    if (code != CURLM_OK) {
      return base::fail(fmt::format("setting up the multi handle: {}", curl_multi_strerror(code)));
    }
  }
  return client;
}

base::Result<std::shared_ptr<HttpClient::Transfer>> HttpClient::make_transfer(
    const asio::any_io_executor& executor, const std::string& url, std::string body) {
  auto transfer = std::make_shared<Transfer>(executor);
  transfer->body = std::move(body);
  transfer->url = curl_url();
  transfer->easy = curl_easy_init();
  transfer->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (transfer->url == nullptr || transfer->easy == nullptr || transfer->headers == nullptr) {
    return base::fail("libcurl could not make a request handle");
  }
  // No flags: a URL without a scheme is an error, not a guess.
  if (const CURLUcode code = curl_url_set(transfer->url, CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return base::fail(fmt::format("invalid URL \"{}\": {}", url, curl_url_strerror(code)),
                      make_curl_error_code(CURLE_URL_MALFORMAT));
  }
  if (auto ok = prepare(*transfer); !ok) {
    return base::fail(ok.error());
  }
  return transfer;
}

asio::awaitable<base::Result<long>> HttpClient::post_json(std::string url, std::string body) {
  auto transfer = make_transfer(co_await asio::this_coro::executor, url, std::move(body));
  if (!transfer) {
    co_return base::fail(transfer.error());
  }
  auto self = shared_from_this();
  asio::post(strand_, [self, transfer = *transfer] { self->begin(transfer); });

  const auto [signal, ignored] =
      co_await (*transfer)->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (signal) {
    // Cancelled while in flight: take the request out of the multi handle. It may have
    // finished meanwhile; abandon() then finds nothing to do.
    asio::post(strand_, [self, transfer = *transfer] { self->abandon(transfer); });
    co_return base::fail("request cancelled", asio::error::operation_aborted);
  }
  co_return std::move(*(*transfer)->outcome);
}

void HttpClient::begin(const std::shared_ptr<Transfer>& transfer) {
  active_.emplace(transfer->easy, transfer);
  if (const CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
    active_.erase(transfer->easy);
    transfer->outcome =
        base::fail(fmt::format("starting the request: {}", curl_multi_strerror(code)));
    transfer->done.try_send(asio::error_code{}, true);
  }
}

void HttpClient::abandon(const std::shared_ptr<Transfer>& transfer) {
  if (active_.erase(transfer->easy) != 0) {
    curl_multi_remove_handle(multi_, transfer->easy);
  }
}

void HttpClient::act(curl_socket_t socket, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  collect_finished();
}

void HttpClient::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // The message is gone once its handle is removed: take what we need first.
    CURL* easy = message->easy_handle;
    const CURLcode code = message->data.result;
    const auto found = active_.find(easy);
    if (found == active_.end()) {
      continue;
    }
    const std::shared_ptr<Transfer> transfer = found->second;
    // The headers' end decides: the transfer stopped there on purpose, or whatever ended it
    // afterwards concerns only the unread body.
    base::Result<long> outcome = 0L;
    if (transfer->final_status) {
      outcome = *transfer->final_status;
    } else if (code != CURLE_OK) {
      outcome = base::fail(curl_error(code, transfer->error_buffer.data()));
    } else {
      outcome = base::fail("the connection ended before the answer's headers did",
                           make_curl_error_code(CURLE_RECV_ERROR));
    }
    active_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    transfer->outcome = std::move(outcome);
    transfer->done.try_send(asio::error_code{}, true);
  }
}

void HttpClient::arm(const std::shared_ptr<Watch>& watch) {
  // Asio re-registers the descriptor with epoll when a wait starts on an idle direction, so
  // readiness that is already there is reported too: waits behave level-triggered.
  const std::weak_ptr<HttpClient> weak = weak_from_this();
  auto handler = [this, &weak, &watch](bool Watch::*pending, int event) {
    return asio::bind_executor(strand_, [weak, watch, pending, event](const asio::error_code&) {
      const auto self = weak.lock();
      if (!self) {
        return;
      }
      (*watch).*pending = false;
      self->on_ready(watch, event);
    });
  };
  if ((watch->what & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 handler(&Watch::reading, CURL_CSELECT_IN));
  }
  if ((watch->what & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 handler(&Watch::writing, CURL_CSELECT_OUT));
  }
}

void HttpClient::on_ready(const std::shared_ptr<Watch>& watch, int event) {
  if (watch->removed) {
    return;  // released: the wait was cancelled, or the socket is no longer curl's
  }
  // A wait for a direction curl has stopped asking for is stale; only the others count.
  const int wanted = ((watch->what & CURL_POLL_IN) != 0 ? CURL_CSELECT_IN : 0) |
                     ((watch->what & CURL_POLL_OUT) != 0 ? CURL_CSELECT_OUT : 0);
  if ((event & wanted) != 0) {
    act(watch->socket, event);
  }
  if (!watch->removed) {
    arm(watch);
  }
}

int HttpClient::on_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* self_pointer,
                          void* /*watch*/) {
  auto& self = *static_cast<HttpClient*>(self_pointer);
  if (what == CURL_POLL_REMOVE) {
    if (const auto found = self.watches_.find(socket); found != self.watches_.end()) {
      found->second->removed = true;
      found->second->descriptor.release();  // cancels its waits; curl keeps the socket
      self.watches_.erase(found);
    }
    return 0;
  }
  auto& watch = self.watches_[socket];
  if (!watch) {
    watch = std::make_shared<Watch>(self.strand_, socket);
    asio::error_code error;
    watch->descriptor.assign(socket, error);
    if (error) {
      self.watches_.erase(socket);
      return -1;
    }
  }
  watch->what = what;
  self.arm(watch);
  return 0;
}

int HttpClient::on_timer(CURLM* /*multi*/, long timeout_ms, void* self_pointer) {
  auto& self = *static_cast<HttpClient*>(self_pointer);
  if (timeout_ms < 0) {
    self.timer_.cancel();
    return 0;
  }
  // A new expiry cancels the previous wait; curl is never called from inside its own callback.
  self.timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self.timer_.async_wait(asio::bind_executor(
      self.strand_, [weak = self.weak_from_this()](const asio::error_code& error) {
        if (error) {
          return;
        }
        if (const auto client = weak.lock()) {
          client->act(CURL_SOCKET_TIMEOUT, 0);
        }
      }));
  return 0;
}

}  // namespace pelmor::net
