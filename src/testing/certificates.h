// Throwaway certificates for the TLS tests, made fresh in each test
// process, and a temporary directory for the files that outside servers
// read them from.
#ifndef VELQUARN_TESTING_CERTIFICATES_H_
#define VELQUARN_TESTING_CERTIFICATES_H_

#include <string>

namespace velquarn::testing {

/// A certificate and its private key, both PEM.
struct Identity {
  /// The certificate, followed by any intermediates that a server sends
  /// with it.
  std::string certificate_pem;
  std::string key_pem;
};

/// A certificate authority that a test trusts, one that it does not, and
/// server identities issued by them.
struct TestCertificates {
  Identity authority;
  /// The authority that issued `untrusted`.
  Identity untrusted_authority;
  /// For "localhost", 127.0.0.1 and ::1, issued by `authority`.
  Identity server;
  /// For "wrong.invalid" only, issued by `authority`.
  Identity wrong_name;
  /// For the right names, issued by an authority that nobody trusts.
  Identity untrusted;
  /// An intermediate authority issued by `authority`.
  Identity intermediate;
  /// For the right names, issued by `intermediate`; a server sends it
  /// followed by intermediate.certificate_pem.
  Identity chained;
  /// For the right names, issued by `authority`, expired an hour ago.
  Identity expired;
};

/// Makes a fresh set of EC P-256 keys and certificates, valid from an hour
/// ago for a day (`expired` apart). Aborts the process if OpenSSL fails.
TestCertificates makeTestCertificates();

/// The set of this test program: made by makeTestCertificates at the first
/// call and the same for every suite after, so that the keys are made once.
/// A test that needs an authority that no other trusts makes a set of its
/// own.
const TestCertificates& testCertificates();

enum class Validity {
  kCurrent,  // from an hour ago for a day
  kExpired,  // for a day that ended an hour ago
};

/// The server's key.
enum class KeyType {
  kEcP256,
  kRsa1024,  // below what TLS clients accept at OpenSSL's security level 2
  kRsa2048,
};

/// The digest a certificate is signed with.
enum class Digest {
  kSha256,
  kSha1,  // below what TLS clients accept at OpenSSL's security level 2
};

/// A further server identity for `names` (a subjectAltName value such as
/// "DNS:service.test"), issued by `authority`: one of makeTestCertificates'
/// authorities or an intermediate one. Aborts the process if OpenSSL fails.
Identity issueServerIdentity(const Identity& authority,
                             const std::string& names,
                             Validity validity = Validity::kCurrent,
                             KeyType key_type = KeyType::kEcP256);

/// What sets a further certificate apart: its validity, key, digest and
/// issuer URL.
struct IdentityDetails {
  Validity validity = Validity::kCurrent;
  KeyType key_type = KeyType::kEcP256;
  Digest digest = Digest::kSha256;
  /// Where a client could fetch the issuer's certificate (an
  /// authorityInfoAccess caIssuers URL); none when empty.
  std::string issuer_url;
};
Identity issueServerIdentity(const Identity& authority,
                             const std::string& names,
                             const IdentityDetails& details);

/// Like issueServerIdentity, with the extended key usage of a TLS client's
/// certificate (clientAuth) in place of a server's: no TLS client may
/// accept it from a server.
Identity issueClientOnlyIdentity(const Identity& authority,
                                 const std::string& names);

/// An intermediate authority issued by `authority`, itself able to issue
/// server identities. Aborts the process if OpenSSL fails.
Identity issueIntermediateAuthority(const Identity& authority);
/// The same with `details` (its validity, key, digest and issuer URL).
Identity issueIntermediateAuthority(const Identity& authority,
                                    const IdentityDetails& details);

/// A new self-signed authority named `common_name`, with a key of
/// `key_type`, able to issue server identities. Aborts the process if
/// OpenSSL fails.
Identity makeAuthority(const std::string& common_name, KeyType key_type);

/// The DER encoding of the first certificate in `pem`. Aborts the process
/// if it cannot be read.
std::string certificateDer(const std::string& pem);

/// `authority` (one of makeTestCertificates' authorities) issued again by
/// itself: the same key and name, another serial number, valid as
/// `validity` says, as when a root is renewed. What it issued verifies
/// against either copy while that copy is valid.
std::string renewAuthority(const Identity& authority, Validity validity);

/// A directory under $TMPDIR (or /tmp), removed with its files when the
/// object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  /// Writes `content` to `name` inside the directory (creating the
  /// directories on the way) and returns the file's full path.
  std::string write(const std::string& name, const std::string& content);

 private:
  std::string path_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_CERTIFICATES_H_
