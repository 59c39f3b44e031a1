/*
 * Wraps the embedded page and script bytes in string views without copying them, so the views stay
 * valid for the whole run.
 */
#include "web/assets.hpp"

extern "C" const unsigned char pelmor_viewer_html[];
extern "C" const unsigned char pelmor_viewer_html_end[];
extern "C" const unsigned char pelmor_viewer_js[];
extern "C" const unsigned char pelmor_viewer_js_end[];

namespace pelmor::web {
namespace {

// The end pointer is one past the last byte, so equal pointers give an empty view.
std::string_view between(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

}  // namespace

std::string_view viewer_html() {
  return between(pelmor_viewer_html, pelmor_viewer_html_end);
}
std::string_view viewer_js() {
  return between(pelmor_viewer_js, pelmor_viewer_js_end);
}

}  // namespace pelmor::web
