// A fixture for the tests of the built program that trust a throwaway
// authority through the platform's own store. VELQUARN_TRUST_TOOL names a
// command that takes "add" or "remove" and a PEM file (for a Windows
// build, velquarn-windows-trust under Wine, which writes the machine's
// ROOT store). Without it, the Linux program runs in a mount namespace of
// its own over a copy of the system's certificate directory that holds the
// authority (system_store.h), so the machine's store never changes; a
// Windows program without it skips every test of the suite.
#ifndef VELQUARN_TESTING_STORE_AUTHORITY_H_
#define VELQUARN_TESTING_STORE_AUTHORITY_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "certificates.h"
#include "process.h"
#include "system_store.h"

namespace velquarn::testing {

class StoreAuthorityTest : public ::testing::Test {
 protected:
  /// Adds the authority of testCertificates() to the store.
  static void SetUpTestSuite() { setUpStore({}); }

  /// Takes the authorities out of the store again.
  static void TearDownTestSuite() {
    for (const std::string& file : added_) {
      ChildResult removed = trust("remove", file);
      EXPECT_EQ(removed.exit_status, 0) << removed.error;
    }
    added_.clear();
    all_added_ = false;
    store_.clear();
    files_.reset();
  }

  /// SetUpTestSuite, with the PEM authorities `more_authorities` put in the
  /// store beside the test authority: for a suite of its own that needs
  /// them.
  static void setUpStore(const std::vector<std::string>& more_authorities) {
    if (trustTool().empty() && programIsWindows()) return;
    files_.emplace();
    std::vector<std::string> authorities = {
        testCertificates().authority.certificate_pem};
    authorities.insert(authorities.end(), more_authorities.begin(),
                       more_authorities.end());
    if (trustTool().empty()) {
      StoreContents contents;
      contents.authorities = authorities;
      store_ = makeSystemStore(*files_, "store", contents);
      return;
    }
    all_added_ = true;
    for (std::size_t i = 0; i < authorities.size(); ++i) {
      std::string file = files_->write(
          "authority-" + std::to_string(i) + ".pem", authorities[i]);
      if (trust("add", file).exit_status != 0) {
        all_added_ = false;
        break;
      }
      added_.push_back(file);
    }
  }

  void SetUp() override {
    if (trustTool().empty() && programIsWindows()) {
      GTEST_SKIP() << "VELQUARN_TRUST_TOOL is not set: the Windows program's "
                      "trust store cannot be changed by this test";
    }
    ASSERT_TRUE(all_added_ || !store_.empty())
        << "an authority could not be added to the store";
  }

  /// The program under test asked for the models at `base_url`, with
  /// `more_environment` beside the base URL and the key.
  static ChildResult models(
      const std::string& base_url,
      const std::vector<std::string>& more_environment = {}) {
    return runTrusted(programPath(),
                      programOptions({.base_url = base_url,
                                      .key = "sk-trust",
                                      .environment = more_environment}));
  }

  /// `program` run with `options`, over the stand-in store when there is
  /// one.
  static ChildResult runTrusted(const std::string& program,
                                const ChildOptions& options) {
    if (!store_.empty())
      return runWithSystemStore(store_, options, {}, program);
    return runChild(program, options);
  }

  /// The suite's files: the store or the authorities' files, and what its
  /// tests write.
  static inline std::optional<TemporaryDirectory> files_;

 private:
  static std::string trustTool() {
    const char* tool = std::getenv("VELQUARN_TRUST_TOOL");
    return tool != nullptr ? tool : "";
  }

  static ChildResult trust(const std::string& action, const std::string& file) {
    ChildOptions options;
    options.arguments = {action, file};
    ChildResult result = runChild(trustTool(), options);
    EXPECT_EQ(result.exit_status, 0) << action << ": " << result.error;
    return result;
  }

  // The files of the authorities that the tool added, to remove them.
  static inline std::vector<std::string> added_;
  static inline bool all_added_ = false;
  // The Linux program's stand-in store, when no tool changes the real one.
  static inline std::string store_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_STORE_AUTHORITY_H_
