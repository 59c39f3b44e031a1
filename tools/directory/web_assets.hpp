#pragma once

#include <string_view>

namespace pelmor::directory {

// The pages compiled into the executable: the viewer page and its script (from web/), and the
// directory's own list page.
std::string_view viewer_html();
std::string_view viewer_js();
std::string_view list_page();

}  // namespace pelmor::directory
