#include "h3/background.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <asio/io_context.hpp>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace pelmor::h3 {
namespace {

asio::awaitable<void> throwing_task() {
  throw std::runtime_error("qpack reader fell over");
  co_return;
}

// A background task that throws ends alone, and what escaped it reaches the log instead of
// vanishing.
TEST(Background, WhatEscapesATaskIsLogged) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  spdlog::set_level(spdlog::level::warn);

  asio::io_context io;
  auto background = Background::create(io.get_executor());
  background->spawn(throwing_task());
  io.run();

  spdlog::set_default_logger(previous);
  EXPECT_NE(log.str().find("qpack reader fell over"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace pelmor::h3
