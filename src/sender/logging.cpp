/*
 * Maps the text of SPDLOG_LEVEL to an spdlog level and makes a standard-output logger with that
 * level the process default.
 */
#include "sender/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace pelmor::sender {

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  using spdlog::level::level_enum;
  static constexpr std::array<std::pair<std::string_view, level_enum>, 9> kNames{{
      {"trace", level_enum::trace},
      {"debug", level_enum::debug},
      {"info", level_enum::info},
      {"warn", level_enum::warn},
      {"warning", level_enum::warn},
      {"error", level_enum::err},
      {"err", level_enum::err},
      {"critical", level_enum::critical},
      {"off", level_enum::off},
  }};
  for (const auto& [name, level] : kNames) {
    // The match is exact and case-sensitive: "WARN" gives nullopt.
    if (name == text) {
      return level;
    }
  }
  return std::nullopt;
}

void install_logging() {
  // This registers the name with spdlog, which throws on a duplicate, so call install_logging once
  // per process.
  auto logger = spdlog::stdout_logger_mt("pelmor");
  const char* filter = std::getenv("SPDLOG_LEVEL");
  // An unset variable becomes empty text, which matches no name and so falls back to warn.
  logger->set_level(parse_log_level(filter ? filter : "").value_or(spdlog::level::warn));
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace pelmor::sender
