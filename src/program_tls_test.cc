// The built program over TLS, trusting a throwaway authority the way the
// platform trusts one: through the system's own store, not a file handed
// to the program. For a Windows build, VELQUARN_TRUST_TOOL names a command
// (velquarn-windows-trust under Wine) that adds the authority to the
// machine's ROOT store and removes it afterwards; the Linux program runs
// over a copy of the system's store that holds it, in a mount namespace
// of its own (testing/store_authority.h).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/http2_server.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/scripted_server.h"
#include "testing/store_authority.h"
#include "testing/trust_checks.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::ChildResult;
using testing::PeerProcess;
using testing::testCertificates;

class ProgramTls : public testing::StoreAuthorityTest {
 protected:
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
};

TEST_F(ProgramTls, AuthorityInTheStoreIsTrustedOverTls13) {
  ASSERT_TRUE(testing::programAvailable("openssl"));
  std::string port;
  auto peer = statusServer(testCertificates().server, "trusted", &port);
  ASSERT_FALSE(port.empty()) << peer->log();
  ChildResult r = models("https://localhost:" + port + "/v1");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  // The server's own account of the session.
  EXPECT_NE(r.output.find("New, TLSv1.3, Cipher is"), std::string::npos)
      << r.output;
}

TEST_F(ProgramTls, CertificatesTheStoreDoesNotVouchForAreRefused) {
  ASSERT_TRUE(testing::programAvailable("openssl"));
  const struct {
    const char* name;
    const testing::Identity* identity;
  } cases[] = {
      {"unknown authority", &testCertificates().untrusted},
      {"name mismatch", &testCertificates().wrong_name},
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

// Every build holds servers to the same minimum strength (OpenSSL's
// security level 2): a 1024-bit RSA key is refused even when a trusted
// authority vouches for it, before the request, and the key in it, leaves
// the program. The 2048-bit key from the same authority shows that the
// refusal is the key's. No OpenSSL configuration file lowers the floor,
// not even one that OPENSSL_CONF names.
TEST_F(ProgramTls, WeakServerKeysAreRefusedBeforeTheRequest) {
  const std::string lowered =
      files_->write("weak/openssl.cnf",
                    "openssl_conf = openssl_init\n"
                    "[openssl_init]\n"
                    "ssl_conf = ssl_section\n"
                    "[ssl_section]\n"
                    "system_default = weakest\n"
                    "[weakest]\n"
                    "MinProtocol = TLSv1\n"
                    "CipherString = DEFAULT:@SECLEVEL=0\n");
  const struct {
    const char* name;
    testing::KeyType key_type;
    std::vector<std::string> environment;
    bool trusted;
  } cases[] = {
      {"RSA, 1024 bits", testing::KeyType::kRsa1024, {}, false},
      {"RSA, 2048 bits", testing::KeyType::kRsa2048, {}, true},
      {"RSA, 1024 bits, OPENSSL_CONF at security level 0",
       testing::KeyType::kRsa1024,
       {"OPENSSL_CONF=" + lowered},
       false},
      {"RSA, 2048 bits, OPENSSL_CONF at security level 0",
       testing::KeyType::kRsa2048,
       {"OPENSSL_CONF=" + lowered},
       true},
  };
  const std::string body = R"({"object":"list","data":[]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server(testing::tlsServer(
        testing::issueServerIdentity(testCertificates().authority,
                                     "DNS:localhost,IP:127.0.0.1,IP:::1",
                                     testing::Validity::kCurrent, c.key_type),
        {testing::Step::send(testing::replyWithBody(body)),
         testing::Step::close()}));
    ASSERT_TRUE(server.listening());
    ChildResult r =
        models("https://localhost:" + std::to_string(server.port()) + "/v1",
               c.environment);
    server.stop();
    testing::expectModelsOnlyWhenTrusted(r, server, body, c.trusted);
  }
}

TEST_F(ProgramTls, Http2IsChosenByAlpn) {
  ASSERT_TRUE(testing::programAvailable("nghttpd"))
      << "install nghttp2-server (scripts/deps test)";
  const std::string models_body = R"({"object":"list","data":[]})";
  files_->write("h2/htdocs/v1/models", models_body);
  // nghttpd speaks nothing but HTTP/2, so a reply at all shows that ALPN
  // chose it; the log (-v) shows the frames.
  testing::Http2Server server =
      testing::startHttp2Server(*files_, "h2", testCertificates().server,
                                files_->path() + "/h2/htdocs", {"-v"});
  PeerProcess& peer = *server.process;
  ASSERT_TRUE(testing::waitForListener(server.port, 5s)) << peer.log();
  ChildResult r =
      models("https://localhost:" + std::to_string(server.port) + "/v1");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, models_body);
  EXPECT_TRUE(peer.waitForLog(":path: /v1/models", 5s)) << peer.log();
  EXPECT_NE(peer.log().find("recv HEADERS frame"), std::string::npos);
}

}  // namespace
}  // namespace velquarn
