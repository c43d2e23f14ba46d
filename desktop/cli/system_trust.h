// How a TLS server's certificate is checked where the platform has a chain
// engine of its own. On Windows the server's chain goes to the system's
// chain engine, as the system's own programs do, instead of copying the
// store's roots into the TLS library on every run; elsewhere the TLS
// library checks it against the system's bundle and this does nothing.
#ifndef VELQUARN_SYSTEM_TRUST_H_
#define VELQUARN_SYSTEM_TRUST_H_

namespace velquarn {

/// Makes every TLS connection made with `tls_context` (an OpenSSL SSL_CTX,
/// as libcurl's SSL context callback hands it over) verify the server's
/// certificate through the platform's chain engine: the chain the server
/// sent is built to a root of the system's store and checked with the
/// system's TLS server policy, for the name the connection sends as its
/// server name. The TLS library's own store takes no part. Where the
/// platform has no such engine, does nothing. Returns false when the check
/// could not be installed.
[[nodiscard]] bool installSystemTrust(void* tls_context);

}  // namespace velquarn

#endif  // VELQUARN_SYSTEM_TRUST_H_
