// The built program's check of TLS servers against the platform's own
// trust store: which chains it takes, for which host, and that an https
// proxy is checked for its own name. A throwaway authority is put in the
// store by the command that VELQUARN_TRUST_TOOL names ("add" or "remove"
// and a PEM file; for a Windows build, velquarn-windows-trust under Wine,
// which writes the machine's ROOT store), or for the Linux program in a
// copy of the system's store that it reads in a mount namespace of its own
// (testing/store_authority.h). Written for the Windows chain engine; the
// Linux program must give the same verdicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/process.h"
#include "testing/scripted_server.h"
#include "testing/store_authority.h"
#include "testing/trust_checks.h"

namespace velquarn {
namespace {

using testing::ChildResult;
using testing::Identity;
using testing::ScriptedServer;
using testing::Step;
using testing::TestCertificates;

constexpr char kModelsBody[] = R"({"object":"list","data":[]})";
constexpr char kRightNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

using ProgramWindowsTrust = testing::StoreAuthorityTest;

TEST_F(ProgramWindowsTrust, ServerChainsAreJudgedByTheStoreForTheHostOfTheUrl) {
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
    ScriptedServer server(testing::tlsServer(
        c.identity,
        {Step::send(testing::replyWithBody(kModelsBody)), Step::close()}));
    ASSERT_TRUE(server.listening());
    ChildResult r = models("https://" + std::string(c.host) + ":" +
                               std::to_string(server.port()) + "/v1",
                           {});
    server.stop();
    testing::expectModelsOnlyWhenTrusted(r, server, kModelsBody, c.trusted);
  }
}

// The proxy's own TLS connection comes before the tunnel: its certificate
// must be judged for the proxy's name, not the service's. The proxy here
// answers CONNECT and then closes, so every run ends in "request failed";
// what shows the verdict is whether the CONNECT reached it.
TEST_F(ProgramWindowsTrust, AnHttpsProxyIsCheckedForItsOwnName) {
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
    ScriptedServer proxy(testing::httpsProxyThatCloses(*c.identity));
    ASSERT_TRUE(proxy.listening());
    ChildResult r = models(
        "https://service.test/v1",
        {"HTTPS_PROXY=https://localhost:" + std::to_string(proxy.port())});
    proxy.stop();
    EXPECT_EQ(r.error, "request failed\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
    testing::expectConnectOnlyWhenTrusted(proxy, c.trusted);
  }
}

}  // namespace
}  // namespace velquarn
