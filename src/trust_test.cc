// Where the program looks for the system's trust store, and what it takes
// from what it finds there: the names OpenSSL's hashed lookup opens, the
// fixed lists of places, and the choice among them over an in-memory file
// system laid out as the distributions lay theirs.
#include "trust.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace velquarn {
namespace {

TEST(IsHashedCertificateName, OnlyWhatTheHashedLookupOpens) {
  static const char* const hashed[] = {
      "5ad8a5d6.0",
      "002c0b4f.1",  // a second certificate under the same subject hash
      "0a775a30.12",
  };
  for (const char* name : hashed) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isHashedCertificateName(name));
  }
  static const char* const other[] = {
      "5ad8a5d6.r0",  // a revocation list
      "5AD8A5D6.0",   // OpenSSL writes the hash in lower case only
      "5ad8a5d6",
      "5ad8a5d6.",
      "5ad8a5d.0",
      "5ad8a5d61.0",
      "5ad8a5g6.0",
      "5ad8a5d6_0",
      "5ad8a5d6.0.pem",
      "5ad8a5d6.-1",
      "ca-certificates.crt",
      "GlobalSign_Root_R46.pem",
      "",
  };
  for (const char* name : other) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isHashedCertificateName(name));
  }
}

TEST(TrustStoreCandidates, TheFixedListsWithTheLibrarysOwnFirst) {
  const std::vector<std::string> bundles = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/cacert.pem",
      "/etc/ssl/cert.pem",
      "/opt/etc/ssl/certs/ca-certificates.crt",
      "/etc/ssl/certs/cacert.pem",
  };
  const std::vector<std::string> directories = {"/etc/ssl/certs",
                                                "/etc/pki/tls/certs"};
  // A library built without paths of its own: the lists stand alone.
  EXPECT_EQ(bundleCandidates(""), bundles);
  EXPECT_EQ(directoryCandidates(""), directories);
  // Debian's libcurl names the first of each: nothing is tried twice.
  EXPECT_EQ(bundleCandidates("/etc/ssl/certs/ca-certificates.crt"), bundles);
  EXPECT_EQ(directoryCandidates("/etc/ssl/certs"), directories);
  // A library built for another place tries that first.
  std::vector<std::string> elsewhere = bundles;
  elsewhere.insert(elsewhere.begin(), "/usr/local/etc/ca.pem");
  EXPECT_EQ(bundleCandidates("/usr/local/etc/ca.pem"), elsewhere);
  EXPECT_EQ(directoryCandidates("/etc/pki/tls/certs"),
            (std::vector<std::string>{"/etc/pki/tls/certs", "/etc/ssl/certs"}));
}

/// A file system of a table: files with their sizes, directories with their
/// names (as after following links); every other path is missing.
class TableView : public StoreView {
 public:
  std::map<std::string, int> files;
  std::map<std::string, std::vector<std::string>> directories;

  bool isNonEmptyFile(const std::string& path) const override {
    auto file = files.find(path);
    return file != files.end() && file->second > 0;
  }
  bool listDirectory(const std::string& path,
                     std::vector<std::string>* names) const override {
    auto directory = directories.find(path);
    if (directory == directories.end()) return false;
    *names = directory->second;
    return true;
  }
};

TEST(ChooseTrustStore, TheFirstBundleAndTheFirstHashedDirectory) {
  const std::vector<std::string> debian_names = {
      "ca-certificates.crt", "ACCVRAIZ1.pem", "a94d09e5.0", "b7a5b843.0"};
  const struct {
    const char* name;
    std::map<std::string, int> files;
    std::map<std::string, std::vector<std::string>> directories;
    std::string built_in_bundle;
    std::string built_in_directory;
    TrustStore expected;
  } cases[] = {
      {"Debian, as libcurl was built",
       {{"/etc/ssl/certs/ca-certificates.crt", 220000}},
       {{"/etc/ssl/certs", debian_names}},
       "/etc/ssl/certs/ca-certificates.crt",
       "/etc/ssl/certs",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}},
      {"Debian, a library without built-in paths",
       {{"/etc/ssl/certs/ca-certificates.crt", 220000}},
       {{"/etc/ssl/certs", debian_names}},
       "",
       "",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}},
      // /etc/ssl/certs is a link to /etc/pki/tls/certs, which holds the
      // bundle and the certificate files but no hashed name.
      {"Fedora",
       {{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", 210000},
        {"/etc/pki/tls/certs/ca-bundle.crt", 210000},
        {"/etc/ssl/certs/ca-bundle.crt", 210000}},
       {{"/etc/ssl/certs", {"ca-bundle.crt", "ca-bundle.trust.crt"}},
        {"/etc/pki/tls/certs", {"ca-bundle.crt", "ca-bundle.trust.crt"}}},
       "",
       "",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""}},
      {"RHEL 6, no extracted bundle",
       {{"/etc/pki/tls/certs/ca-bundle.crt", 210000}},
       {{"/etc/pki/tls/certs", {"ca-bundle.crt"}}},
       "",
       "",
       {"/etc/pki/tls/certs/ca-bundle.crt", ""}},
      {"openSUSE",
       {{"/etc/ssl/ca-bundle.pem", 200000}},
       {{"/etc/ssl/certs", {"ACCVRAIZ1.pem", "a94d09e5.0"}}},
       "",
       "",
       {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"}},
      {"Alpine, before its Debian-style copy is made",
       {{"/etc/ssl/cert.pem", 200000}},
       {},
       "",
       "",
       {"/etc/ssl/cert.pem", ""}},
      {"OpenELEC",
       {{"/etc/pki/tls/cacert.pem", 1}},
       {},
       "",
       "",
       {"/etc/pki/tls/cacert.pem", ""}},
      {"Entware",
       {{"/opt/etc/ssl/certs/ca-certificates.crt", 200000}},
       {},
       "",
       "",
       {"/opt/etc/ssl/certs/ca-certificates.crt", ""}},
      {"the last bundle name",
       {{"/etc/ssl/certs/cacert.pem", 200000}},
       {{"/etc/ssl/certs", {"cacert.pem"}}},
       "",
       "",
       {"/etc/ssl/certs/cacert.pem", ""}},
      {"hashed names alone, no bundle anywhere",
       {},
       {{"/etc/ssl/certs", {"ACCVRAIZ1.pem", "a94d09e5.0"}}},
       "/etc/ssl/certs/ca-certificates.crt",
       "/etc/ssl/certs",
       {"", "/etc/ssl/certs"}},
      {"hashed names in the second directory",
       {},
       {{"/etc/ssl/certs", {"README"}}, {"/etc/pki/tls/certs", {"a94d09e5.0"}}},
       "",
       "",
       {"", "/etc/pki/tls/certs"}},
      {"an empty bundle is passed over",
       {{"/etc/ssl/certs/ca-certificates.crt", 0}, {"/etc/ssl/cert.pem", 9}},
       {},
       "",
       "",
       {"/etc/ssl/cert.pem", ""}},
      {"revocation lists name no certificate",
       {},
       {{"/etc/ssl/certs", {"a94d09e5.r0"}}},
       "",
       "",
       {"", ""}},
      {"the library's own places come first",
       {{"/usr/local/ssl/cert.pem", 5},
        {"/etc/ssl/certs/ca-certificates.crt", 5}},
       {{"/usr/local/ssl/certs", {"a94d09e5.0"}},
        {"/etc/ssl/certs", {"b7a5b843.0"}}},
       "/usr/local/ssl/cert.pem",
       "/usr/local/ssl/certs",
       {"/usr/local/ssl/cert.pem", "/usr/local/ssl/certs"}},
      {"the library's own places missing",
       {{"/etc/ssl/certs/ca-certificates.crt", 5}},
       {{"/etc/ssl/certs", {"b7a5b843.0"}}},
       "/usr/local/ssl/cert.pem",
       "/usr/local/ssl/certs",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}},
      {"nothing at all", {}, {}, "", "", {"", ""}},
      {"an empty directory and an empty bundle",
       {{"/etc/ssl/certs/ca-certificates.crt", 0}},
       {{"/etc/ssl/certs", {}}},
       "",
       "",
       {"", ""}},
      {"places outside the lists are never looked at",
       {{"/etc/certs/ca.pem", 5}, {"/usr/share/ca-certificates/ca.crt", 5}},
       {{"/usr/lib/ssl/certs", {"a94d09e5.0"}}},
       "",
       "",
       {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableView view;
    view.files = c.files;
    view.directories = c.directories;
    TrustStore store =
        chooseTrustStore(bundleCandidates(c.built_in_bundle),
                         directoryCandidates(c.built_in_directory), view);
    EXPECT_EQ(store.bundle, c.expected.bundle);
    EXPECT_EQ(store.directory, c.expected.directory);
  }
}

}  // namespace
}  // namespace velquarn
