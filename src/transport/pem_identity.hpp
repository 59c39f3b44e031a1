#pragma once

#include <string_view>

#include "base/result.hpp"
#include "transport/identity.hpp"

namespace pelmor::transport {

// An identity from PEM text: the certificates of `chain_pem` (leaf first) and the private key
// of `key_pem` (PKCS#8, or the key type's own PEM form, unencrypted). The certhash is the
// leaf's. Fails under "reading the certificate" or "reading the private key" with GnuTLS's
// text; whether the key belongs to the leaf is checked when the endpoint loads them.
base::Result<Identity> identity_from_pem(std::string_view chain_pem, std::string_view key_pem);

}  // namespace pelmor::transport
