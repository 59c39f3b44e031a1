// Registration as the built executable does it, against a local directory on 127.0.0.1.
// The pause between attempts is shortened through the test hook PELMOR_TEST_REGISTER_PAUSE_MS.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/local_directory.hpp"
#include "support/test_relay.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Stream = ChildProcess::Stream;

constexpr auto kWait = 30s;

std::unique_ptr<ChildProcess> start_pelmor(std::vector<std::string> args, int pause_ms = 20,
                                           std::vector<std::string> env = {}) {
  args.insert(args.begin(), PELMOR_EXE);
  // The banner names a heartbeat of 15 s; at that pace three attempts would use up the 30 s of
  // kWait.
  env.push_back(fmt::format("PELMOR_TEST_REGISTER_PAUSE_MS={}", pause_ms));
  // A proxy named in the environment must not stand between the sender and 127.0.0.1.
  env.insert(env.end(), {"NO_PROXY=127.0.0.1,localhost", "no_proxy=127.0.0.1,localhost"});
  return std::make_unique<ChildProcess>(PELMOR_EXE, std::move(args),
                                        ChildProcess::Options{.env = std::move(env)});
}

// Returns a copy of what has arrived on stderr so far, so a test that expects no lines should
// first wait for an event that comes after them.
std::vector<std::string> reg_lines(ChildProcess& sender) {
  std::vector<std::string> lines;
  for (auto& line : sender.lines(Stream::err)) {
    if (line.starts_with("[reg]")) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

void expect_identical_registrations(const LocalDirectory& directory, const std::string& body) {
  const auto requests = directory.requests();
  // An ASSERT in a helper leaves only the helper, so the caller goes on with its own checks after
  // a failure here.
  ASSERT_GE(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/register");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is compared as text, so key order and spacing are part of what must stay the same.
    EXPECT_EQ(request.body, body);
  }
}

TEST(RegistrationProcess, SendsTheSameExactBodyOnEveryAttemptAndIsSilentOn204) {
  // A port that was free a moment ago, so no relay answers on it and the uplink stays down.
  const std::string relay_port = std::to_string(free_udp_port());
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  // The last case shows that the two UTF-8 bytes of the accented letter go through as they are,
  // while the quotes are escaped.
  const Case cases[] = {
      {{"--no-direct", "--name", "cam"}, R"({"name":"cam","direct":null,"relay_ok":false})"},
      // relay_ok says an uplink is configured, even though this one can never connect.
      {{"--no-direct", "--name", "cam", "--relay-host", "127.0.0.1", "--relay-uplink-port",
        relay_port},
       R"({"name":"cam","direct":null,"relay_ok":true})"},
      {{"--no-direct", "--name", "Caf\xC3\xA9 \"TV\""},
       "{\"name\":\"Caf\xC3\xA9 \\\"TV\\\"\",\"direct\":null,\"relay_ok\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Declared before the sender and so destroyed after it, which keeps the directory up for as
    // long as the child object exists.
    LocalDirectory directory;
    auto args = c.args;
    args.insert(args.end(), {"--directory-url", directory.base_url()});
    auto sender = start_pelmor(args);
    ASSERT_TRUE(directory.wait_for_requests(3, kWait));
    expect_identical_registrations(directory, c.body);
    // By now at least two attempts are complete, since attempts do not overlap, and none of them
    // may have written a line.
    EXPECT_THAT(reg_lines(*sender), ::testing::IsEmpty());
  }
}

TEST(RegistrationProcess, AdvertisesTheDirectDoorAsTheBannerShowsIt) {
  struct Case {
    std::vector<std::string> public_host;
    std::string url_host;
  };
  // An IPv6 literal is bracketed in the URL, as URLs demand.
  const Case cases[] = {{{}, "localhost"},
                        {{"--public-host", "::1"}, "[::1]"},
                        {{"--public-host", "2001:db8::7"}, "[2001:db8::7]"},
                        {{"--public-host", "192.0.2.7"}, "192.0.2.7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_host);
    LocalDirectory directory;
    const auto wt_port = free_udp_port();
    std::vector<std::string> args{"--name",          "cam",
                                  "--wt-port",       std::to_string(wt_port),
                                  "--directory-url", directory.base_url()};
    // The list is empty in the first case, which leaves the sender with its default host,
    // localhost.
    args.insert(args.end(), c.public_host.begin(), c.public_host.end());
    auto sender = start_pelmor(args);
    const auto certhash_line = sender->wait_for_text(Stream::out, "  [direct] certhash: ", kWait);
    ASSERT_TRUE(certhash_line);
    const std::string hash = certhash_line->substr(certhash_line->find(": ") + 2);
    EXPECT_EQ(hash.size(), 44u);
    const std::string url = fmt::format("https://{}:{}", c.url_host, wt_port);
    // The URL line is printed before the hash line already seen, so the wait has to look through
    // earlier output too.
    EXPECT_TRUE(sender->wait_for_text(Stream::out, "  [direct] url    : " + url, kWait));
    ASSERT_TRUE(directory.wait_for_requests(3, kWait));
    expect_identical_registrations(
        directory, fmt::format(R"({{"name":"cam","direct":{{"url":"{}","hash":"{}"}},)"
                               R"("relay_ok":false}})",
                               url, hash));
  }
}

TEST(RegistrationProcess, BannerShowsTheBaseAsGivenAndTheRequestGoesToRegister) {
  LocalDirectory directory;
  // Three slashes are added so that plain joining would ask for ////register instead of /register.
  const std::string base = directory.base_url() + "///";
  auto sender = start_pelmor({"--no-direct", "--directory-url", base});
  ASSERT_TRUE(sender->wait_for_text(Stream::out, "Serving (Ctrl-C to quit)...", kWait));
  const auto out = sender->lines(Stream::out);
  // The banner keeps its 15 s although the hook has shortened the real pause to 20 ms.
  const auto reg =
      std::find(out.begin(), out.end(), fmt::format("  reg    : {} (heartbeat 15s)", base));
  ASSERT_NE(reg, out.end());
  // Part of the banner: before its closing lines.
  EXPECT_LT(reg - out.begin(),
            std::find(out.begin(), out.end(), "Serving (Ctrl-C to quit)...") - out.begin());
  ASSERT_TRUE(directory.wait_for_requests(1, kWait));
  EXPECT_EQ(directory.requests()[0].target, "/register");
}

TEST(RegistrationProcess, WithoutADirectoryUrlNothingIsRegistered) {
  auto sender = start_pelmor({"--no-direct"});
  // With nothing to serve the sender exits by itself, so the output read below is complete.
  const auto done = sender->wait_exit(kWait);
  ASSERT_TRUE(done);
  for (const auto& line : sender->lines(Stream::out)) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("reg ")));
  }
  EXPECT_THAT(reg_lines(*sender), ::testing::IsEmpty());
}

TEST(RegistrationProcess, AStatusOutside2xxIsReportedOnEveryAttempt) {
  struct Case {
    int status;
    const char* line;
  };
  // 599 has no registered reason phrase, so the line shows a placeholder in its place.
  const Case cases[] = {
      {404, "[reg] directory returned 404 Not Found"},
      {599, "[reg] directory returned 599 <unknown status code>"},
      // A redirect is reported, not followed (the directory's answer names a Location).
      {302, "[reg] directory returned 302 Found"},
      {500, "[reg] directory returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LocalDirectory directory({.status = c.status});
    auto sender = start_pelmor({"--no-direct", "--directory-url", directory.base_url()});
    ASSERT_TRUE(sender->wait_for_count(Stream::err, c.line, 3, kWait));
    for (const auto& line : reg_lines(*sender)) {
      EXPECT_EQ(line, c.line);
    }
    // A redirect followed to another path would show here as a request with a different target.
    for (const auto& request : directory.requests()) {
      EXPECT_EQ(request.target, "/register");
    }
  }
}

TEST(RegistrationProcess, ADirectoryThatIsDownIsReportedUntilItComesBack) {
  LocalDirectory directory;
  // Stopping it after construction gives an address that nothing answers on but that start() can
  // bring back, as the sender is given the URL only once.
  directory.stop();
  auto sender = start_pelmor({"--no-direct", "--directory-url", directory.base_url()}, 50);
  ASSERT_TRUE(sender->wait_for_count(Stream::err, "[reg] ", 2, kWait));
  for (const auto& line : reg_lines(*sender)) {
    EXPECT_THAT(line, HasSubstr("Couldn't connect"));
  }

  directory.start();
  ASSERT_TRUE(directory.wait_for_requests(3, kWait));
  // The third request can only be sent after the earlier attempts have ended and reported their
  // errors, so those lines are in this count. Three more requests must then add none.
  const auto reported = reg_lines(*sender).size();
  ASSERT_TRUE(directory.wait_for_requests(6, kWait));
  // Once the directory is back, attempts succeed silently.
  EXPECT_EQ(reg_lines(*sender).size(), reported);
}

TEST(RegistrationProcess, ABaseThatIsNotAUrlSendsNothing) {
  LocalDirectory directory;
  const std::string bases[] = {
      // Without a scheme; a client that guessed one would reach the directory.
      fmt::format("127.0.0.1:{}", directory.port()),
      "not a url",
  };
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    auto sender = start_pelmor({"--no-direct", "--directory-url", base});
    ASSERT_TRUE(sender->wait_for_count(Stream::err, "[reg] ", 2, kWait));
    const auto lines = reg_lines(*sender);
    // A bad base is reported anew on each attempt, and in the same words.
    EXPECT_EQ(lines[0], lines[1]);
  }
  // Connections are counted and not requests, so even one opened and dropped without HTTP would
  // show.
  EXPECT_EQ(directory.connections(), 0u);
}

TEST(RegistrationProcess, ADirectoryWithASelfSignedCertificateIsRefused) {
  LocalDirectory directory({.tls = true});
  // The system's trust settings name the directory's certificate; the sender trusts only its
  // embedded roots all the same.
  const std::string trusted = ::testing::TempDir() + "registration_trusted.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child is started.
  std::ofstream(trusted) << directory.certificate_pem();
  auto sender = start_pelmor({"--no-direct", "--directory-url", directory.base_url()}, 20,
                             {"SSL_CERT_FILE=" + trusted, "SSL_CERT_DIR=" + ::testing::TempDir(),
                              "CURL_CA_BUNDLE=" + trusted});
  ASSERT_TRUE(sender->wait_for_count(Stream::err, "[reg] ", 2, kWait));
  for (const auto& line : reg_lines(*sender)) {
    EXPECT_THAT(line, HasSubstr("certificate"));
  }
  // Each reported attempt reached the directory and failed in the TLS handshake, so there are
  // connections but no request was ever sent.
  EXPECT_GE(directory.connections(), 2u);
  EXPECT_TRUE(directory.requests().empty());
}

TEST(RegistrationProcess, AnAttemptThatNeverEndsDoesNotHoldUpRelayViewers) {
  LocalDirectory directory({.answering = false});
  TestRelay relay({.scripts = {{.viewers = 1}}});
  auto sender = start_pelmor({"--no-direct", "--relay-host", "127.0.0.1", "--relay-uplink-port",
                              std::to_string(relay.port()), "--relay-insecure", "--width", "96",
                              "--height", "64", "--directory-url", directory.base_url()});
  ASSERT_TRUE(directory.wait_for_requests(1, kWait));
  // While the attempt hangs, the relay's viewer keeps getting pictures.
  EXPECT_TRUE(relay.wait_until(
      [](const std::vector<TestRelay::Connection>& connections) {
        // The predicate also runs before the relay has a connection or viewer, so both checks for
        // empty must come before the indexing.
        return !connections.empty() && !connections[0].viewers.empty() &&
               connections[0].viewers[0].pictures >= 10;
      },
      kWait));
  // And the attempt is still the only one.
  EXPECT_EQ(directory.requests().size(), 1u);
  // A hanging attempt is neither success nor failure yet, so it writes nothing.
  EXPECT_THAT(reg_lines(*sender), ::testing::IsEmpty());
}

}  // namespace
}  // namespace pelmor::testing
