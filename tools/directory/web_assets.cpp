/*
 * Exposes the embedded pages as string views over pairs of begin and end symbols that are only
 * declared here. Nothing is copied, so the views stay valid for the whole run.
 */
#include "directory/web_assets.hpp"

extern "C" {
extern const unsigned char pelmor_directory_viewer_html[];
extern const unsigned char pelmor_directory_viewer_html_end[];
extern const unsigned char pelmor_directory_viewer_js[];
extern const unsigned char pelmor_directory_viewer_js_end[];
extern const unsigned char pelmor_directory_list_page[];
extern const unsigned char pelmor_directory_list_page_end[];
}

namespace pelmor::directory {
namespace {

// The length is the distance between the two addresses, so a zero byte in the data does not cut
// the view short.
std::string_view text(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::string_view viewer_html() {
  return text(pelmor_directory_viewer_html, pelmor_directory_viewer_html_end);
}
std::string_view viewer_js() {
  return text(pelmor_directory_viewer_js, pelmor_directory_viewer_js_end);
}
std::string_view list_page() {
  return text(pelmor_directory_list_page, pelmor_directory_list_page_end);
}

}  // namespace pelmor::directory
