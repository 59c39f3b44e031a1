/*
 * Exposes the embedded page as a view, without copying, its length being the distance between its
 * start and end symbols.
 */
#include "directory/list_page.hpp"

extern "C" const unsigned char pelmor_directory_list_page[];
extern "C" const unsigned char pelmor_directory_list_page_end[];

namespace pelmor::directory {

std::string_view list_page() {
  return {reinterpret_cast<const char*>(pelmor_directory_list_page),
          static_cast<std::size_t>(pelmor_directory_list_page_end - pelmor_directory_list_page)};
}

}  // namespace pelmor::directory
