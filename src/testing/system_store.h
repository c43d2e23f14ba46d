// Copies of the system's trust store that the program reads in a mount
// namespace of its own, so that the machine's store never changes.
#ifndef VELQUARN_TESTING_SYSTEM_STORE_H_
#define VELQUARN_TESTING_SYSTEM_STORE_H_

#include <string>
#include <vector>

#include "certificates.h"
#include "process.h"

namespace velquarn::testing {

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
  /// PEM authorities appended to the bundle alone, under no name in the
  /// directory, as `cat ca.crt >> bundle` adds them.
  std::vector<std::string> bundle_only_authorities;
  /// PEM authorities in the directory alone, each as a file of its own,
  /// left out of the bundle.
  std::vector<std::string> directory_only_authorities;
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

/// The text of the machine's own bundle (libcurl's built-in one).
std::string systemBundle();

/// Builds a copy of the machine's /etc in the directory `name` of `files`,
/// without any trust store: neither /etc/ssl/certs nor a bundle at any of
/// the places the program looks. Files that cannot be read are left out.
/// Returns the copy's path; a test lays out a distribution's store in it.
/// Aborts the process when the copy cannot be made.
std::string makeEtcWithoutStore(TemporaryDirectory& files,
                                const std::string& name);

/// Runs the program under test with `options`, in a mount namespace of its
/// own in which `store` (from makeSystemStore) is mounted over the system's
/// certificate directory. `prefix` goes before the program (a tracer);
/// `program`, when not empty, runs in place of the program under test.
/// Needs unshare and mount (util-linux, mount) and the right to mount
/// (root, or root of a user namespace).
ChildResult runWithSystemStore(const std::string& store,
                               const ChildOptions& options,
                               const std::vector<std::string>& prefix = {},
                               const std::string& program = {});

/// The same, with `etc` (from makeEtcWithoutStore) mounted over /etc.
ChildResult runWithEtc(const std::string& etc, const ChildOptions& options);

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_SYSTEM_STORE_H_
