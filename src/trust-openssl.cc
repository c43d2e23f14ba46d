// What every build asks of OpenSSL itself, whatever checks the chain.
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "trust.h"

namespace velquarn {
namespace {

constexpr int kTlsSecurityLevelFloor = 2;

}  // namespace

bool prepareTlsLibrary() {
  // Once per process: libcurl's later request for the configuration file
  // changes nothing (docs/design.md, Trust).
  return OPENSSL_init_crypto(
             OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) ==
         1;
}

bool setTlsFloor(void* tls_context) {
  auto* context = static_cast<SSL_CTX*>(tls_context);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    return false;
  }
  if (SSL_CTX_get_security_level(context) < kTlsSecurityLevelFloor) {
    SSL_CTX_set_security_level(context, kTlsSecurityLevelFloor);
  }
  return true;
}

}  // namespace velquarn
