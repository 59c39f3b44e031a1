#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmor::testing {

// One request as the directory received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, as sent
  std::string body;

  // The value of the first header named `name` (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A small HTTP/1.1 directory server on 127.0.0.1, running on its own thread. It records every
// request and answers each with the status it is set to (keeping the connection open for the
// next request); it can stop answering, be stopped and started again on the same port, and
// speak HTTPS with a self-signed certificate made when it starts.
//
// Answers carry the reason phrase "Local Directory" whatever the code, so a client that shows
// a standard phrase must have it from its own table. 3xx answers carry "Location: /moved".
class LocalDirectory {
 public:
  // How an answered request is answered.
  enum class Answer {
    whole,              // the status, its headers and its short body, then the next request
    trickling_body,     // 200 with headers complete, then a body of one byte a second, endless
    cut_body,           // 200 announcing 100 body bytes, 10 of them, then the connection closes
    close_mid_headers,  // "HTTP/1.1 200 OK" and half a header line, then the connection closes
  };

  struct Options {
    bool tls = false;
    int status = 204;
    // False: requests are read and recorded but never answered; the connection stays open.
    bool answering = true;
    Answer answer = Answer::whole;
  };

  // Starts listening on a free port. Throws std::runtime_error when it cannot.
  explicit LocalDirectory(Options options);
  LocalDirectory() : LocalDirectory(Options{}) {}
  ~LocalDirectory();
  LocalDirectory(const LocalDirectory&) = delete;
  LocalDirectory& operator=(const LocalDirectory&) = delete;

  [[nodiscard]] unsigned short port() const;
  // "http://127.0.0.1:PORT" (or https), without a trailing slash.
  [[nodiscard]] std::string base_url() const;
  // The self-signed certificate of the TLS mode, PEM; empty without TLS.
  [[nodiscard]] std::string certificate_pem() const;

  void set_status(int status);
  void set_answering(bool answering);
  void set_answer(Answer answer);

  // Closes the listener and every open connection: the directory is down.
  void stop();
  // Listens again on the same port. Throws std::runtime_error when it cannot.
  void start();

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests have arrived; returns whether they did in time.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Connections accepted so far (TLS: handshakes begun, successful or not).
  [[nodiscard]] std::size_t connections() const;
  // Connections that have ended (closed by the client or by stop()).
  [[nodiscard]] std::size_t closed_connections() const;
  // Waits until at least `count` connections have ended.
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmor::testing
