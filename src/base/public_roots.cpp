/*
 * Views the bytes between two external symbols as text, without a copy; their address difference
 * gives the length.
 */
#include "base/public_roots.hpp"

extern "C" const unsigned char pelmor_public_roots[];
extern "C" const unsigned char pelmor_public_roots_end[];

namespace pelmor::base {

std::string_view public_roots_pem() {
  return {reinterpret_cast<const char*>(pelmor_public_roots),
          static_cast<std::size_t>(pelmor_public_roots_end - pelmor_public_roots)};
}

}  // namespace pelmor::base
