#pragma once

#include <string_view>

namespace pelmor::base {

// The public Web PKI root certificate authorities (Debian's Mozilla bundle, embedded at build
// time) as one PEM text. The running program never reads the system certificate store.
std::string_view public_roots_pem();

}  // namespace pelmor::base
