#include "transport/crypto_provider.hpp"

#include <gnutls/gnutls.h>

#include <mutex>
#include <string>

namespace pelmor::transport {

base::Result<void> install_crypto_provider() {
  // The library stays initialised for the life of the process (never deinitialised), so the
  // outcome of the one call is kept for every later caller.
  static std::once_flag once;
  static int outcome = 0;
  std::call_once(once, [] { outcome = gnutls_global_init(); });
  if (outcome < 0) {
    return base::fail(std::string("initialising GnuTLS: ") + gnutls_strerror(outcome));
  }
  return {};
}

}  // namespace pelmor::transport
