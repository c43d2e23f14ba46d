// The program's trust in the system's store, end to end: the built program
// runs in a mount namespace of its own, over a stand-in for the system's
// certificate directory, against nghttpd (TLS 1.3 and HTTP/2) on loopback.
// The machine's own store is never changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/http2_server.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/system_store.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::Identity;
using testing::PeerProcess;
using testing::StoreContents;
using testing::TemporaryDirectory;
using testing::TestCertificates;

constexpr char kModels[] = R"({"object":"list","data":[{"id":"m"}]})";

class SystemTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(testing::makeTestCertificates());
    files_ = new TemporaryDirectory();
    files_->write("htdocs/v1/models", kModels);
  }
  static void TearDownTestSuite() {
    delete files_;
    delete certificates_;
  }

  /// nghttpd on 127.0.0.1, serving kModels at /v1/models and sending
  /// `chain_pem` (the server's certificate, then any intermediates).
  using Server = testing::Http2Server;
  static Server startServer(const std::string& name,
                            const std::string& chain_pem,
                            const std::string& key_pem) {
    return testing::startHttp2Server(*files_, name, {chain_pem, key_pem},
                                     files_->path() + "/htdocs");
  }

  static testing::ChildResult modelsThrough(const std::string& store,
                                            std::uint16_t port) {
    testing::ChildOptions options;
    options.arguments = {"models"};
    options.environment = {
        "VELQUARN_API_KEY=sk-trust-test",
        "VELQUARN_BASE_URL=https://localhost:" + std::to_string(port) + "/v1"};
    return testing::runWithSystemStore(store, options);
  }

  static TestCertificates* certificates_;
  static TemporaryDirectory* files_;
};
TestCertificates* SystemTrust::certificates_ = nullptr;
TemporaryDirectory* SystemTrust::files_ = nullptr;

TEST_F(SystemTrust, ServerIsVerifiedAgainstTheSystemStore) {
  ASSERT_TRUE(testing::programAvailable("nghttpd"))
      << "install nghttp2-server (scripts/deps test)";
  const TestCertificates& made = *certificates_;
  Server trusted =
      startServer("trusted", made.server.certificate_pem, made.server.key_pem);
  Server chained = startServer(
      "chained",
      made.chained.certificate_pem + made.intermediate.certificate_pem,
      made.chained.key_pem);
  Server chain_cut = startServer("chain-cut", made.chained.certificate_pem,
                                 made.chained.key_pem);
  Server wrong_name = startServer("wrong-name", made.wrong_name.certificate_pem,
                                  made.wrong_name.key_pem);
  Server expired = startServer("expired", made.expired.certificate_pem,
                               made.expired.key_pem);
  for (const Server* server :
       {&trusted, &chained, &chain_cut, &wrong_name, &expired}) {
    ASSERT_TRUE(testing::waitForListener(server->port, 5s))
        << server->process->log();
  }

  // Debian's layout: the machine's own anchors, as a bundle and under
  // hashed names, with or without the test authority.
  StoreContents contents;
  contents.authorities = {made.authority.certificate_pem};
  const std::string hashed =
      testing::makeSystemStore(*files_, "hashed", contents);
  contents.bundle = false;
  const std::string hashed_no_bundle =
      testing::makeSystemStore(*files_, "hashed-no-bundle", contents);
  // A system that ships the bundle alone; its certificate files stay, but
  // under no hashed name.
  contents.bundle = true;
  contents.hashed = false;
  const std::string bundle_only =
      testing::makeSystemStore(*files_, "bundle-only", contents);
  contents.authorities.clear();
  const std::string bundle_only_stranger =
      testing::makeSystemStore(*files_, "bundle-only-stranger", contents);
  contents.hashed = true;
  const std::string hashed_stranger =
      testing::makeSystemStore(*files_, "hashed-stranger", contents);

  const struct {
    const char* name;
    const std::string& store;
    const Server& server;
    bool trusted;
  } cases[] = {
      {"authority in the store", hashed, trusted, true},
      {"authority not in the store", hashed_stranger, trusted, false},
      {"server sends its intermediate, the root is in the store", hashed,
       chained, true},
      {"server leaves its intermediate out", hashed, chain_cut, false},
      {"name mismatch", hashed, wrong_name, false},
      {"expired certificate", hashed, expired, false},
      {"bundle alone, authority in it", bundle_only, trusted, true},
      {"bundle alone, authority not in it", bundle_only_stranger, trusted,
       false},
      {"bundle alone, intermediate sent", bundle_only, chained, true},
      // Where the directory is hashed the bundle is never read, so a store
      // that lost its bundle verifies all the same.
      {"hashed names, no bundle", hashed_no_bundle, trusted, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChildResult result = modelsThrough(c.store, c.server.port);
    EXPECT_EQ(result.exit_status, c.trusted ? 0 : 1);
    EXPECT_EQ(result.output, c.trusted ? kModels : "");
    EXPECT_EQ(result.error, c.trusted ? "" : "request failed\n");
  }
}

}  // namespace
}  // namespace velquarn
