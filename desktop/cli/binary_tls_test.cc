// The built program over TLS, trusting a throwaway authority the way the
// platform trusts one: through the system's own store, not a file handed
// to the program. For a Windows build, VELQUARN_TRUST_TOOL names a command
// (velquarn-windows-trust under Wine) that adds the authority to the
// machine's ROOT store and removes it afterwards. Without it, as for the
// Linux program, whose store is the machine's, the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "testing/certificates.h"
#include "testing/loopback.h"
#include "testing/process.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildResult;
using testing::PeerProcess;
using testing::TemporaryDirectory;
using testing::TestCertificates;

std::string trustTool() {
  const char* tool = std::getenv("VELQUARN_TRUST_TOOL");
  return tool ? tool : "";
}

class BinaryTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (trustTool().empty()) return;
    certificates_ = new TestCertificates(testing::makeTestCertificates());
    files_ = new TemporaryDirectory();
    authority_file_ = files_->write("authority.pem",
                                    certificates_->authority.certificate_pem);
    added_ = trust("add").exit_status == 0;
  }

  static void TearDownTestSuite() {
    if (added_) {
      ChildResult removed = trust("remove");
      EXPECT_EQ(removed.exit_status, 0) << removed.error;
    }
    delete files_;
    delete certificates_;
    files_ = nullptr;
    certificates_ = nullptr;
  }

  void SetUp() override {
    if (trustTool().empty()) {
      GTEST_SKIP() << "VELQUARN_TRUST_TOOL is not set: the program's trust "
                      "store cannot be changed by this test";
    }
    ASSERT_TRUE(added_) << "the authority could not be added to the store";
  }

  static ChildResult trust(const std::string& action) {
    ChildOptions options;
    options.arguments = {action, authority_file_};
    ChildResult result = testing::runChild(trustTool(), options);
    EXPECT_EQ(result.exit_status, 0) << action << ": " << result.error;
    return result;
  }

  static ChildResult models(const std::string& base_url) {
    ChildOptions options;
    options.arguments = {"models"};
    options.environment = {"VELQUARN_BASE_URL=" + base_url,
                           "VELQUARN_API_KEY=sk-tls"};
    return testing::runChild(testing::programPath(), options);
  }

  // openssl s_server offering TLS 1.3 only, answering every GET with a
  // page that names what was negotiated; its port, or 0.
  static std::unique_ptr<PeerProcess> statusServer(
      const testing::Identity& identity, const std::string& name,
      std::string* port) {
    std::string certificate =
        files_->write(name + "/server.pem", identity.certificate_pem);
    std::string key = files_->write(name + "/key.pem", identity.key_pem);
    auto peer = std::make_unique<PeerProcess>(
        std::vector<std::string>{"openssl", "s_server", "-accept",
                                 "127.0.0.1:0", "-cert", certificate, "-key",
                                 key, "-tls1_3", "-www"},
        files_->path() + "/" + name + "/log");
    std::smatch match;
    std::string log;
    if (peer->waitForLog("ACCEPT", 5s)) {
      log = peer->log();
      if (std::regex_search(log, match,
                            std::regex("ACCEPT 127.0.0.1:([0-9]+)"))) {
        *port = match[1].str();
      }
    }
    return peer;
  }

  static TestCertificates* certificates_;
  static TemporaryDirectory* files_;
  static std::string authority_file_;
  static bool added_;
};

TestCertificates* BinaryTls::certificates_ = nullptr;
TemporaryDirectory* BinaryTls::files_ = nullptr;
std::string BinaryTls::authority_file_;
bool BinaryTls::added_ = false;

TEST_F(BinaryTls, AuthorityInTheStoreIsTrustedOverTls13) {
  ASSERT_TRUE(testing::programAvailable("openssl"));
  std::string port;
  auto peer = statusServer(certificates_->server, "trusted", &port);
  ASSERT_FALSE(port.empty()) << peer->log();
  ChildResult r = models("https://localhost:" + port + "/v1");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  // The server's own account of the session.
  EXPECT_NE(r.output.find("New, TLSv1.3, Cipher is"), std::string::npos)
      << r.output;
}

TEST_F(BinaryTls, CertificatesTheStoreDoesNotVouchForAreRefused) {
  ASSERT_TRUE(testing::programAvailable("openssl"));
  const struct {
    const char* name;
    const testing::Identity* identity;
  } cases[] = {
      {"unknown authority", &certificates_->untrusted},
      {"name mismatch", &certificates_->wrong_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string port;
    auto peer = statusServer(*c.identity, c.name, &port);
    ASSERT_FALSE(port.empty()) << peer->log();
    ChildResult r = models("https://localhost:" + port + "/v1");
    EXPECT_EQ(r.error, "request failed\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(BinaryTls, Http2IsChosenByAlpn) {
  ASSERT_TRUE(testing::programAvailable("nghttpd"))
      << "install nghttp2-server (scripts/deps test)";
  const std::string models_body = R"({"object":"list","data":[]})";
  files_->write("h2/htdocs/v1/models", models_body);
  std::string certificate =
      files_->write("h2/server.pem", certificates_->server.certificate_pem);
  std::string key = files_->write("h2/key.pem", certificates_->server.key_pem);
  std::uint16_t port = testing::freeLoopbackPort();
  // nghttpd speaks nothing but HTTP/2, so a reply at all shows that ALPN
  // chose it; the log shows the frames.
  PeerProcess peer(
      {"nghttpd", "-v", "-a", "127.0.0.1", "-d", files_->path() + "/h2/htdocs",
       std::to_string(port), key, certificate},
      files_->path() + "/h2/log");
  ASSERT_TRUE(testing::waitForListener(port, 5s)) << peer.log();
  ChildResult r = models("https://localhost:" + std::to_string(port) + "/v1");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, models_body);
  EXPECT_TRUE(peer.waitForLog(":path: /v1/models", 5s)) << peer.log();
  EXPECT_NE(peer.log().find("recv HEADERS frame"), std::string::npos);
}

}  // namespace
}  // namespace velquarn
