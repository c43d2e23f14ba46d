// Whether a certificate directory can be read lazily: the names OpenSSL's
// hashed lookup opens, and the search of a real directory for them.
#include "trust_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/certificates.h"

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

TEST(HoldsHashedCertificates, LooksForOneHashedName) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> links;  // to the first file
    bool hashed;
  } cases[] = {
      {"a hashed link among many files",
       {"Root_00.pem", "Root_01.pem", "Root_02.pem", "Root_03.pem",
        "Root_04.pem", "Root_05.pem", "Root_06.pem", "Root_07.pem",
        "ca-certificates.crt"},
       {"9c2e9f2b.0"},
       true},
      {"a hashed file, no link", {"9c2e9f2b.0"}, {}, true},
      {"a bundle and certificate files only",
       {"ca-certificates.crt", "Root_00.pem", "Root_01.pem"},
       {},
       false},
      {"revocation lists only", {"Root_00.pem"}, {"9c2e9f2b.r0"}, false},
      {"empty", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TemporaryDirectory directory;
    for (const std::string& file : c.files) directory.write(file, "x");
    for (const std::string& link : c.links) {
      std::filesystem::create_symlink(c.files.front(),
                                      directory.path() + "/" + link);
    }
    EXPECT_EQ(holdsHashedCertificates(directory.path()), c.hashed);
  }
  testing::TemporaryDirectory directory;
  EXPECT_FALSE(holdsHashedCertificates(directory.path() + "/missing"));
  EXPECT_FALSE(holdsHashedCertificates(directory.write("5ad8a5d6.0", "x")))
      << "a file is no directory";
}

}  // namespace
}  // namespace velquarn
