// The built program through proxies that the process environment names:
// a CONNECT proxy of our own that records what it is asked, and tinyproxy
// in front of a service whose authority only the system store holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/connect_proxy.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/proxy_peers.h"
#include "testing/scripted_server.h"
#include "testing/system_store.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::ConnectProxy;
using testing::kServiceReply;
using testing::occurrences;
using testing::readFile;
using testing::ScriptedServer;
using testing::serviceUrl;

// Runs the built program as a child process with proxy variables in its environment, and judges
// each run by its exit status and streams together with what the peers recorded. The first test
// uses a proxy that answers CONNECT with 403, so the proxy's own records show whether a variable
// took effect. The second lets the tunnel reach a service and changes only the system store
// between runs, so the outcome depends on trust alone.
constexpr char kKey[] = "sk-proxy-test-5f1e2d";

class ProgramProxy : public testing::ProxyPeersTest {};

TEST_F(ProgramProxy, ProxyComesFromTheProcessEnvironment) {
  const struct {
    const char* name;
    std::vector<std::string> proxy_variables;  // "=PROXY": the proxy's URL
    bool proxied;
  } cases[] = {
      {"HTTPS_PROXY", {"HTTPS_PROXY=PROXY"}, true},
      {"https_proxy", {"https_proxy=PROXY"}, true},
      // Without a proxy the made-up name does not resolve.
      {"ALL_PROXY alone names no proxy",
       {"ALL_PROXY=PROXY", "all_proxy=PROXY"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(proxy.listening());
    std::vector<std::string> proxy_environment;
    // Taken by value because replace() edits the string. The search starts at the equals sign so
    // that the PROXY inside the variable's own name is left alone: in "HTTPS_PROXY=PROXY" it
    // starts at index 11 and replaces the five characters from index 12.
    for (std::string variable : c.proxy_variables) {
      proxy_environment.push_back(variable.replace(
          variable.find("PROXY", variable.find('=')), 5, proxy.url()));
    }
    testing::ChildResult result =
        testing::runProgram({.base_url = "https://service.test/v1",
                             .key = kKey,
                             .environment = proxy_environment});
    proxy.stop();
    // A refused tunnel and an unresolved name end the same way, so these three checks hold for
    // every case and cannot tell them apart; the proxy's records below do.
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.error, "request failed\n");
    EXPECT_EQ(result.output, "");
    if (c.proxied) {
      ASSERT_EQ(proxy.heads().size(), 1u);
      EXPECT_TRUE(proxy.heads()[0].starts_with(
          "CONNECT service.test:443 HTTP/1.1\r\nHost: service.test:443\r\n"))
          << proxy.heads()[0];
      // The CONNECT head reaches the proxy outside the tunnel, so the key must not be in it.
      EXPECT_EQ(proxy.heads()[0].find(kKey), std::string::npos);
    } else {
      EXPECT_EQ(proxy.connections(), 0);
    }
  }
}

TEST_F(ProgramProxy, TunnelsThroughTinyproxyTrustingTheSystemStore) {
  if (testing::programIsWindows()) {
    GTEST_SKIP() << "a Windows build asks its chain engine, not a store copy";
  }
  ASSERT_TRUE(testing::programAvailable("tinyproxy"))
      << "install tinyproxy (scripts/deps test)";
  std::unique_ptr<ScriptedServer> service = startService();
  Tinyproxy proxy = startTinyproxy("for-the-program", service->port(), "");
  // Without this wait a run could meet a proxy that is not listening yet, and fail with the same
  // "request failed" that the stranger case expects.
  ASSERT_TRUE(testing::waitForListener(proxy.port, 5s)) << proxy.process->log();

  // The program has no trust setting of its own, so each run gets a mount
  // namespace whose system store holds one authority, in a bundle alone.
  testing::StoreContents one_authority;
  one_authority.system_anchors = false;
  one_authority.hashed = false;
  one_authority.authorities = {readFile(ca_file_)};
  const std::string trusted =
      testing::makeSystemStore(*files_, "store-trusted", one_authority);
  // The other fields stay as set above, so the two stores differ only in the authority they hold.
  one_authority.authorities = {
      testing::makeTestCertificates().authority.certificate_pem};
  const std::string stranger =
      testing::makeSystemStore(*files_, "store-stranger", one_authority);
  const struct {
    const char* name;
    std::string store;
    int exit_status;
    std::string output;
    std::string error;
  } cases[] = {
      {"service's authority in the store", trusted, 0, kServiceReply, ""},
      {"another authority in the store", stranger, 1, "", "request failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChildResult result = testing::runWithSystemStore(
        c.store, testing::programOptions(
                     {.base_url = serviceUrl("service.test", *service),
                      .key = kKey,
                      .environment = {"HTTPS_PROXY=http://127.0.0.1:" +
                                      std::to_string(proxy.port)}}));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.error, c.error);
  }
  service->stop();
  // Two runs but one request: the run that does not trust the service gives up before it sends
  // one.
  EXPECT_EQ(service->requests().size(), 1u);
  // Both runs did ask for the tunnel, so the failing one failed behind the proxy and not on the
  // way to it.
  EXPECT_EQ(occurrences(readFile(proxy.log), "CONNECT service.test:"), 2)
      << readFile(proxy.log);
}

}  // namespace
}  // namespace velquarn
