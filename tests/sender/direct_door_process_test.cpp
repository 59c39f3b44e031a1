// The door's start-up as the operator sees it: the built executable, its lines and status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <chrono>

#include "support/child_process.hpp"

namespace pelmor::sender {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(DirectDoorProcess, PortInUseEndsStartUpWithTheFullReport) {
  // Hold the port on both address families, as the door would bind it.
  asio::io_context io;
  asio::ip::udp::socket holder(io);
  std::error_code ec;
  holder.open(asio::ip::udp::v6(), ec);
  if (!ec) {
    // Clearing v6_only lets this one IPv6 socket claim the port for IPv4 too, so a door on either
    // family collides with it.
    holder.set_option(asio::ip::v6_only(false), ec);
    holder.bind({asio::ip::address_v6::any(), 0}, ec);
  }
  // Reached when the IPv6 socket could not be opened or bound, as on a host without IPv6; the new
  // socket replaces the old one and holds the port on IPv4 alone.
  if (ec) {
    holder = asio::ip::udp::socket(io, {asio::ip::address_v4::any(), 0});
  }
  // Both binds ask for port 0, so the system picks the number and it has to be read back here.
  // holder must live until the child has ended, because its destructor gives the port up.
  const auto port = std::to_string(holder.local_endpoint().port());

  const auto done = testing::run_to_end(PELMOR_EXE, {PELMOR_EXE, "--wt-port", port}, 30s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(*done.status, 1);
  ASSERT_FALSE(done.err.empty());
  EXPECT_EQ(done.err.front(), "Error: starting WebTransport endpoint");
  EXPECT_THAT(done.err, Contains("Caused by:"));
  EXPECT_THAT(done.err, Contains(HasSubstr("UDP port " + port +
                                           " is already in use (is another sender running?); "
                                           "choose another with --wt-port")));
  // The banner head came first; none of the door's banner lines did.
  EXPECT_THAT(done.out, Contains(HasSubstr("name   :")));
  EXPECT_THAT(done.out, ::testing::Not(Contains(HasSubstr("[direct] url"))));
}

TEST(DirectDoorProcess, PublicHostAndPortMakeTheAdvertisedUrl) {
  const auto port = testing::free_udp_port();
  ChildProcess sender(
      PELMOR_EXE, {PELMOR_EXE, "--public-host", "192.0.2.7", "--wt-port", std::to_string(port)});
  const auto listen = sender.wait_for_text(ChildProcess::Stream::out, "[direct] listen", 20s);
  ASSERT_TRUE(listen);
  EXPECT_EQ(*listen, "  [direct] listen : udp/" + std::to_string(port) + " (HTTP/3)");
  const auto url = sender.wait_for_text(ChildProcess::Stream::out, "[direct] url", 5s);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "  [direct] url    : https://192.0.2.7:" + std::to_string(port));
  const auto hash = sender.wait_for_text(ChildProcess::Stream::out, "[direct] certhash:", 5s);
  ASSERT_TRUE(hash);
  // 32 bytes in base64 are 44 characters: ten groups of 3 bytes give 40, the last 2 bytes give 3
  // more and one '='. That is 43 characters and the pad.
  EXPECT_THAT(*hash, ::testing::MatchesRegex(R"(  \[direct\] certhash: [A-Za-z0-9+/]{43}=)"));
  EXPECT_TRUE(sender.wait_for_text(ChildProcess::Stream::out,
                                   "  [direct] NOTE   : this UDP port must be reachable by the "
                                   "browser.",
                                   5s));
}

TEST(DirectDoorProcess, NonAsciiPublicHostFailsInTheIdentity) {
  // \xc3\xa4 is the UTF-8 form of one non-ASCII letter, and the escape ends before r because r is
  // no hex digit. Port 0 rules out a busy port as the cause of the failure.
  const auto done = testing::run_to_end(
      PELMOR_EXE, {PELMOR_EXE, "--public-host", "b\xc3\xa4r.example", "--wt-port", "0"}, 30s);
  ASSERT_TRUE(done.status);
  EXPECT_EQ(*done.status, 1);
  ASSERT_FALSE(done.err.empty());
  EXPECT_EQ(done.err.front(), "Error: generating self-signed identity");
  EXPECT_THAT(done.err, Contains("Caused by:"));
}

}  // namespace
}  // namespace pelmor::sender
