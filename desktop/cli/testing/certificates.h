// Throwaway certificates for the TLS tests, made fresh in each test
// process; a temporary directory for the files that outside servers read
// them from; and copies of the system's trust store that the program reads
// in a mount namespace of its own, so that the machine's store never
// changes.
#ifndef VELQUARN_TESTING_CERTIFICATES_H_
#define VELQUARN_TESTING_CERTIFICATES_H_

#include <string>
#include <vector>

#include "process.h"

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

enum class Validity {
  kCurrent,  // from an hour ago for a day
  kExpired,  // for a day that ended an hour ago
};

/// A further server identity for `names` (a subjectAltName value such as
/// "DNS:service.test"), issued by `authority`: one of makeTestCertificates'
/// authorities or an intermediate one. Aborts the process if OpenSSL fails.
Identity issueServerIdentity(const Identity& authority,
                             const std::string& names,
                             Validity validity = Validity::kCurrent);

/// An intermediate authority issued by `authority`, itself able to issue
/// server identities. Aborts the process if OpenSSL fails.
Identity issueIntermediateAuthority(const Identity& authority);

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

/// The system's trust store as libcurl was built to read it: a directory
/// (CURLINFO_CAPATH; /etc/ssl/certs on Debian) that holds the bundle
/// (CURLINFO_CAINFO; its ca-certificates.crt).
struct SystemStorePaths {
  std::string directory;
  std::string bundle_name;  // the bundle's name inside `directory`
};

/// libcurl's built-in paths. Aborts the process when libcurl has none, or
/// its bundle lies outside its directory: one bind mount could not then
/// stand in for the whole store.
SystemStorePaths systemStorePaths();

/// What a stand-in for the system's trust store holds.
struct StoreContents {
  /// Start from a copy of the machine's own store: its certificate files,
  /// hashed names and bundle (links copied as links).
  bool system_anchors = true;
  /// PEM authorities added as update-ca-certificates adds them: each as a
  /// file of its own, and at the end of the bundle.
  std::vector<std::string> authorities;
  /// Name every certificate file under its subject hash (openssl rehash);
  /// false: no hashed name is left in the directory.
  bool hashed = true;
  /// Keep the bundle; false: the directory holds none.
  bool bundle = true;
};

/// Builds a stand-in store in the directory `name` of `files` and returns
/// its path. Aborts the process when the store cannot be made.
std::string makeSystemStore(TemporaryDirectory& files, const std::string& name,
                            const StoreContents& contents);

/// Runs the program under test with `options`, in a mount namespace of its
/// own in which `store` (from makeSystemStore) is mounted over the system's
/// certificate directory. Needs unshare and mount (util-linux, mount) and
/// the right to mount (root, or root of a user namespace).
ChildResult runWithSystemStore(const std::string& store,
                               const ChildOptions& options);

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_CERTIFICATES_H_
