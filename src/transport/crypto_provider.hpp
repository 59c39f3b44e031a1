#pragma once

#include "base/result.hpp"

namespace pelmor::transport {

// Initialises the process-wide TLS crypto library (GnuTLS) once, before any TLS work. Safe to
// call from several threads and more than once: later calls return the first call's result.
// Prints nothing.
base::Result<void> install_crypto_provider();

}  // namespace pelmor::transport
