// The built executable, as an operator sees it: exit statuses, help and banner lines.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace pelmor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Puts the program path in front as argv[0], so callers pass only the options. The run is limited
// to 60 s.
Completed run_pelmor(std::vector<std::string> args, const ChildProcess::Options& options = {}) {
  args.insert(args.begin(), PELMOR_EXE);
  return run_to_end(PELMOR_EXE, std::move(args), 60s, options);
}

// Ends each line with a newline, so one substring search covers the whole output. A phrase that
// was wrapped over two lines would not be found.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) {
    all += l + "\n";
  }
  return all;
}

// Defaults are part of the expected option text, for example FPS=30, so changing a default means
// changing this list as well.
TEST(Startup, HelpListsEveryOptionAndExitsZero) {
  const auto done = run_pelmor({"--help"});
  ASSERT_EQ(done.status, 0);
  EXPECT_THAT(done.err, IsEmpty());
  const std::string help = joined(done.out);
  EXPECT_THAT(help,
              HasSubstr("pelmor sender: direct WebTransport + relay uplink, encode on demand"));
  EXPECT_THAT(help, HasSubstr("Usage: pelmor [OPTIONS]"));
  for (const char* option :
       {"--name NAME=pelmor", "--no-direct", "--wt-port WT_PORT=4433", "--public-host PUBLIC_HOST",
        "--directory-url DIRECTORY_URL", "--relay-host RELAY_HOST",
        "--relay-uplink-port RELAY_UPLINK_PORT=4434", "--relay-insecure", "--fps FPS=30",
        "--quality QUALITY=90", "--width WIDTH=640", "--height HEIGHT=480", "-h,--help"}) {
    EXPECT_THAT(help, HasSubstr(option));
  }
  for (const char* text :
       {"Source name — the key browsers look up and the relay routes by. Unique per source",
        "Disable the direct door (force viewers through the relay)",
        "UDP port for the direct WebTransport door",
        "Becomes the advertised direct URL `https://<host>:<wt-port>`",
        "Directory base URL to register with, e.g. https://",
        "Relay host to dial an uplink to (enables relay fallback), e.g. ", "Relay uplink UDP port",
        "Skip TLS verification of the relay (local testing against a self-signed relay)"}) {
    EXPECT_THAT(help, HasSubstr(text));
  }
}

// With the direct door off and neither a relay nor a directory given, the sender exits with status
// 0 right after the "Serving" line instead of waiting for Ctrl-C. The invalid log level must
// change nothing: standard output is matched line by line and standard error must be empty.
TEST(Startup, NoDirectAloneEndsAtOnceAfterTheBanner) {
  const auto done = run_pelmor({"--no-direct"}, {.env = {"SPDLOG_LEVEL=not-a-level"}});
  ASSERT_EQ(done.status, 0);
  EXPECT_THAT(done.out, ElementsAre("pelmor sender ready.", "  name   : pelmor",
                                    "  source : 640x480 @ 30fps jpeg q90 (encode on demand)",
                                    "  [direct] disabled (--no-direct) — viewers go via the relay",
                                    "", "Serving (Ctrl-C to quit)..."));
  EXPECT_THAT(done.err, IsEmpty());
}

// The values are shown as given, even 0 fps. Quality 255 is accepted here, while 256 is a command
// line error in the next test.
TEST(Startup, SourceLineShowsThePictureSettings) {
  const auto done = run_pelmor(
      {"--no-direct", "--width", "1280", "--height", "720", "--fps", "0", "--quality", "255"});
  ASSERT_EQ(done.status, 0);
  // Stops the test before out[2] is read from a shorter output.
  ASSERT_GE(done.out.size(), 3U);
  EXPECT_EQ(done.out[2], "  source : 1280x720 @ 0fps jpeg q255 (encode on demand)");
}

// Four kinds of mistake: an unknown option, a number out of range, a value given to a flag, and a
// name that is not valid UTF-8.
TEST(Startup, CommandLineErrorsExitTwoWithNothingOnStdout) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"--quality", "256"}, {"--no-direct", "yes"}, {"--name", "\xff"}}) {
    const auto done = run_pelmor(args);
    EXPECT_EQ(done.status, 2) << args[0];
    EXPECT_THAT(done.out, IsEmpty());
    EXPECT_THAT(joined(done.err), HasSubstr("Run with --help for more information."));
  }
}

TEST(Startup, PortInUseFailsWithTheEndpointErrorAndItsCauses) {
  // The test occupies a UDP port itself. sin_port stays 0, so the kernel picks a free one and
  // getsockname reads it back.
  const int busy = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  // sin_port is in network byte order and has to be converted before it is printed as a number.
  const auto port = std::to_string(ntohs(addr.sin_port));

  // The socket is closed only after this run has ended; closing it earlier would free the port and
  // let the sender start.
  const auto done = run_pelmor({"--wt-port", port});
  ::close(busy);
  EXPECT_EQ(done.status, 1);
  // The banner's first three lines come out before the endpoint is started, so they appear even
  // though start-up fails. The "Serving" line does not.
  EXPECT_THAT(done.out, ElementsAre("pelmor sender ready.", "  name   : pelmor",
                                    "  source : 640x480 @ 30fps jpeg q90 (encode on demand)"));
  ASSERT_GE(done.err.size(), 4U);
  EXPECT_EQ(done.err[0], "Error: starting WebTransport endpoint");
  EXPECT_EQ(done.err[1], "");
  EXPECT_EQ(done.err[2], "Caused by:");
  // Searched for in all of the output, because the test does not fix which of the cause lines
  // holds the system's message.
  EXPECT_THAT(joined(done.err), HasSubstr("Address already in use"));
}

// Port 0 leaves the choice of port to the system, so a busy port cannot be what makes the run
// fail. The ë in the host name is what the certificate parameters reject.
TEST(Startup, NonAsciiPublicHostFailsInTheIdentity) {
  const auto done = run_pelmor({"--public-host", "zoë.example", "--wt-port", "0"});
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.out.size(), 3U);
  ASSERT_GE(done.err.size(), 3U);
  EXPECT_EQ(done.err[0], "Error: generating self-signed identity");
  EXPECT_THAT(joined(done.err), HasSubstr("building certificate params"));
}

// The sender started through prlimit with `limits` ("--nofile=4", ...). Root is exempt from
// the process limit, so a root test runs it as nobody when `as_nobody` is set.
Completed run_limited(std::vector<std::string> limits, std::vector<std::string> args,
                      const ChildProcess::Options& options, bool as_nobody = false) {
  // Each tool runs the rest of its command line as the next program, so the order matters: prlimit
  // and its limits, then setpriv if needed, then the sender and its own options.
  std::vector<std::string> command{"prlimit"};
  command.insert(command.end(), limits.begin(), limits.end());
  // Only root may switch to another user. Anyone else skips setpriv and is already bound by the
  // process limit.
  if (as_nobody && ::geteuid() == 0) {
    command.insert(command.end(),
                   {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  command.emplace_back(PELMOR_EXE);
  command.insert(command.end(), args.begin(), args.end());
  return run_to_end("/usr/bin/prlimit", std::move(command), 60s, options);
}

// Lets tests skip on machines without these tools instead of failing for a reason that has nothing
// to do with the sender.
bool have_limit_tools() {
  return ::access("/usr/bin/prlimit", X_OK) == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

TEST(Startup, WorkerThreadsThatCannotAllStartFailTheRuntime) {
  if (!have_limit_tools()) {
    GTEST_SKIP() << "prlimit or setpriv is not installed";
  }
  // Some of the 32 threads start under a limit of 8 processes and the rest do not (or none
  // does, when the user already runs 8); either way start-up ends at once.
  const auto done = run_limited({"--nproc=8"}, {"--no-direct"},
                                {.env = {"PELMOR_WORKER_THREADS=32"}}, /*as_nobody=*/true);
  // An empty status means that the run did not end by itself in time, so it is checked before
  // being dereferenced.
  ASSERT_TRUE(done.status) << "start-up hangs";
  EXPECT_EQ(*done.status, 1);
  // The runtime is built before the banner is printed, so a failure here leaves standard output
  // empty.
  EXPECT_THAT(done.out, IsEmpty());
  ASSERT_EQ(done.err.size(), 1U) << joined(done.err);
  EXPECT_THAT(done.err[0], ::testing::StartsWith("Failed building the Runtime: "));
}

TEST(Startup, NoDescriptorForTheEventQueueFailsTheRuntime) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own (their memory checks open a pipe)";
#endif
  if (!have_limit_tools()) {
    GTEST_SKIP() << "prlimit or setpriv is not installed";
  }
  // Nothing has to answer on this port, as the sender is expected to fail before it could dial.
  const std::string relay_port = std::to_string(free_udp_port());
  // Each set of options gives the sender something different to run: the direct door, a relay
  // uplink or a directory registration. All three must fail in the same way.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--wt-port", "0"},
           {"--no-direct", "--relay-host", "127.0.0.1", "--relay-uplink-port", relay_port},
           {"--no-direct", "--directory-url", "http://127.0.0.1:9"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // A limit of 4 allows descriptors 0 to 3, so only one is left beside the three standard
    // streams. Root is bound by this limit too, so no change of user is needed.
    const auto done = run_limited({"--nofile=4"}, args, {});
    ASSERT_TRUE(done.status);
    EXPECT_EQ(*done.status, 1);
    EXPECT_THAT(done.out, IsEmpty());
    ASSERT_FALSE(done.err.empty());
    EXPECT_THAT(done.err[0], ::testing::StartsWith("Failed building the Runtime: "));
    EXPECT_THAT(done.err[0], HasSubstr("Too many open files"));
  }
}

}  // namespace
}  // namespace pelmor::testing
