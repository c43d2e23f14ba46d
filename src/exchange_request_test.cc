// The request as it leaves the client: its head and body byte for byte,
// the path and Host as the URL names them, and what opens no connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "error.h"
#include "testing/bodies.h"
#include "testing/exchange_harness.h"
#include "testing/fakes.h"
#include "testing/loopback.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::kKey;
using testing::Outcome;
using testing::patternedBytes;
using testing::replyWithBody;
using testing::runExchange;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::Step;
using testing::testOptions;
using testing::testRequest;

/// The request's "User-Agent" line must be libcurl's identity; returns it
/// so that the rest of a head can be compared byte for byte.
std::string userAgentLine(const std::string& request) {
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
  std::smatch match;
  std::regex line("User-Agent: libcurl/[0-9]+\\.[0-9]+\\.[0-9]+\r\n");
  EXPECT_TRUE(std::regex_search(head, match, line)) << head;
  return match.empty() ? std::string("User-Agent: missing\r\n") : match.str();
}

std::string hostOf(const ScriptedServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

TEST(ExchangeRequest, HeadsAreExactAndInOrder) {
  const std::string small = R"({"input":"abc","model":"auto","stream":false})";
  // Over 1 MiB libcurl would ask for "100-continue" unless told not to.
  const std::string large = patternedBytes(1024 * 1024 + 512 * 1024);
  const struct {
    const char* name;
    Method method;
    const std::string* body;
    const char* request_line;
  } cases[] = {
      {"models", Method::kGet, nullptr, "GET /api/models HTTP/1.1\r\n"},
      {"responses", Method::kPost, &small, "POST /api/responses HTTP/1.1\r\n"},
      {"responses over 1 MiB", Method::kPost, &large,
       "POST /api/responses HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(replyWithBody("{}"))});
    Outcome run = runExchange(
        testRequest(server.url("/api/"), c.method, c.body ? *c.body : ""));
    server.stop();
    EXPECT_EQ(run.message(), "");
    EXPECT_EQ(run.output, "{}");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    std::string expected = std::string(c.request_line) +
                           "Host: " + hostOf(server) + "\r\n" +
                           userAgentLine(raw);
    if (c.body) {
      expected += "Content-Length: " + std::to_string(c.body->size()) + "\r\n";
    }
    expected += std::string("Authorization: Bearer ") + kKey +
                "\r\n"
                "Content-Type: application/json\r\n"
                "Accept-Encoding: gzip\r\n"
                "\r\n";
    if (c.body) expected += *c.body;
    // Compared head first, so that a mismatch shows readable text.
    EXPECT_EQ(raw.substr(0, raw.find("\r\n\r\n") + 4),
              expected.substr(0, expected.find("\r\n\r\n") + 4));
    EXPECT_TRUE(raw == expected) << "body differs";
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(ExchangeRequest, RequestPathGoesOutAsJoined) {
  // The joining itself is in request_test; here the client must send the
  // joined path as it stands, neither merged nor resolved.
  const struct {
    const char* base_path;
    const char* request_line;
  } cases[] = {
      {"", "GET /models HTTP/1.1\r\n"},
      {"///", "GET /models HTTP/1.1\r\n"},
      {"/a//b", "GET /a//b/models HTTP/1.1\r\n"},
      // Dot segments go out as written, not resolved.
      {"/a/../v1/.", "GET /a/../v1/./models HTTP/1.1\r\n"},
      {"/v1/%7Ex", "GET /v1/%7Ex/models HTTP/1.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_path);
    ScriptedServer server({Step::send(replyWithBody(""))});
    Outcome run = runExchange(server.url(c.base_path));
    server.stop();
    EXPECT_EQ(run.message(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with(c.request_line))
        << server.requests()[0];
  }
}

TEST(ExchangeRequest, HostKeepsThePortTheUrlNames) {
  const struct {
    const char* name;
    std::uint16_t port;  // 0: any free port
    const char* host;
    bool port_in_url;
  } cases[] = {
      {"default port named", 80, "127.0.0.1", true},
      {"default port not named", 80, "127.0.0.1", false},
      {"other port, by name", 0, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(ServerOptions{
        {Step::send(replyWithBody(""))}, std::nullopt, false, c.port});
    // Port 80 needs the private network namespace that the suite runs in.
    if (!server.listening()) GTEST_SKIP() << "cannot listen on " << c.port;
    const std::string authority =
        c.host + (c.port_in_url ? ":" + std::to_string(server.port()) : "");
    Outcome run = runExchange("http://" + authority + "/v1");
    server.stop();
    EXPECT_EQ(run.message(), "");
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    EXPECT_NE(raw.find("\r\nHost: " + authority + "\r\n"), std::string::npos)
        << raw;
    EXPECT_EQ(raw.find("Host:"), raw.rfind("Host:"));
  }
}

TEST(ExchangeRequest, UrlsTheClientRefusesAreInvalidRequests) {
  ScriptedServer server({Step::send(replyWithBody("x"))});
  const struct {
    const char* name;
    std::string base_url;
  } cases[] = {
      {"port above 65535", "http://127.0.0.1:99999/v1"},
      {"space in the path", server.url("/a b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = runExchange(c.base_url);
    EXPECT_EQ(run.message(), kInvalidRequestMessage);
    EXPECT_EQ(run.output, "");
  }
  server.stop();
  EXPECT_EQ(server.connections(), 0);
}

TEST(ExchangeRequest, KeyWithControlByteOpensNoConnection) {
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"line feed", "sk-a\nX-Injected: yes"},
      {"carriage return", "sk-a\rb"},
      {"delete", "sk-a\x7f"},
      {"other control byte", std::string("sk-\x01")},
      {"nul", std::string("sk-\0x", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(replyWithBody("x"))});
    Outcome run =
        runExchange(testRequest(server.url("/v1"), Method::kGet, "", c.key));
    server.stop();
    EXPECT_EQ(run.message(), kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(server.connections(), 0);
  }
}

TEST(ExchangeRequest, KeyWithTabIsSentIntact) {
  ScriptedServer server({Step::send(replyWithBody("x"))});
  Outcome run =
      runExchange(testRequest(server.url("/v1"), Method::kGet, "", "sk-a\tb"));
  server.stop();
  EXPECT_EQ(run.message(), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nAuthorization: Bearer sk-a\tb\r\n"),
            std::string::npos);
}

TEST(ExchangeRequest, RefusedOptionFailsBeforeAnyConnection) {
  // libcurl refuses a negative keepalive time; the test seam is the one way
  // to hand it one.
  ScriptedServer server({Step::send(replyWithBody("x"))});
  ExchangeOptions options = testOptions();
  options.time_limits.keepalive_idle = std::chrono::seconds(-1);
  testing::MemorySink sink;
  std::optional<Error> error = performExchange(
      testRequest(server.url("/v1")), sink, testing::emptyEnvironment, options);
  server.stop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, kRequestFailedMessage);
  EXPECT_EQ(sink.text(), "");
  EXPECT_EQ(server.connections(), 0);

  // The same exchange with the production options goes through.
  ScriptedServer working({Step::send(replyWithBody("x"))});
  error = performExchange(testRequest(working.url("/v1")), sink,
                          testing::emptyEnvironment, testOptions());
  EXPECT_FALSE(error);
}

/// Sets process environment variables for one test, restoring them after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(
      std::vector<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const Saved& saved : saved_) {
      if (saved.present) {
        setenv(saved.name.c_str(), saved.value.c_str(), 1);
      } else {
        unsetenv(saved.name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    bool present;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(ExchangeRequest, ClientDoesNotPickAProxyFromTheEnvironmentOnItsOwn) {
  // libcurl would send this request to a proxy named by http_proxy or
  // ALL_PROXY; loopback always goes direct, and ALL_PROXY names none.
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  ScopedEnvironment environment({{"http_proxy", nowhere},
                                 {"HTTP_PROXY", nowhere},
                                 {"ALL_PROXY", nowhere},
                                 {"all_proxy", nowhere},
                                 {"NO_PROXY", ""},
                                 {"no_proxy", ""}});
  ScriptedServer server({Step::send(replyWithBody("direct"))});
  Outcome run = runExchange(server.url("/v1"));
  server.stop();
  EXPECT_EQ(run.message(), "");
  EXPECT_EQ(run.output, "direct");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /v1/models HTTP/1.1\r\n"));
}

}  // namespace
}  // namespace velquarn
