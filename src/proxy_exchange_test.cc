// The exchange through proxies chosen from the environment, on the wire:
// tinyproxy for CONNECT tunnels, microsocks for SOCKS5, and a CONNECT
// proxy of our own that records what it is asked and answers as told.
//
// Everything runs on loopback in a network namespace of its own, where the
// made-up name "service.test" resolves nowhere: a request to it that
// succeeds went through a proxy. The third-party proxies run in a mount
// namespace whose /etc/hosts names service.test as 127.0.0.1, so that they,
// and only they, can resolve it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <strings.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "exchange.h"
#include "settings.h"
#include "testing/certificates.h"
#include "testing/connect_proxy.h"
#include "testing/fakes.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/proxy_peers.h"
#include "testing/scripted_server.h"
#include "testing/system_store.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ConnectProxy;
using testing::Identity;
using testing::kServiceReply;
using testing::occurrences;
using testing::PeerProcess;
using testing::ProxyScript;
using testing::readFile;
using testing::replyWithBody;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::serviceUrl;
using testing::Step;
using testing::TemporaryDirectory;

constexpr char kKey[] = "sk-proxy-test-5f1e2d";
/// libcurl counts time in whole milliseconds and may fire a limit a
/// millisecond before our clock says it is due.
constexpr milliseconds kClockSlack = 5ms;

// --- Test support ---

std::string base64(std::string_view text) {
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

/// The lines of a raw head that start with `name` and a colon, in any
/// letter case.
int linesNamed(const std::string& head, const std::string& name) {
  int count = 0;
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at > name.size() &&
        strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      ++count;
    }
  }
  return count;
}

struct Outcome {
  std::string message;  // "" for success
  std::string output;
  milliseconds elapsed{};
};

// --- The fixture: the peers, trusted through the in-process seam ---

class ProxyExchange : public testing::ProxyPeersTest {
 protected:
  /// Options that trust the test authority, read the proxy variables from
  /// `environment` alone, and end a stuck test within seconds.
  struct ProxyOptions : ExchangeOptions {
    EnvironmentLookup environment;
  };
  static ProxyOptions withEnvironment(
      std::map<std::string, std::string> environment) {
    ProxyOptions options;
    options.ca_file = ca_file_;
    options.time_limits.exchange = 10s;
    options.time_limits.tls_handshake = 2s;
    options.environment = [environment](const std::string& name) {
      auto it = environment.find(name);
      return it == environment.end() ? std::string() : it->second;
    };
    return options;
  }

  static Outcome exchange(const std::string& base_url,
                          const ProxyOptions& options) {
    ExchangeRequest request;
    request.command_word = "models";
    EXPECT_TRUE(baseUrlAllowed(base_url, &request.base_url)) << base_url;
    request.access_key = kKey;
    testing::MemorySink sink;
    auto start = std::chrono::steady_clock::now();
    std::optional<Error> error =
        performExchange(request, sink, options.environment, options);
    return {error ? error->message : "", sink.text(),
            std::chrono::duration_cast<milliseconds>(
                std::chrono::steady_clock::now() - start)};
  }
};

// --- Real proxies ---

TEST_F(ProxyExchange, TinyproxyTunnelsToANameOnlyItResolves) {
  ASSERT_TRUE(testing::programAvailable("tinyproxy"))
      << "install tinyproxy (scripts/deps test)";
  std::unique_ptr<ScriptedServer> service = startService();
  const std::string port = std::to_string(service->port());

  // One proxy open to all, one that wants basic credentials whose
  // password holds characters that the proxy URL must percent-encode.
  Tinyproxy open = startTinyproxy("open", service->port(), "");
  Tinyproxy guarded = startTinyproxy("guarded", service->port(),
                                     "BasicAuth velquarn s3cr3t-pa.ss_w0rd\n");
  for (const Tinyproxy* proxy : {&open, &guarded}) {
    ASSERT_TRUE(proxy->process->started());
    ASSERT_TRUE(testing::waitForListener(proxy->port, 5s))
        << proxy->process->log();
  }
  auto at = [](const Tinyproxy& proxy, const std::string& userinfo) {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(proxy.port);
  };
  // What tinyproxy logs of each request it reads.
  const std::string tunnel_asked = "CONNECT service.test:" + port + " HTTP/1.1";

  const struct {
    const char* name;
    std::string proxy_url;
    Tinyproxy* proxy;
    bool succeeds;
  } cases[] = {
      {"open proxy", at(open, ""), &open, true},
      {"percent-encoded credentials",
       at(guarded, "velq%75arn:s3cr3t%2Dpa%2Ess%5Fw0rd@"), &guarded, true},
      {"value without a scheme",
       "velquarn:s3cr3t-pa.ss_w0rd@127.0.0.1:" + std::to_string(guarded.port),
       &guarded, true},
      {"no credentials", at(guarded, ""), &guarded, false},
      {"wrong password", at(guarded, "velquarn:s3cr3t@"), &guarded, false},
  };
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = exchange(serviceUrl("service.test", *service),
                           withEnvironment({{"HTTPS_PROXY", c.proxy_url}}));
    if (c.succeeds) {
      ++expected_requests;
      EXPECT_EQ(run.message, "");
      EXPECT_EQ(run.output, kServiceReply);
    } else {
      EXPECT_EQ(run.message, kRequestFailedMessage);
      EXPECT_EQ(run.output, "");
    }
    EXPECT_LT(run.elapsed, 5s);
    // This very request reached tinyproxy, asking for the name.
    const int asked = ++c.proxy->tunnels_asked;
    auto give_up = std::chrono::steady_clock::now() + 2s;
    while (occurrences(readFile(c.proxy->log), tunnel_asked) < asked &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(occurrences(readFile(c.proxy->log), tunnel_asked), asked)
        << readFile(c.proxy->log);
  }
  service->stop();
  std::vector<std::string> requests = service->requests();
  ASSERT_EQ(requests.size(), expected_requests);
  for (const std::string& request : requests) {
    EXPECT_TRUE(request.starts_with("GET /v1/models HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("\r\nHost: service.test:" + port + "\r\n"),
              std::string::npos);
    EXPECT_NE(request.find(std::string("\r\nAuthorization: Bearer ") + kKey),
              std::string::npos);
    // Proxy credentials are for the proxy; the service never sees them.
    EXPECT_EQ(linesNamed(request, "Proxy-Authorization"), 0) << request;
  }
}

TEST_F(ProxyExchange, MicrosocksResolvesTheNameForSocks5AndSocks5h) {
  ASSERT_TRUE(testing::programAvailable("microsocks"))
      << "install microsocks (scripts/deps test)";
  std::unique_ptr<ScriptedServer> service = startService();
  const std::uint16_t open_port = testing::freeLoopbackPort();
  const std::uint16_t guarded_port = testing::freeLoopbackPort();
  std::unique_ptr<PeerProcess> open = startResolvingPeer(
      "microsocks -i 127.0.0.1 -p " + std::to_string(open_port), "open-socks");
  std::unique_ptr<PeerProcess> guarded = startResolvingPeer(
      "microsocks -i 127.0.0.1 -p " + std::to_string(guarded_port) +
          " -u velquarn -P 'p@ss:w rd'",
      "guarded-socks");
  ASSERT_TRUE(testing::waitForListener(open_port, 5s)) << open->log();
  ASSERT_TRUE(testing::waitForListener(guarded_port, 5s)) << guarded->log();
  const std::string open_at = "127.0.0.1:" + std::to_string(open_port);
  const std::string guarded_at = "127.0.0.1:" + std::to_string(guarded_port);

  const struct {
    const char* name;
    std::string proxy_url;
    bool succeeds;
  } cases[] = {
      // Resolving here would fail: only the proxy knows service.test.
      {"socks5", "socks5://" + open_at, true},
      {"socks5h", "socks5h://" + open_at, true},
      {"username and password",
       "socks5://velquarn:p%40ss%3Aw%20rd@" + guarded_at, true},
      {"no credentials", "socks5h://" + guarded_at, false},
      {"wrong password", "socks5h://velquarn:pass@" + guarded_at, false},
  };
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = exchange(serviceUrl("service.test", *service),
                           withEnvironment({{"HTTPS_PROXY", c.proxy_url}}));
    expected_requests += c.succeeds ? 1 : 0;
    EXPECT_EQ(run.message, c.succeeds ? "" : kRequestFailedMessage);
    EXPECT_EQ(run.output, c.succeeds ? kServiceReply : "");
    EXPECT_LT(run.elapsed, 5s);
  }
  service->stop();
  std::vector<std::string> requests = service->requests();
  ASSERT_EQ(requests.size(), expected_requests);
  for (const std::string& request : requests) {
    EXPECT_NE(request.find("\r\nHost: service.test:" +
                           std::to_string(service->port()) + "\r\n"),
              std::string::npos)
        << request;
  }
}

/// The bytes of a literal that may hold NUL bytes, without the final NUL.
template <std::size_t size>
std::string bytesOf(const char (&text)[size]) {
  return std::string(text, size - 1);
}

TEST_F(ProxyExchange, SocksGreetingOffersOnlyWhatTheProxyUrlHolds) {
  // SOCKS5 methods: 00 none, 01 GSSAPI (Kerberos, with the user's ambient
  // identity), 02 username and password; FF from the proxy: none taken.
  const struct {
    const char* name;
    std::string proxy_url;
    testing::Script script;
    std::string received;  // everything the proxy got, in order
  } cases[] = {
      {"no credentials: no authentication only",
       "socks5h://127.0.0.1:",
       {Step::send("\x05\xff")},
       bytesOf("\x05\x01\x00")},
      {"credentials: none, or username and password",
       "socks5h://velquarn:p%40ss@127.0.0.1:",
       {Step::send("\x05\x02"), Step::receive(), Step::send("\x01\x01")},
       bytesOf("\x05\x02\x00\x02") + "\x01\x08velquarn\x04p@ss"},
      {"a proxy that picks GSSAPI all the same is refused",
       "socks5://127.0.0.1:",
       {Step::send("\x05\x01"), Step::receive()},
       bytesOf("\x05\x01\x00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.script = c.script;
    options.raw_request = true;
    ScriptedServer proxy(options);
    Outcome run = exchange(
        "https://service.test/v1",
        withEnvironment(
            {{"HTTPS_PROXY", c.proxy_url + std::to_string(proxy.port())}}));
    proxy.stop();
    EXPECT_EQ(run.message, kRequestFailedMessage);
    EXPECT_LT(run.elapsed, 5s);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], c.received);
  }
}

// --- The CONNECT request and its answer ---

TEST_F(ProxyExchange, ConnectCarriesProxyCredentialsButNeverTheAccessKey) {
  std::unique_ptr<ScriptedServer> service = startService();
  const std::string target = "service.test:" + std::to_string(service->port());
  const struct {
    const char* name;
    std::string userinfo;
    std::string credentials;  // decoded "user:password", or "" for none
  } cases[] = {
      {"no credentials", "", ""},
      {"percent-encoded credentials", "us%40er:p%3Ass%20w@", "us@er:p:ss w"},
      {"user without password", "agent@", "agent:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy({"", 0ms, service->port()});
    ASSERT_TRUE(proxy.listening());
    const std::string proxy_url =
        "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port());
    Outcome run = exchange(serviceUrl("service.test", *service),
                           withEnvironment({{"HTTPS_PROXY", proxy_url}}));
    proxy.stop();
    EXPECT_EQ(run.message, "");
    EXPECT_EQ(run.output, kServiceReply);
    ASSERT_EQ(proxy.heads().size(), 1u);
    std::string expected = "CONNECT " + target +
                           " HTTP/1.1\r\n"
                           "Host: " +
                           target + "\r\n";
    if (!c.credentials.empty()) {
      expected +=
          "Proxy-Authorization: Basic " + base64(c.credentials) + "\r\n";
    }
    expected += "Proxy-Connection: Keep-Alive\r\n\r\n";
    EXPECT_EQ(proxy.heads()[0], expected);
    EXPECT_EQ(proxy.heads()[0].find(kKey), std::string::npos);
  }
  service->stop();
  // Inside the tunnel, the service got the key and nothing for the proxy.
  for (const std::string& request : service->requests()) {
    EXPECT_EQ(linesNamed(request, "Authorization"), 1) << request;
    EXPECT_EQ(linesNamed(request, "Proxy-Authorization"), 0) << request;
    EXPECT_EQ(linesNamed(request, "Proxy-Connection"), 0) << request;
  }
}

TEST_F(ProxyExchange, ConnectAnswersOtherThan200FailBeforeAnyTls) {
  std::unique_ptr<ScriptedServer> service = startService();
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden"},
      {"407",
       "HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"},
      // libcurl would take any 2xx as an open tunnel.
      {"204", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"201", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
      {"502 after a 100",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 502 X\r\n\r\n"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy({c.answer});
    ProxyOptions options = withEnvironment({{"HTTPS_PROXY", proxy.url()}});
    Outcome run = exchange(serviceUrl("service.test", *service), options);
    proxy.stop();
    EXPECT_EQ(run.message, kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
    EXPECT_LT(run.elapsed, 2s);
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT service.test:"));
    // No TLS record (nor anything else) followed the answer.
    EXPECT_TRUE(proxy.sentAfterAnswer().empty())
        << proxy.sentAfterAnswer().size() << " bytes sent after the answer";
  }
  service->stop();
  EXPECT_EQ(service->connections(), 0);
}

TEST_F(ProxyExchange, ConnectAnswerHasALimitOfItsOwn) {
  std::unique_ptr<ScriptedServer> service = startService();
  const struct {
    const char* name;
    ProxyScript script;
    milliseconds connect_limit;
    milliseconds proxy_connect_limit;
    std::string message;
  } cases[] = {
      // The overall deadline is 10 s; the tunnel limit must end it first.
      {"proxy never answers", {"", 0ms, 0}, 30s, 400ms, kRequestFailedMessage},
      {"answer after the tunnel limit",
       {"", 1500ms, service->port()},
       30s,
       400ms,
       kRequestFailedMessage},
      // The connect limit ended when the CONNECT went out.
      {"answer within the tunnel limit, after the connect limit",
       {"", 600ms, service->port()},
       300ms,
       3s,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy(c.script);
    ProxyOptions options = withEnvironment({{"HTTPS_PROXY", proxy.url()}});
    options.time_limits.connect = c.connect_limit;
    options.time_limits.proxy_connect = c.proxy_connect_limit;
    Outcome run = exchange(serviceUrl("service.test", *service), options);
    proxy.stop();
    EXPECT_EQ(run.message, c.message);
    if (c.message.empty()) {
      EXPECT_EQ(run.output, kServiceReply);
    } else {
      EXPECT_EQ(run.output, "");
      EXPECT_GE(run.elapsed, c.proxy_connect_limit - kClockSlack);
      EXPECT_LT(run.elapsed, c.proxy_connect_limit + 1s);
    }
    EXPECT_EQ(proxy.heads().size(), 1u);
  }
}

// --- Which requests go to the proxy ---

TEST_F(ProxyExchange, HostsExemptByNoProxyGoDirect) {
  // A direct request must reach the service, so its name has to resolve
  // here, while "localhost" and loopback addresses always go direct and
  // would prove nothing. A subdomain of localhost fits: libcurl resolves
  // every *.localhost name to loopback by itself, yet the proxy decision
  // exempts only "localhost" itself, so "service.localhost" goes to the
  // proxy unless NO_PROXY names it. (A non-loopback address added to lo
  // would need root and a server listening beyond 127.0.0.1.)
  std::unique_ptr<ScriptedServer> service = startService();
  const std::string port = std::to_string(service->port());
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;  // besides HTTPS_PROXY
    bool proxied;
  } cases[] = {
      {"no exemptions", {}, true},
      {"NO_PROXY names the host", {{"NO_PROXY", "service.localhost"}}, false},
      {"no_proxy names the host and port",
       {{"no_proxy", "other.test, service.localhost:" + port}},
       false},
      {"NO_PROXY names the parent domain", {{"NO_PROXY", ".localhost"}}, false},
      {"NO_PROXY names another host", {{"NO_PROXY", "other.localhost"}}, true},
      {"NO_PROXY names another port",
       {{"NO_PROXY", "service.localhost:1"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectProxy proxy({"", 0ms, service->port()});
    std::map<std::string, std::string> environment = c.environment;
    environment["HTTPS_PROXY"] = proxy.url();
    Outcome run = exchange(serviceUrl("service.localhost", *service),
                           withEnvironment(environment));
    proxy.stop();
    EXPECT_EQ(run.message, "");
    EXPECT_EQ(run.output, kServiceReply);
    if (c.proxied) {
      ASSERT_EQ(proxy.heads().size(), 1u);
      EXPECT_TRUE(proxy.heads()[0].starts_with(
          "CONNECT service.localhost:" + port + " HTTP/1.1\r\n"));
    } else {
      EXPECT_EQ(proxy.connections(), 0);
    }
  }
  service->stop();
  EXPECT_EQ(service->requests().size(), std::size(cases));
}

TEST_F(ProxyExchange, RequestMethodForbidsAnHttpProxyForPlainHttp) {
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;  // "PROXY": the proxy
    bool fails;
  } cases[] = {
      {"HTTP_PROXY and REQUEST_METHOD",
       {{"HTTP_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}},
       true},
      {"http_proxy and REQUEST_METHOD",
       {{"http_proxy", "PROXY"}, {"REQUEST_METHOD", "POST"}},
       true},
      // Loopback goes direct.
      {"HTTP_PROXY alone", {{"HTTP_PROXY", "PROXY"}}, false},
      {"REQUEST_METHOD alone", {{"REQUEST_METHOD", "GET"}}, false},
      // Only the variables for http count for an http URL.
      {"HTTPS_PROXY and REQUEST_METHOD",
       {{"HTTPS_PROXY", "PROXY"}, {"REQUEST_METHOD", "GET"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer service({Step::send(replyWithBody(kServiceReply))});
    ConnectProxy proxy({"HTTP/1.1 403 Forbidden\r\n\r\n"});
    std::map<std::string, std::string> environment = c.environment;
    for (auto& [name, value] : environment) {
      if (value == "PROXY") value = proxy.url();
    }
    Outcome run = exchange(service.url("/v1"), withEnvironment(environment));
    service.stop();
    proxy.stop();
    EXPECT_EQ(run.message, c.fails ? kRequestFailedMessage : "");
    EXPECT_EQ(run.output, c.fails ? "" : kServiceReply);
    EXPECT_EQ(service.connections(), c.fails ? 0 : 1);
    EXPECT_EQ(proxy.connections(), 0);
  }
}

TEST_F(ProxyExchange, UnusableProxyFailsBeforeAnyConnection) {
  std::unique_ptr<ScriptedServer> service = startService();
  ConnectProxy proxy({"", 0ms, service->port()});
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const char* values[] = {"ftp://", "socks4://", "socks5a://"};
  for (const char* scheme : values) {
    SCOPED_TRACE(scheme);
    Outcome run = exchange(
        serviceUrl("service.localhost", *service),
        withEnvironment({{"HTTPS_PROXY", scheme + std::string("u:pw@") + at}}));
    EXPECT_EQ(run.message, kRequestFailedMessage);
  }
  Outcome port_zero =
      exchange(serviceUrl("service.localhost", *service),
               withEnvironment({{"HTTPS_PROXY", "http://127.0.0.1:0"}}));
  EXPECT_EQ(port_zero.message, kRequestFailedMessage);
  proxy.stop();
  service->stop();
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(service->connections(), 0);
}

}  // namespace
}  // namespace velquarn
