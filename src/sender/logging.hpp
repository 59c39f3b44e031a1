#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string_view>

namespace pelmor::sender {

// The level named by a filter text such as "info"; nullopt when the text names no level.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// Installs the process's logger: text lines on standard output, level from SPDLOG_LEVEL,
// "warn" when that is absent or unparseable. Only the platform components log.
void install_logging();

}  // namespace pelmor::sender
