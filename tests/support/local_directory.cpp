#include "support/local_directory.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

namespace pelmor::testing {

using asio::ip::tcp;
// Errors arrive as the first tuple element instead of being thrown, so closing a socket ends its
// coroutine through ordinary returns.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

namespace {

// The casts matter because std::tolower is undefined for negative values, which a plain char may
// hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// GnuTLS reports errors as negative codes; zero and above pass.
void check_tls(int rc, const char* what) {
  if (rc < 0) {
    throw std::runtime_error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
  }
}

// A self-signed ECDSA P-256 certificate for 127.0.0.1 and localhost, with its key.
class SelfSigned {
 public:
  // All fields and the public key are set before signing, since the signature covers them. The
  // certificate is passed as its own issuer, which makes it self-signed.
  SelfSigned() {
    check_tls(gnutls_x509_privkey_init(&key_), "key init");
    check_tls(gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "key generation");
    check_tls(gnutls_x509_crt_init(&crt_), "certificate init");
    const std::time_t now = std::time(nullptr);
    const unsigned char serial[] = {0x01, 0x23, 0x45};
    const unsigned char loopback[] = {127, 0, 0, 1};
    const std::string_view name = "localhost";
    const std::string_view common_name = "pelmor test directory";
    check_tls(gnutls_x509_crt_set_version(crt_, 3), "version");
    check_tls(gnutls_x509_crt_set_serial(crt_, serial, sizeof serial), "serial");
    // Valid from an hour ago until a day (86400 s) ahead.
    check_tls(gnutls_x509_crt_set_activation_time(crt_, now - 3600), "activation");
    check_tls(gnutls_x509_crt_set_expiration_time(crt_, now + 86400), "expiration");
    check_tls(gnutls_x509_crt_set_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0,
                                            common_name.data(), common_name.size()),
              "common name");
    // The address goes in as four raw bytes, not as text. SET begins the list of alternative names
    // and APPEND extends it; a second SET would drop the address.
    check_tls(gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_IPADDRESS, loopback,
                                                   sizeof loopback, GNUTLS_FSAN_SET),
              "address");
    check_tls(gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_DNSNAME, name.data(),
                                                   name.size(), GNUTLS_FSAN_APPEND),
              "name");
    check_tls(gnutls_x509_crt_set_key(crt_, key_), "public key");
    check_tls(gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0), "signing");

    gnutls_datum_t pem{};
    check_tls(gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_PEM, &pem), "export");
    // The export buffer belongs to GnuTLS, so it is copied and then released with gnutls_free.
    pem_.assign(reinterpret_cast<const char*>(pem.data), pem.size);
    gnutls_free(pem.data);

    check_tls(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    check_tls(gnutls_certificate_set_x509_key(credentials_, &crt_, 1, key_), "credentials key");
  }
  ~SelfSigned() {
    gnutls_certificate_free_credentials(credentials_);
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
  }
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  [[nodiscard]] const std::string& pem() const { return pem_; }
  // Sessions keep this pointer without owning it, so this object must outlive every connection
  // that uses it.
  [[nodiscard]] gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::string pem_;
};

// One accepted connection, plain or TLS. Reads yield 0 at the end or on any failure.
class Connection {
 public:
  // Null credentials mean plain TCP: `session_` stays null, and the other methods branch on that.
  Connection(tcp::socket socket, gnutls_certificate_credentials_t credentials)
      : socket_(std::move(socket)) {
    if (credentials == nullptr) {
      return;
    }
    // In non-blocking mode GnuTLS returns GNUTLS_E_AGAIN when it lacks input, which gives the
    // coroutine the chance to await the socket instead of blocking the only thread.
    check_tls(gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK), "session");
    check_tls(gnutls_set_default_priority(session_), "priority");
    check_tls(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials), "creds");
    // The session holds the address of this object, so a Connection must stay where it was built.
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &Connection::push);
    gnutls_transport_set_pull_function(session_, &Connection::pull);
  }
  ~Connection() {
    if (session_ != nullptr) {
      gnutls_deinit(session_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // May run twice, from shut_down and again when `serve` finishes, so errors are ignored. Closing
  // makes pending reads and writes complete with an error.
  void close() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  asio::awaitable<bool> handshake() {
    if (session_ == nullptr) {
      co_return true;
    }
    while (true) {
      const int rc = gnutls_handshake(session_);
      // Flushed before the result is looked at: the peer may be waiting for these bytes, and the
      // last handshake message or an alert must go out as well.
      if (!co_await flush()) {
        co_return false;
      }
      if (rc == GNUTLS_E_SUCCESS) {
        co_return true;
      }
      // Non-fatal codes, such as a warning alert, just lead to another round.
      if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(rc) != 0) {
        co_return false;
      }
      if (rc == GNUTLS_E_AGAIN && !co_await fill()) {
        co_return false;
      }
    }
  }

  asio::awaitable<std::size_t> read_some(std::span<char> buffer) {
    if (session_ == nullptr) {
      auto [error, n] =
          co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
      co_return error ? 0 : n;
    }
    while (true) {
      // One call returns data of at most one record, so the caller gets what is there and not a
      // full buffer.
      const auto rc = gnutls_record_recv(session_, buffer.data(), buffer.size());
      if (rc > 0) {
        co_return static_cast<std::size_t>(rc);
      }
      // Zero is the peer's orderly TLS close; other errors are reported to the caller in the same
      // way.
      if (rc == 0 || (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED)) {
        co_return 0;
      }
      if (!co_await flush() || !co_await fill()) {
        co_return 0;
      }
    }
  }

  asio::awaitable<bool> write(std::string_view data) {
    if (session_ == nullptr) {
      auto [error, n] = co_await asio::async_write(socket_, asio::buffer(data), use_tuple);
      co_return !error;
    }
    while (!data.empty()) {
      // GnuTLS takes at most one record's worth per call, so the loop drops what was accepted and
      // offers the rest. The encrypted records pile up in `outgoing_` until the flush at the end.
      const auto rc = gnutls_record_send(session_, data.data(), data.size());
      if (rc < 0 && rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) {
        co_return false;
      }
      if (rc > 0) {
        data.remove_prefix(static_cast<std::size_t>(rc));
      }
    }
    co_return co_await flush();
  }

 private:
  // TLS records go through these two buffers; the coroutines move them to and from the socket.
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
    // Accepts everything at once, so encryption never has to wait for the socket.
    static_cast<Connection*>(self)->outgoing_.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    auto& connection = *static_cast<Connection*>(self);
    if (connection.incoming_.empty()) {
      // An empty buffer only means that nothing has arrived yet; returning 0 here would tell
      // GnuTLS that the stream has ended.
      gnutls_transport_set_errno(connection.session_, EAGAIN);
      return -1;
    }
    // GnuTLS may ask for less than is buffered, such as a record header first; the rest stays for
    // the next call.
    const std::size_t n = std::min(size, connection.incoming_.size());
    std::copy_n(connection.incoming_.data(), n, static_cast<char*>(data));
    connection.incoming_.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  asio::awaitable<bool> flush() {
    if (outgoing_.empty()) {
      co_return true;
    }
    // Taken out before the write suspends: the bytes must stay put until it completes, and
    // anything pushed meanwhile goes to a fresh buffer.
    const std::string data = std::exchange(outgoing_, {});
    auto [error, n] = co_await asio::async_write(socket_, asio::buffer(data), use_tuple);
    co_return !error;
  }
  // Adds raw bytes from the socket for `pull` to hand out; false means the end of the stream or an
  // error.
  asio::awaitable<bool> fill() {
    std::array<char, 16384> chunk{};
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(chunk), use_tuple);
    if (error || n == 0) {
      co_return false;
    }
    incoming_.append(chunk.data(), n);
    co_return true;
  }

  tcp::socket socket_;
  gnutls_session_t session_ = nullptr;
  std::string incoming_;
  std::string outgoing_;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Parses the request line and header lines of `head` (without the blank line).
std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest request;
  // Without header lines this is npos; the request line is then the whole head and the loop below
  // does not run.
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  // If no first space was found, npos + 1 wraps to 0; the check below rejects that case.
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  // In "POST /live HTTP/1.1" the spaces are at 4 and 10, so the target is the 5 characters from 5
  // on: "/live".
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // For the last line `line_end` is npos and substr stops at the end of the text; the loop then
    // ends.
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    // Repeated headers are all kept, in the order they came.
    request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  return request;
}

// The body length a request announces; none (malformed) when the header is not a number.
std::optional<std::size_t> content_length(const RecordedRequest& request) {
  // A request without the header has no body.
  const std::string text = request.header("Content-Length").value_or("0");
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The number must fill the whole text: "12x", "-1", an empty value and one too large for size_t
  // are all refused.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return length;
}

std::string answer_for(int status) {
  // HTTP allows no body with 1xx, 204 and 304, so these answers end after the blank line and carry
  // no Content-Length. For the others the length, 15 here, lets the client find the end while the
  // connection stays open.
  const bool has_body = status >= 200 && status != 204 && status != 304;
  std::string answer = fmt::format("HTTP/1.1 {} Local Directory\r\n", status);
  if (status >= 300 && status < 400) {
    answer += "Location: /moved\r\n";
  }
  const std::string_view body = has_body ? "not for reading" : "";
  if (has_body) {
    answer += fmt::format("Content-Type: text/plain\r\nContent-Length: {}\r\n", body.size());
  }
  answer += "\r\n";
  answer += body;
  return answer;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // The first match wins when a header was sent more than once.
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct LocalDirectory::Impl {
  explicit Impl(Options options)
      : tls(options.tls),
        status(options.status),
        answering(options.answering),
        answer(options.answer) {
    // Made before the thread starts, so an exception from the certificate code leaves no running
    // thread behind.
    if (tls) {
      identity = std::make_unique<SelfSigned>();
    }
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    // With the listener and every connection closed, each coroutine ends and run() returns.
    run_on_io([this] { shut_down(); });
    // Without this the work guard would keep run() waiting for new tasks and the join would never
    // return.
    work.reset();
    thread.join();
  }

  // Runs `task` on the server's thread and waits for it; exceptions come back to the caller.
  template <class Task>
  void run_on_io(Task task) {
    // Capturing by reference works because the caller stays blocked until the promise is set. It
    // must not be called on the server's own thread, which would wait for itself.
    std::promise<void> done;
    asio::post(io, [&] {
      try {
        task();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }

  void listen() {
    acceptor = std::make_unique<tcp::acceptor>(io);
    // `port` is 0 the first time, so the system picks one. The choice is stored below, and a later
    // start() listens on the same port, which keeps URLs handed out earlier valid.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    asio::error_code error;
    acceptor->open(endpoint.protocol(), error);
    if (!error) {
      // Lets a restart bind the port again while connections from before the stop linger in
      // TIME_WAIT.
      acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
      acceptor->bind(endpoint, error);
    }
    if (!error) {
      acceptor->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
      // Leaves no half-opened acceptor for shut_down to find.
      acceptor.reset();
      throw std::runtime_error(
          fmt::format("local directory cannot listen on port {}: {}", port, error.message()));
    }
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, accept_loop(*acceptor), asio::detached);
  }

  void shut_down() {
    if (acceptor) {
      asio::error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();
    }
    // Only closes the sockets. Each `serve` coroutine removes its own entry when it resumes, which
    // happens later on this same thread, so the list does not change during the loop.
    for (const auto& connection : open) {
      connection->close();
    }
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& listener) {
    while (true) {
      auto [error, socket] = co_await listener.async_accept(use_tuple);
      // Closing the acceptor ends the pending accept with an error. By the time this resumes
      // shut_down has destroyed the acceptor, so `listener` is not touched again.
      if (error) {
        co_return;
      }
      {
        const std::lock_guard lock(mutex);
        ++accepted;
      }
      // A coroutine per connection, so a client that is kept waiting does not hold up new ones.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto connection = std::make_shared<Connection>(std::move(socket),
                                                   identity ? identity->credentials() : nullptr);
    // List iterators stay valid while other connections come and go, so this one can be erased by
    // position.
    const auto entry = open.insert(open.end(), connection);
    co_await converse(*connection);
    connection->close();
    open.erase(entry);
    {
      const std::lock_guard lock(mutex);
      // Counted only after the socket is closed and its entry gone, so wait_for_closed reports
      // finished connections.
      ++closed;
    }
    changed.notify_all();
  }

  // Serves requests on one connection until something ends it; each return here makes `serve`
  // close the socket.
  asio::awaitable<void> converse(Connection& connection) {
    if (!co_await connection.handshake()) {
      co_return;
    }
    // Lives across requests, because one read may bring a head, its body and the start of the next
    // request.
    std::string buffer;
    std::array<char, 16384> chunk{};
    while (true) {
      // Searched before any read: bytes left from the previous request may already hold a complete
      // head.
      std::size_t head_end = buffer.find("\r\n\r\n");
      while (head_end == std::string::npos) {
        const std::size_t n = co_await connection.read_some(chunk);
        if (n == 0) {
          co_return;
        }
        buffer.append(chunk.data(), n);
        head_end = buffer.find("\r\n\r\n");
      }
      auto request = parse_head(std::string_view(buffer).substr(0, head_end));
      const auto length = request ? content_length(*request) : std::nullopt;
      if (!request || !length) {
        // A request that cannot be parsed is answered with 400 and not recorded. The connection
        // ends, since the start of the next request is unknown.
        co_await connection.write("HTTP/1.1 400 Local Directory\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
      // The 4 is the "\r\n\r\n" that ends the head; what remains is the beginning of the body.
      buffer.erase(0, head_end + 4);
      const auto expect = request->header("Expect");
      // Such a client holds its body back until told to go on, so waiting silently would stall
      // both sides. If the body has already arrived no interim answer is needed.
      if (expect && iequals(*expect, "100-continue") && buffer.size() < *length) {
        if (!co_await connection.write("HTTP/1.1 100 Continue\r\n\r\n")) {
          co_return;
        }
      }
      while (buffer.size() < *length) {
        const std::size_t n = co_await connection.read_some(chunk);
        if (n == 0) {
          co_return;
        }
        buffer.append(chunk.data(), n);
      }
      request->body = buffer.substr(0, *length);
      buffer.erase(0, *length);
      {
        const std::lock_guard lock(mutex);
        // Recorded before any answer, so a client that has its answer finds its request in
        // requests(), and requests left unanswered are seen too.
        received.push_back(std::move(*request));
      }
      changed.notify_all();

      // Read afresh for each request, so a changed setting also applies to connections already
      // open.
      if (!answering.load()) {
        // Keep the connection open and silent until the client or stop() ends it.
        while (co_await connection.read_some(chunk) != 0) {
        }
        co_return;
      }
      switch (answer.load()) {
        case Answer::whole:
          if (!co_await connection.write(answer_for(status.load()))) {
            co_return;
          }
          // Leaves only the switch; the connection goes on to its next request.
          break;
        case Answer::trickling_body:
          co_await trickle(connection);
          co_return;
        case Answer::cut_body:
          // Announces 100 bytes but sends 10 before closing, so the client sees the body end 90
          // bytes early.
          co_await connection.write(
              "HTTP/1.1 200 Local Directory\r\nContent-Length: 100\r\n\r\nten bytes.");
          co_return;
        case Answer::close_mid_headers:
          // Stops in the middle of a header name, before the headers are complete.
          co_await connection.write("HTTP/1.1 200 Local Directory\r\nContent-Le");
          co_return;
      }
    }
  }

  // Complete headers of an endless chunked body, then one byte of it a second until the client
  // leaves or stop() closes the connection.
  asio::awaitable<void> trickle(Connection& connection) {
    if (!co_await connection.write(
            "HTTP/1.1 200 Local Directory\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      co_return;
    }
    asio::steady_timer timer(io);
    // Each chunk gives its size, 1, then one byte; the zero-size chunk that would end the body
    // never comes. stop() does not interrupt the timer, so this coroutine may notice the closed
    // socket up to a second later, and the destructor waits for that.
    while (co_await connection.write("1\r\nx\r\n")) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(use_tuple);
    }
  }

  const bool tls;
  std::atomic<int> status;
  std::atomic<bool> answering;
  std::atomic<Answer> answer;
  // Null without TLS. Declared before `open`, so it is destroyed after any connection still using
  // its credentials.
  std::unique_ptr<SelfSigned> identity;

  asio::io_context io;
  // Keeps run() from returning while there is nothing to do, such as between stop() and start().
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Touched only on the server's thread.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::list<std::shared_ptr<Connection>> open;
  unsigned short port = 0;  // written before the thread starts accepting, then constant

  // Guards the requests and the two counters below; mutable because const methods lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> received;
  std::size_t accepted = 0;
  std::size_t closed = 0;

  std::thread thread;
};

// Returns with the port already chosen and listening. If that throws, destroying `impl_` still
// ends the thread.
LocalDirectory::LocalDirectory(Options options) : impl_(std::make_unique<Impl>(options)) {
  start();
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
LocalDirectory::~LocalDirectory() = default;

unsigned short LocalDirectory::port() const {
  return impl_->port;
}

std::string LocalDirectory::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", impl_->port);
}

std::string LocalDirectory::certificate_pem() const {
  return impl_->identity ? impl_->identity->pem() : std::string();
}

void LocalDirectory::set_status(int status) {
  impl_->status = status;
}

void LocalDirectory::set_answering(bool answering) {
  impl_->answering = answering;
}

void LocalDirectory::set_answer(Answer answer) {
  impl_->answer = answer;
}

void LocalDirectory::stop() {
  // The sockets are closed when this returns, but the closed count rises only as the coroutines
  // resume; use wait_for_closed to wait for it.
  impl_->run_on_io([this] { impl_->shut_down(); });
}

void LocalDirectory::start() {
  impl_->run_on_io([this] { impl_->listen(); });
}

std::vector<RecordedRequest> LocalDirectory::requests() const {
  const std::lock_guard lock(impl_->mutex);
  // Returns a copy, as the server may add requests once the lock is released.
  return impl_->received;
}

bool LocalDirectory::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The count covers all requests since construction, also across restarts, so it is true at once
  // if enough have already come.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

std::size_t LocalDirectory::connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::size_t LocalDirectory::closed_connections() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

bool LocalDirectory::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed >= count; });
}

}  // namespace pelmor::testing
