/*
 * Exercises HttpServer over real loopback connections: the server runs on a thread of its own, and
 * the test's thread plays the client. Served owns the server side, from binding a free port to
 * cancelling serve() and joining the thread. Tests that only care about the answer go through
 * http_request, while those that care how the request's bytes are cut and timed write them to a
 * raw socket, mainly through exchange(). Handlers run on the server's thread, so the counters they
 * share with a test are atomic.
 */
#include "net/http_server.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/http_get.hpp"

namespace pelmor::net {
namespace {

using namespace std::chrono_literals;
using testing::http_request;

// Puts the method and path it was given into the body, so a test can tell from the answer what
// reached the handler: GET on /page?x=1 gives "GET /page". The X-Test header shows that a
// handler's own headers are passed on.
HttpResponse echo(const HttpRequest& request) {
  if (request.path == "/missing") {
    return {.status = 404, .content_type = "text/plain", .body = "no\n"};
  }
  return {.content_type = "text/plain; charset=utf-8",
          .body = std::string(request.method) + " " + std::string(request.path),
          .headers = {{"X-Test", "yes"}}};
}

// The server on an io_context of its own thread, as one task of a pool would run it.
class Served {
 public:
  // Port 0 lets the system pick a free port, so tests running side by side don't collide;
  // local_endpoint() later tells which one it was. If listening fails, the test is marked as
  // failed and no thread starts. url() and port() need a successful listen, since server_ is null
  // without it.
  explicit Served(HttpHandler handler = echo, HttpServerOptions options = {}) {
    auto server =
        HttpServer::listen(io_.get_executor(), "127.0.0.1", 0, std::move(handler), options);
    EXPECT_TRUE(server) << (server ? "" : server.error().report());
    if (!server) {
      return;
    }
    server_ = *server;
    // Spawned before the thread starts, because io_.run() returns at once when it has no work.
    // Binding the slot to the token is what lets stop_ reach the coroutine; use_future turns its
    // end into something another thread can wait for.
    ended_ = asio::co_spawn(io_, server_->serve(),
                            asio::bind_cancellation_slot(stop_.slot(), asio::use_future));
    thread_ = std::thread([this] { io_.run(); });
  }
  // A std::thread that is still joinable when destroyed terminates the program, so the join has to
  // come after serve() was told to end and run() can return.
  ~Served() {
    stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  // Cancels serve() and reports whether it ended.
  bool stop() {
    // True in two cases: serve() was never started, or an earlier stop() already took the result
    // with get(), which leaves the future invalid. That makes the destructor's call harmless after
    // a test has called stop() itself.
    if (!ended_.valid()) {
      return true;
    }
    // Posted rather than emitted here: a cancellation signal is not thread-safe, so it has to fire
    // on the thread that runs the coroutine.
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::all); });
    const bool ended = ended_.wait_for(20s) == std::future_status::ready;
    if (ended) {
      // Rethrows whatever exception serve() ended with, so an abnormal end is not mistaken for a
      // clean stop.
      ended_.get();
    }
    return ended;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) + path;
  }
  std::uint16_t port() const { return server_->local_endpoint().port(); }

 private:
  // Declared first and so destroyed last: the server and the coroutine's state use this context
  // until they are gone.
  asio::io_context io_;
  std::shared_ptr<HttpServer> server_;
  asio::cancellation_signal stop_;
  std::future<void> ended_;
  std::thread thread_;
};

struct RequestCase {
  const char* method;
  const char* path;
  long status;
  const char* body;
  const char* content_length;
};

// The expected lengths follow from the bodies. "GET /page" is 9 bytes, while HEAD expects 10
// because echo() is called with the method HEAD and builds "HEAD /page"; the server then announces
// that length but sends no body. The 405 text is 18 bytes with its newline.
TEST(HttpServer, AnswersEachMethodAsTheHandlerOrTheServerSays) {
  Served served;
  for (const RequestCase& c : std::vector<RequestCase>{
           {"GET", "/page", 200, "GET /page", "9"},
           // The handler sees the path without the query.
           {"GET", "/page?url=https%3A%2F%2Fx&certhash=a%2Bb", 200, "GET /page", "9"},
           // HEAD: the length of what GET would send, no body.
           {"HEAD", "/page", 200, "", "10"},
           {"GET", "/missing", 404, "no\n", "3"},
           {"POST", "/page", 405, "only GET and HEAD\n", "18"},
           {"DELETE", "/page", 405, "only GET and HEAD\n", "18"},
       }) {
    auto answer = http_request(served.url(c.path), c.method);
    ASSERT_TRUE(answer) << c.method << " " << c.path;
    EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(answer->body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(answer->headers["content-length"], c.content_length) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer->headers["x-test"], "yes");
      EXPECT_EQ(answer->headers["content-type"], "text/plain; charset=utf-8");
    }
    if (c.status == 405) {
      EXPECT_EQ(answer->headers["allow"], "GET, HEAD");
    }
  }
  EXPECT_TRUE(served.stop());
}

TEST(HttpServer, AnIdleConnectionDoesNotHoldUpOthers) {
  Served served;
  asio::io_context io;
  // One client that sends half a request and waits.
  asio::ip::tcp::socket idle(io);
  idle.connect({asio::ip::address_v4::loopback(), served.port()});
  // The empty line that ends the headers is left out, so the server can't answer yet and has to
  // keep this connection open while it serves the others.
  asio::write(idle, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: x\r\n")));

  // Several clients at once, each with a few requests.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  clients.reserve(6);
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < 5; ++r) {
        const auto path = "/c" + std::to_string(c) + "r" + std::to_string(r);
        const auto answer = http_request(served.url(path));
        // Comparing with the client's own path also catches an answer delivered to the wrong
        // connection. Six clients with five requests each make the 30 expected below.
        if (answer && answer->status == 200 && answer->body == "GET " + path) {
          ++good;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  EXPECT_EQ(good.load(), 30);

  // The idle client finishes its request and is answered too.
  asio::write(idle, asio::buffer(std::string("\r\n")));
  std::string reply;
  std::error_code ec;
  std::array<char, 512> chunk{};
  // Stops at the echoed body instead of at the end of the stream: the request has no "Connection:
  // close", so the server may keep the connection open and a read for the end would wait. An error
  // ends the loop too, and the checks below then fail on what did arrive.
  while (reply.find("GET /slow") == std::string::npos && !ec) {
    const auto n = idle.read_some(asio::buffer(chunk), ec);
    reply.append(chunk.data(), n);
  }
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, ::testing::HasSubstr("GET /slow"));
}

// The first server keeps its port bound for the whole test, so the second bind has to fail. The
// error must carry both the system's code and a text that names the address.
TEST(HttpServer, APortInUseFailsWithItsCode) {
  Served first;
  asio::io_context io;
  auto second = HttpServer::listen(io.get_executor(), "127.0.0.1", first.port(), echo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().any_code().value(), EADDRINUSE);
  EXPECT_THAT(second.error().report(),
              ::testing::HasSubstr("binding TCP 127.0.0.1:" + std::to_string(first.port())));
}

// One request written as `pieces`, a pause between them, on a connection of its own; the
// whole answer, read until the server closes it (the requests say "Connection: close").
struct RawAnswer {
  std::string status_line;
  std::string head;
  std::string body;
};

// Needs requests that ask the server to close, since reading goes on until the stream ends or
// fails. The pauses make it likely that the pieces reach the server in separate reads.
RawAnswer exchange(std::uint16_t port, const std::vector<std::string>& pieces) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  // A bound on each read, so a server that never answers fails the test instead of hanging it.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::error_code ec;
  // A server may answer before the whole request is in and close: the writing stops there.
  for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
    if (i != 0) {
      std::this_thread::sleep_for(50ms);
    }
    asio::write(socket, asio::buffer(pieces[i]), ec);
  }
  // A failed write is expected when the server refuses early and closes. Without the reset the
  // read loop below would not run and the answer already sent would be lost.
  ec.clear();
  std::string reply;
  std::array<char, 4096> chunk{};
  while (!ec) {
    const auto n = socket.read_some(asio::buffer(chunk), ec);
    reply.append(chunk.data(), n);
  }
  RawAnswer answer;
  const auto line_end = reply.find("\r\n");
  const auto head_end = reply.find("\r\n\r\n");
  // Without a complete head there is nothing to split. The raw reply goes into status_line, so the
  // failing comparison prints what the server really sent.
  if (line_end == std::string::npos || head_end == std::string::npos) {
    answer.status_line = reply;
    return answer;
  }
  answer.status_line = reply.substr(0, line_end);
  answer.head = reply.substr(0, head_end);
  // Skips the four bytes of the empty line that separates head and body; `head` itself still
  // begins with the status line.
  answer.body = reply.substr(head_end + 4);
  return answer;
}

// `framing` is one or more whole header lines, each with its own line break; the last "\r\n" added
// here is the empty line that ends the head.
std::string post_head(const std::string& framing) {
  return "POST /in HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + framing + "\r\n";
}

// The size line is hexadecimal, as chunked encoding demands: "cde" becomes "3\r\ncde\r\n", and
// 60000 bytes are announced as ea60. Empty data would give "0\r\n\r\n", which ends the body, so
// the cases write that last chunk out by hand.
std::string chunk(const std::string& data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

struct PostCase {
  const char* name;
  std::vector<std::string> pieces;
  const char* status_line;
  std::string body;  // what the handler echoed, or the server's answer
};

TEST(HttpServer, APostReachesTheHandlerWithItsWholeBodyWithinTheBound) {
  // Larger than what the server reads at once, so it hands even one write on in pieces.
  constexpr std::size_t kMost = 100'000;
  std::atomic<int> calls{0};
  Served served(
      [&calls](const HttpRequest& request) {
        ++calls;
        return HttpResponse{
            .content_type = "text/plain",
            .body = fmt::format("{} {} [{}]", request.method, request.path, request.body)};
      },
      HttpServerOptions{.most_post_body_bytes = kMost});
  const std::string most(kMost, 'm');
  const std::string over(kMost + 1, 'o');
  // The bound is inclusive: 100000 bytes pass and 100001 are refused. The last chunked case sends
  // 60000 + 40001 bytes, each chunk within the bound by itself, so only a running total can catch
  // it.
  const std::vector<PostCase> cases{
      {"declared length, in pieces",
       {post_head("Content-Length: 11\r\n"), "hello", " wor", "ld"},
       "HTTP/1.1 200 OK",
       "POST /in [hello world]"},
      {"chunked, in pieces",
       {post_head("Transfer-Encoding: chunked\r\n"), chunk("ab"), chunk("cde"),
        chunk("f") + "0\r\n\r\n"},
       "HTTP/1.1 200 OK",
       "POST /in [abcdef]"},
      {"empty", {post_head("Content-Length: 0\r\n")}, "HTTP/1.1 200 OK", "POST /in []"},
      {"exactly the bound",
       {post_head("Content-Length: 100000\r\n") + most},
       "HTTP/1.1 200 OK",
       "POST /in [" + most + "]"},
      {"declared over the bound",
       {post_head("Content-Length: 100001\r\n") + over},
       "HTTP/1.1 413 Content Too Large",
       "the body is larger than 100000 bytes\n"},
      {"chunked over the bound, in pieces",
       {post_head("Transfer-Encoding: chunked\r\n"), chunk(most.substr(0, 60'000)),
        chunk(over.substr(0, 40'001)), "0\r\n\r\n"},
       "HTTP/1.1 413 Content Too Large",
       "the body is larger than 100000 bytes\n"},
  };
  int handled = 0;
  for (const auto& c : cases) {
    const auto answer = exchange(served.port(), c.pieces);
    EXPECT_EQ(answer.status_line, c.status_line) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    if (std::string_view(c.status_line).ends_with("200 OK")) {
      ++handled;
    }
    // The count grows only with the cases answered 200, so after a refused body it must stand
    // where it was. The handler has run before its answer arrives, so the counter is up to date
    // here.
    EXPECT_EQ(calls.load(), handled) << c.name << ": a body over the bound reached the handler";
  }
  // GET still works beside POST; other methods are refused with what is allowed.
  const auto get = http_request(served.url("/page?x=1"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /page []");
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    auto refused = http_request(served.url("/in"), method);
    ASSERT_TRUE(refused) << method;
    EXPECT_EQ(refused->status, 405) << method;
    EXPECT_EQ(refused->headers["allow"], "GET, HEAD, POST") << method;
  }
  EXPECT_TRUE(served.stop());
}

// Default options leave POST off. The body goes out as a second piece, by which time the server
// may have answered and closed; exchange() accepts that and still reads the 405.
TEST(HttpServer, AServerNotToldToTakePostNeverReadsItsBody) {
  std::atomic<int> calls{0};
  Served served([&calls](const HttpRequest&) {
    ++calls;
    return HttpResponse{};
  });
  const auto answer = exchange(served.port(), {post_head("Content-Length: 5\r\n"), "hello"});
  EXPECT_EQ(answer.status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_THAT(answer.head, ::testing::HasSubstr("Allow: GET, HEAD"));
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, ListensOnIpv6Loopback) {
  asio::io_context io;
  auto server = HttpServer::listen(io.get_executor(), "::1", 0, echo);
  // A machine without an IPv6 loopback can't run this test, so that one error skips it; any other
  // failure to listen still counts.
  if (!server && server.error().any_code().value() == EADDRNOTAVAIL) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_TRUE(server) << server.error().report();
  auto serving = asio::co_spawn(io, (*server)->serve(), asio::use_future);
  // serve() is not cancelled here, so run_for bounds the thread's life and io.stop() ends it
  // sooner. The join comes before the assertions because a failing ASSERT returns at once, and
  // leaving with a joinable thread would terminate the program.
  std::thread thread([&] { io.run_for(20s); });
  const auto answer =
      http_request("http://[::1]:" + std::to_string((*server)->local_endpoint().port()) + "/six");
  io.stop();
  thread.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /six");
}

}  // namespace
}  // namespace pelmor::net
