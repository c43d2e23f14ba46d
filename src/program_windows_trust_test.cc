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

#include <functional>
#include <memory>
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
  const TestCertificates& made = testing::testCertificates();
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
  const TestCertificates& made = testing::testCertificates();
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

// The key and signature rules (OpenSSL's security level 2: RSA keys of
// 2048 bits or more, no SHA-1 signatures) apply to the chain that the
// store's check builds, the anchor's key included and the anchor's own
// signature exempt, and to nothing the chain does not use. And the chain
// is built from what the store holds and the server sent, nothing more:
// an issuer that only a URL in the server's certificate offers is not
// fetched, so the chain is refused and the URL never hears of it.
class ProgramWindowsChainRules : public testing::StoreAuthorityTest {
 protected:
  static void SetUpTestSuite() {
    weak_root_ = std::make_unique<Identity>(testing::makeAuthority(
        "velquarn test 1024-bit root", testing::KeyType::kRsa1024));
    setUpStore({weak_root_->certificate_pem});
  }
  static void TearDownTestSuite() {
    StoreAuthorityTest::TearDownTestSuite();
    weak_root_.reset();
  }
  // A root with a 1024-bit RSA key, in the store beside the test authority.
  static inline std::unique_ptr<Identity> weak_root_;
};

testing::IdentityDetails withKey(testing::KeyType key_type) {
  testing::IdentityDetails details;
  details.key_type = key_type;
  return details;
}

testing::IdentityDetails withDigest(testing::Digest digest) {
  testing::IdentityDetails details;
  details.digest = digest;
  return details;
}

testing::IdentityDetails withIssuerUrl(const std::string& issuer_url) {
  testing::IdentityDetails details;
  details.issuer_url = issuer_url;
  return details;
}

TEST_F(ProgramWindowsChainRules, KeysAndSignaturesOfTheBuiltChainOnly) {
  const TestCertificates& made = testing::testCertificates();
  const Identity& weak_root = *weak_root_;
  using testing::Digest;
  using testing::KeyType;
  // Certificates that no chain of the test authority uses.
  const std::string unrelated_rsa1024 =
      testing::issueServerIdentity(made.untrusted_authority,
                                   "DNS:unrelated.invalid",
                                   withKey(KeyType::kRsa1024))
          .certificate_pem;
  const std::string unrelated_sha1 =
      testing::issueServerIdentity(made.untrusted_authority,
                                   "DNS:unrelated.invalid",
                                   withDigest(Digest::kSha1))
          .certificate_pem;
  // A chain through `intermediate`, sent along with the leaf.
  const auto through = [&](const Identity& intermediate) {
    Identity leaf = testing::issueServerIdentity(intermediate, kRightNames);
    return Identity{leaf.certificate_pem + intermediate.certificate_pem,
                    leaf.key_pem};
  };
  // The issuer that the caIssuers URL of the last row serves.
  const Identity intermediate =
      testing::issueIntermediateAuthority(made.authority);
  const struct {
    const char* name;
    // The server's chain; `issuer_url` serves `intermediate`.
    std::function<Identity(const std::string& issuer_url)> chain;
    bool trusted;
  } cases[] = {
      {"anchored at a root with a 1024-bit RSA key in the store",
       [&](const std::string&) {
         return testing::issueServerIdentity(weak_root, kRightNames);
       },
       false},
      {"that root sent along as well",
       [&](const std::string&) {
         Identity leaf = testing::issueServerIdentity(weak_root, kRightNames);
         return Identity{leaf.certificate_pem + weak_root.certificate_pem,
                         leaf.key_pem};
       },
       false},
      {"a good chain and an unrelated 1024-bit RSA certificate after it",
       [&](const std::string&) {
         return Identity{made.server.certificate_pem + unrelated_rsa1024,
                         made.server.key_pem};
       },
       true},
      {"a good chain and an unrelated SHA-1-signed certificate after it",
       [&](const std::string&) {
         return Identity{made.server.certificate_pem + unrelated_sha1,
                         made.server.key_pem};
       },
       true},
      {"through an intermediate with a 1024-bit RSA key",
       [&](const std::string&) {
         return through(testing::issueIntermediateAuthority(
             made.authority, withKey(KeyType::kRsa1024)));
       },
       false},
      {"through an intermediate signed with SHA-1",
       [&](const std::string&) {
         return through(testing::issueIntermediateAuthority(
             made.authority, withDigest(Digest::kSha1)));
       },
       false},
      {"a leaf signed with SHA-1 by the authority in the store",
       [&](const std::string&) {
         return testing::issueServerIdentity(made.authority, kRightNames,
                                             withDigest(Digest::kSha1));
       },
       false},
      {"without its intermediate, which the leaf's caIssuers URL offers",
       [&](const std::string& issuer_url) {
         return testing::issueServerIdentity(intermediate, kRightNames,
                                             withIssuerUrl(issuer_url));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer issuer_source(
        {Step::send(testing::replyWithBody(
             testing::certificateDer(intermediate.certificate_pem),
             "Content-Type: application/pkix-cert\r\n")),
         Step::close()});
    ASSERT_TRUE(issuer_source.listening());
    ScriptedServer server(testing::tlsServer(
        c.chain(issuer_source.url("/intermediate.cer")),
        {Step::send(testing::replyWithBody(kModelsBody)), Step::close()}));
    ASSERT_TRUE(server.listening());
    ChildResult r =
        models("https://localhost:" + std::to_string(server.port()) + "/v1");
    server.stop();
    issuer_source.stop();
    testing::expectModelsOnlyWhenTrusted(r, server, kModelsBody, c.trusted);
    EXPECT_EQ(issuer_source.connections(), 0)
        << "the program fetched the issuer named in the server's certificate";
  }
}

}  // namespace
}  // namespace velquarn
