// The built program's check of TLS servers against the platform's own
// trust store: which chains it takes, for which host, and that an https
// proxy is checked for its own name. A throwaway authority is put in the
// store by the command that VELQUARN_TRUST_TOOL names ("add" or "remove"
// and a PEM file; for a Windows build, velquarn-windows-trust under Wine,
// which writes the machine's ROOT store). Without it, as for the Linux
// program, whose store is the machine's, the tests are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/process.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::Identity;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::Step;
using testing::TemporaryDirectory;
using testing::TestCertificates;

constexpr char kModelsBody[] = R"({"object":"list","data":[]})";
constexpr char kRightNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

std::string trustTool() {
  const char* tool = std::getenv("VELQUARN_TRUST_TOOL");
  return tool != nullptr ? tool : "";
}

class WindowsTrust : public ::testing::Test {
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
      added_ = false;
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

  static ChildResult models(const std::string& base_url,
                            const std::vector<std::string>& more_environment) {
    ChildOptions options;
    options.arguments = {"models"};
    options.environment = {"VELQUARN_BASE_URL=" + base_url,
                           "VELQUARN_API_KEY=sk-trust"};
    options.environment.insert(options.environment.end(),
                               more_environment.begin(),
                               more_environment.end());
    return testing::runChild(testing::programPath(), options);
  }

  static TestCertificates* certificates_;
  static TemporaryDirectory* files_;
  static std::string authority_file_;
  static bool added_;
};

TestCertificates* WindowsTrust::certificates_ = nullptr;
TemporaryDirectory* WindowsTrust::files_ = nullptr;
std::string WindowsTrust::authority_file_;
bool WindowsTrust::added_ = false;

TEST_F(WindowsTrust, ServerChainsAreJudgedByTheStoreForTheHostOfTheUrl) {
  const TestCertificates& made = *certificates_;
  const Identity intermediate =
      testing::issueIntermediateAuthority(made.authority);
  const Identity below_intermediate =
      testing::issueServerIdentity(intermediate, kRightNames);
  const Identity with_intermediate = {
      below_intermediate.certificate_pem + intermediate.certificate_pem,
      below_intermediate.key_pem};
  const struct {
    const char* name;
    Identity identity;
    const char* host;
    bool trusted;
  } cases[] = {
      {"issued by the authority in the store", made.server, "localhost", true},
      {"an IP address that the certificate names", made.server, "127.0.0.1",
       true},
      {"through an intermediate sent along, only the root in the store",
       with_intermediate, "localhost", true},
      {"without the intermediate it needs", below_intermediate, "localhost",
       false},
      {"issued by an authority that is not in the store", made.untrusted,
       "localhost", false},
      {"for another name", made.wrong_name, "localhost", false},
      {"an IP address that the certificate does not name",
       testing::issueServerIdentity(made.authority, "DNS:localhost"),
       "127.0.0.1", false},
      {"expired",
       testing::issueServerIdentity(made.authority, kRightNames,
                                    testing::Validity::kExpired),
       "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = c.identity;
    options.script = {Step::send(testing::replyWithBody(kModelsBody)),
                      Step::close()};
    ScriptedServer server(options);
    ASSERT_TRUE(server.listening());
    ChildResult r = models("https://" + std::string(c.host) + ":" +
                               std::to_string(server.port()) + "/v1",
                           {});
    server.stop();
    if (c.trusted) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.exit_status, 0);
      EXPECT_EQ(r.output, kModelsBody);
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      EXPECT_EQ(r.error, "request failed\n");
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.output, "");
      // Refused in the handshake: the request, and the key in it, never
      // left the program.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// The proxy's own TLS connection comes before the tunnel: its certificate
// must be judged for the proxy's name, not the service's. The proxy here
// answers CONNECT and then closes, so every run ends in "request failed";
// what shows the verdict is whether the CONNECT reached it.
TEST_F(WindowsTrust, AnHttpsProxyIsCheckedForItsOwnName) {
  const TestCertificates& made = *certificates_;
  const struct {
    const char* name;
    const Identity* identity;
    bool trusted;
  } cases[] = {
      {"issued for the proxy's name by the authority in the store",
       &made.server, true},
      {"for another name", &made.wrong_name, false},
      {"issued by an authority that is not in the store", &made.untrusted,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.tls = *c.identity;
    options.script = {Step::send("HTTP/1.1 200 Connection established\r\n\r\n"),
                      Step::close()};
    ScriptedServer proxy(options);
    ASSERT_TRUE(proxy.listening());
    ChildResult r = models(
        "https://service.test/v1",
        {"HTTPS_PROXY=https://localhost:" + std::to_string(proxy.port())});
    proxy.stop();
    EXPECT_EQ(r.error, "request failed\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
    std::vector<std::string> requests = proxy.requests();
    if (c.trusted) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].rfind("CONNECT service.test:443 HTTP/1.1\r\n", 0),
                0u)
          << requests[0];
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

}  // namespace
}  // namespace velquarn
