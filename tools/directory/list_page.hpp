#pragma once

#include <string_view>

namespace pelmor::directory {

// The directory's own page, compiled into the executable: the list of live sources.
std::string_view list_page();

}  // namespace pelmor::directory
