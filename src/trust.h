// Whom the program trusts for TLS: where the system keeps its trust
// anchors, and how a server's chain is checked against them. No environment
// variable, argument or file of ours changes either. The chain check is one
// file per system (trust-posix.cc, trust-win32.cc); the places and the
// choice (trust.cc) and what is asked of OpenSSL (trust-openssl.cc) are the
// same everywhere. Why: docs/design.md, Trust.
#ifndef VELQUARN_TRUST_H_
#define VELQUARN_TRUST_H_

#include <string>
#include <string_view>
#include <vector>

namespace velquarn {

/// True for a name that OpenSSL's hashed-directory lookup opens: the eight
/// lower-case hexadecimal digits of a subject-name hash, ".", and a decimal
/// sequence number, as in "5ad8a5d6.0". Revocation lists ("5ad8a5d6.r0")
/// and every other name are false.
bool isHashedCertificateName(std::string_view name);

/// Where Linux systems keep the bundle, in the order they are tried:
/// `built_in` first when it is not empty (the TLS library's own, if it was
/// built with one), then the fixed list. No entry appears twice.
std::vector<std::string> bundleCandidates(std::string_view built_in);

/// Where Linux systems keep the hashed directory, in the order they are
/// tried, `built_in` first as for bundleCandidates.
std::vector<std::string> directoryCandidates(std::string_view built_in);

/// What choosing a store needs to know of the file system. Every path is
/// followed through symbolic links.
class StoreView {
 public:
  virtual ~StoreView() = default;
  /// True when `path` is a regular file that holds at least one byte.
  virtual bool isNonEmptyFile(const std::string& path) const = 0;
  /// The names that directory `path` lists into `names`; false, with
  /// `names` left empty, when it is no directory or cannot be read.
  virtual bool listDirectory(const std::string& path,
                             std::vector<std::string>* names) const = 0;
};

/// The system's trust store as found: empty strings for a part that is
/// missing. Both empty: there is no store, and nothing stands in for it.
struct TrustStore {
  std::string bundle;     // a PEM file of trust anchors
  std::string directory;  // certificates under hashed names
};

/// The first of `bundles` that is a non-empty file, and the first of
/// `directories` that lists at least one hashed certificate name (a
/// directory of certificate files without them, such as Fedora's
/// /etc/pki/tls/certs, serves no lookup). Opens no certificate.
TrustStore chooseTrustStore(const std::vector<std::string>& bundles,
                            const std::vector<std::string>& directories,
                            const StoreView& view);

/// What the TLS library is handed for an exchange that speaks TLS.
struct TlsTrust {
  /// False when the system has no trust store: the exchange is refused
  /// before it connects.
  bool found = false;
  /// The PEM file and the hashed directory that the TLS library is to use
  /// as it sets a connection up (libcurl's CAINFO and CAPATH, for the
  /// service and an https proxy alike); empty: none.
  std::string load_bundle;
  std::string load_directory;
};

/// The system's trust for this process, decided at the first call from
/// the TLS library's built-in bundle and directory (either may be empty)
/// and the fixed lists; later calls return the same. On Linux: the
/// directory alone when there is one (the bundle waits for
/// installSystemTrust's check), else the bundle; not found when there is
/// neither. On Windows: found, with nothing to load.
const TlsTrust& systemTlsTrust(std::string_view built_in_bundle,
                               std::string_view built_in_directory);

/// Sets the TLS library up for this process, before libcurl does, without
/// its clean-up at exit (docs/design.md, Start-up). OpenSSL reads no
/// configuration file, then or later (OPENSSL_CONF and the system's file
/// included), whatever libcurl asks of it. False when the library could not
/// be set up.
[[nodiscard]] bool prepareTlsLibrary();

/// Holds `tls_context` (an OpenSSL SSL_CTX) at TLS 1.2 or later and at
/// OpenSSL's security level 2 or above (keys of 112 bits of strength, RSA
/// 2048, and no SHA-1 signatures), whatever was set before; a stricter
/// level stays. False when the floor could not be set.
[[nodiscard]] bool setTlsFloor(void* tls_context);

/// Makes every connection made with `tls_context` (an OpenSSL SSL_CTX, as
/// libcurl's SSL context callback hands it over) check the server's chain
/// the platform's way, as systemTlsTrust decided, and sets the floor of
/// TLS 1.2 and security level 2 on it (a higher level stays). Linux:
/// against the context's store, and when the chain fails there and a
/// fallback bundle of at most kTrustBundleSizeLimit bytes exists, again
/// with the bundle added to the store, on a store context of its own whose
/// outcome (verdict, depth, certificate, chain) replaces the first; the
/// context libssl handed over is never set up again. Windows: through the
/// system's chain engine. The host name is checked by libcurl, which must
/// keep its peer and host checks on. Returns false when the check could
/// not be installed.
[[nodiscard]] bool installSystemTrust(void* tls_context);

}  // namespace velquarn

#endif  // VELQUARN_TRUST_H_
