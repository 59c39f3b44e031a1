#pragma once

#include <string_view>

namespace pelmor::web {

// The viewer page and its script, as built into the executable from web/.
std::string_view viewer_html();
std::string_view viewer_js();

}  // namespace pelmor::web
