// The exchange in-process, against real servers on loopback: our scripted
// server for exact replies and faults, nghttpd for HTTP/2 and openssl
// s_server for a TLS version that must be refused.
#include "exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "exchange_options.h"
#include "run_limits.h"
#include "testing/bodies.h"
#include "testing/certificates.h"
#include "testing/fakes.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::gzipped;
using testing::H2Fields;
using testing::Identity;
using testing::patternedBytes;
using testing::PeerProcess;
using testing::replyWithBody;
using testing::Script;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::Step;
using testing::TemporaryDirectory;
using testing::TestCertificates;
using testing::zlibCompressed;

constexpr char kKey[] = "sk-test-0123456789";

/// Collects the output and remembers the largest piece it was handed.
class PieceSink : public ByteSink {
 public:
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    largest_piece_ = std::max(largest_piece_, size);
    text_.append(data, size);
    *written = size;
    return std::nullopt;
  }
  std::string& text() { return text_; }
  std::size_t largestPiece() const { return largest_piece_; }

 private:
  std::string text_;
  std::size_t largest_piece_ = 0;
};

/// Production limits, but a stuck test ends within seconds.
ExchangeOptions testOptions() {
  ExchangeOptions options;
  options.time_limits.exchange = 10s;
  return options;
}

/// Test options with a deadline of `exchange`: a reply that stalls ends
/// there, long before any test's own time limit.
ExchangeOptions withDeadline(milliseconds exchange) {
  ExchangeOptions options = testOptions();
  options.time_limits.exchange = exchange;
  return options;
}

struct Request {
  Method method = Method::kGet;
  std::string body;
  std::string key = kKey;
};

struct Outcome {
  std::optional<Error> error;
  std::string output;
  std::size_t largest_piece = 0;
  milliseconds elapsed{};
  /// The error's message, or "" for success.
  std::string message() const { return error ? error->message : ""; }
};

Outcome exchange(const std::string& base_url, const Request& request = {},
                 const ExchangeOptions& options = testOptions()) {
  PieceSink sink;
  auto start = std::chrono::steady_clock::now();
  bool post = request.method == Method::kPost;
  Outcome run;
  run.error = performExchange(
      post ? "responses" : "models", base_url, request.key, request.method,
      post ? &request.body : nullptr, sink, testing::emptyEnvironment, options);
  run.elapsed = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.output = std::move(sink.text());
  run.largest_piece = sink.largestPiece();
  return run;
}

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

// --- The request on the wire ---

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
    Request request{c.method, c.body ? *c.body : "", kKey};
    Outcome run = exchange(server.url("/api/"), request);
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
    Outcome run = exchange(server.url(c.base_path));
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
    Outcome run = exchange("http://" + authority + "/v1");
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
    Outcome run = exchange(c.base_url);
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
    Outcome run = exchange(server.url("/v1"), {Method::kGet, "", c.key});
    server.stop();
    EXPECT_EQ(run.message(), kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(server.connections(), 0);
  }
}

TEST(ExchangeRequest, KeyWithTabIsSentIntact) {
  ScriptedServer server({Step::send(replyWithBody("x"))});
  Outcome run = exchange(server.url("/v1"), {Method::kGet, "", "sk-a\tb"});
  server.stop();
  EXPECT_EQ(run.message(), "");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nAuthorization: Bearer sk-a\tb\r\n"),
            std::string::npos);
}

TEST(ExchangeRequest, RefusedOptionIsNamedForDevelopersOnly) {
  // libcurl refuses a negative keepalive time; the test seam is the one way
  // to hand it one.
  ScriptedServer server({Step::send(replyWithBody("x"))});
  ExchangeOptions options = testOptions();
  options.time_limits.keepalive_idle = std::chrono::seconds(-1);
  PieceSink sink;
  std::optional<Error> error =
      performExchange("models", server.url("/v1"), kKey, Method::kGet, nullptr,
                      sink, testing::emptyEnvironment, options);
  server.stop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, kRequestFailedMessage);
  EXPECT_EQ(sink.text(), "");
  EXPECT_EQ(server.connections(), 0);

  // The same exchange with the production options goes through.
  ScriptedServer working({Step::send(replyWithBody("x"))});
  error =
      performExchange("models", working.url("/v1"), kKey, Method::kGet, nullptr,
                      sink, testing::emptyEnvironment, testOptions());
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
  Outcome run = exchange(server.url("/v1"));
  server.stop();
  EXPECT_EQ(run.message(), "");
  EXPECT_EQ(run.output, "direct");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /v1/models HTTP/1.1\r\n"));
}

// --- Status, interim replies and redirects ---

TEST(ExchangeReply, OnlyTwoHundredsSucceedAndOtherBodiesStayUnread) {
  const std::string json_error = R"({"error":{"message":"bad key"}})";
  // A failing reply announces more than it sends and the connection stays
  // open: reading its body would run into the deadline.
  auto unfinished = [](int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: 1000\r\n\r\nerror body";
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const struct {
    const char* name;
    std::string reply;
    std::string message;
    std::string output;
  } cases[] = {
      {"200 with a body", replyWithBody("hello"), "", "hello"},
      {"200 empty", replyWithBody(""), "", ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"final 101", "HTTP/1.1 101 Switching Protocols\r\n\r\nupgraded bytes",
       "request failed (HTTP 101)", ""},
      {"401", unfinished(401), "request failed (HTTP 401)", ""},
      {"404 with JSON", replyWithBody(json_error, "", 404),
       "request failed (HTTP 404)", ""},
      {"100 then 200", interim + replyWithBody("after"), "", "after"},
      // One over the limit; the limit itself is counted in reply_head_test.
      {"six interim",
       interim + interim + interim + interim + interim + interim +
           replyWithBody("six"),
       kRequestFailedMessage, ""},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\nX-T: trailer-value\r\n\r\n",
       "", "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(c.reply), Step::hold()});
    Outcome run = exchange(server.url("/v1"));
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, c.output);
    EXPECT_LT(run.elapsed, 5s);
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(ExchangeReply, RedirectsAreNeverFollowed) {
  ScriptedServer elsewhere({Step::send(replyWithBody("elsewhere"))});
  const std::string target = elsewhere.url("/v1/models");
  const struct {
    const char* name;
    int status;
    std::string location;  // the whole header line, or ""
    Method method;
    std::string message;
  } cases[] = {
      {"301 without Location", 301, "", Method::kGet,
       "request failed (HTTP 301)"},
      {"301 with a bad escape", 301, "Location: /bad%zzpath\r\n", Method::kGet,
       kRequestFailedMessage},
      {"302 to another server", 302, "Location: " + target + "\r\n",
       Method::kGet, "request failed (HTTP 302)"},
      {"301 relative", 301, "Location: /v1/other\r\n", Method::kGet,
       "request failed (HTTP 301)"},
      {"303 to another server", 303, "Location: " + target + "\r\n",
       Method::kPost, "request failed (HTTP 303)"},
      {"307 after a POST", 307, "Location: " + target + "\r\n", Method::kPost,
       "request failed (HTTP 307)"},
      {"308 after a POST", 308, "Location: " + target + "\r\n", Method::kPost,
       "request failed (HTTP 308)"},
  };
  const std::string body = R"({"input":"abc","model":"auto","stream":false})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        {Step::send(replyWithBody("moved", c.location, c.status)),
         Step::hold()});
    Outcome run = exchange(server.url("/v1"), {c.method, body, kKey});
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(server.connections(), 1);
    ASSERT_EQ(server.requests().size(), 1u);
    if (c.method == Method::kPost) {
      const std::string raw = server.requests()[0];
      EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << raw;
    }
  }
  elsewhere.stop();
  EXPECT_EQ(elsewhere.connections(), 0);
}

/// `count` header lines of about 100 bytes each.
std::string fillerFields(int count) {
  std::string fields;
  for (int i = 0; i < count; ++i) {
    fields +=
        "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f') + "\r\n";
  }
  return fields;
}

TEST(ExchangeReply, FailuresBeforeTheReplyHeadAreRequestFailed) {
  // Nothing listens on a port that was just released.
  const std::uint16_t closed_port = testing::freeLoopbackPort();
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"closed before a reply", {Step::close()}},
      {"reset before a reply", {Step::reset()}},
      {"not HTTP", {Step::send("hello there\r\n\r\n")}},
      {"head cut short", {Step::send("HTTP/1.1 200 OK\r\nContent-")}},
      {"head too large", {Step::send(replyWithBody("ok", fillerFields(5000)))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Outcome run = exchange(server.url("/v1"));
    server.stop();
    EXPECT_EQ(run.message(), kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
  }
  Outcome refused =
      exchange("http://127.0.0.1:" + std::to_string(closed_port) + "/v1");
  EXPECT_EQ(refused.message(), kRequestFailedMessage);
}

TEST(ExchangeReply, ContentLengthThatCannotHoldWritesNoByte) {
  // Which values hold is in reply_head_test; here a refused one must stop
  // the transfer before libcurl believes the first number it read.
  const std::string body = patternedBytes(64);
  const struct {
    const char* name;
    std::string fields;  // the Content-Length lines of the head
    std::string message;
  } cases[] = {
      {"plain", "Content-Length: 64\r\n", ""},
      {"leading zeros", "Content-Length: 0064\r\n", ""},
      {"two values, the smaller first",
       "Content-Length: 10\r\nContent-Length: 64\r\n", kRequestFailedMessage},
      {"two values, the larger first",
       "Content-Length: 64\r\nCONTENT-LENGTH: 10\r\n", kRequestFailedMessage},
      {"larger than a 64-bit count", "Content-Length: 9223372036854775808\r\n",
       kRequestFailedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        {Step::send("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n" + body),
         Step::hold()});
    Outcome run = exchange(server.url("/v1"), {}, withDeadline(3s));
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_TRUE(run.output == (c.message.empty() ? body : ""))
        << run.output.size() << " bytes written";
    EXPECT_LT(run.elapsed, 2s);
  }
}

TEST(ExchangeReply, HeadsAreJudgedWholeAndTheirLengthOnlyWhereABodyFollows) {
  // Which heads hold is in reply_head_test; here what libcurl makes of the
  // same heads: it hands each folded line on by itself and frames the body
  // by a field's first line, and it reads no body after a 204 or 304
  // whatever its Content-Length says. Every reply is followed by bytes
  // and a connection that stays open, so a client that reads a body where
  // none may be waits for the deadline.
  const std::string text = "decoded " + patternedBytes(1000);
  const std::string packed = gzipped(text);
  const struct {
    const char* name;
    std::string reply;
    std::string message;
    std::string output;
  } cases[] = {
      {"Content-Length folded into two numbers",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n 7\r\n\r\nhello world!",
       kRequestFailedMessage, ""},
      {"Content-Length on the folded line only",
       "HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello",
       kRequestFailedMessage, ""},
      {"Transfer-Encoding on the folded line only",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       kRequestFailedMessage, ""},
      {"Location folded into a bad escape",
       "HTTP/1.1 301 Moved\r\nLocation: /ok\r\n %zz\r\n"
       "Content-Length: 5\r\n\r\nmoved",
       kRequestFailedMessage, ""},
      {"Content-Encoding on the folded line",
       "HTTP/1.1 200 OK\r\nContent-Encoding:\r\n gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed,
       "", text},
      {"a fold right after the status line",
       "HTTP/1.1 200 OK\r\n X-Note: a\r\nContent-Length: 5\r\n\r\nhello",
       kRequestFailedMessage, ""},
      {"204 with a length that is no number",
       "HTTP/1.1 204 No Content\r\nContent-Length: abc\r\n\r\njunk", "", ""},
      {"204 with a length and as many bytes",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "", ""},
      {"304 with a length that is no number",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: abc\r\n\r\njunk",
       "request failed (HTTP 304)", ""},
      {"final 101 with a length that is no number",
       "HTTP/1.1 101 Switching\r\nContent-Length: abc\r\n\r\njunk",
       "request failed (HTTP 101)", ""},
      {"200 with a length that is no number",
       "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\njunk",
       kRequestFailedMessage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(c.reply), Step::hold()});
    Outcome run = exchange(server.url("/v1"), {}, withDeadline(3s));
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_TRUE(run.output == c.output) << run.output.size() << " bytes";
    EXPECT_LT(run.elapsed, 2s);
  }
}

/// Header fields x-filler-0, x-filler-1, ... whose lines ("name: value"
/// and CR LF, as libcurl hands each on) add up to exactly `size` bytes
/// (at least 32), none longer than about 7 KB.
H2Fields fillerOfSize(std::size_t size) {
  H2Fields fields;
  while (size > 0) {
    std::string name = "x-filler-" + std::to_string(fields.size());
    const std::size_t overhead = name.size() + 4;
    std::size_t value = size - overhead;
    // Leave room for a last line of at least 32 bytes.
    if (value > 7000) value = std::min<std::size_t>(7000, value - 32);
    fields.emplace_back(std::move(name), std::string(value, 'f'));
    size -= overhead + value;
  }
  return fields;
}

std::string http11Lines(const H2Fields& fields) {
  std::string lines;
  for (const auto& [name, value] : fields)
    lines += name + ": " + value + "\r\n";
  return lines;
}

TEST(ExchangeReply, LargeReplyHeadsEndPromptly) {
  // libcurl takes at most 300 KiB (307,200 bytes) of reply head.
  const std::string body = R"({"data":[]})";
  const struct {
    const char* name;
    std::size_t fields_size;
    std::string message;
  } cases[] = {
      {"32 KB", 32'000, ""},
      {"64 KiB", 64 * 1024, ""},
      {"70 KB", 70'000, ""},
      {"100 KB", 100'000, ""},
      {"130 KB", 130'000, ""},
      {"200 KB", 200'000, ""},
      {"300 KB", 300'000, ""},
      {"310 KB, over the cap", 310'000, kRequestFailedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection stays open after the reply: its end must come from
    // Content-Length, not from the server closing.
    ScriptedServer server({Step::send(replyWithBody(
                               body, http11Lines(fillerOfSize(c.fields_size)))),
                           Step::hold()});
    Outcome run = exchange(server.url("/v1"), {}, withDeadline(3s));
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, c.message.empty() ? body : "");
    EXPECT_LT(run.elapsed, 2s);
  }
}

// --- The copy ---

TEST(ExchangeCopy, BodyEndingEarlyIsUnexpectedEofAfterTheBytesReceived) {
  const struct {
    const char* name;
    std::string reply;
    std::string output;
  } cases[] = {
      {"Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'a'),
       std::string(40, 'a')},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n10\r\nabc",
       "helloabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(c.reply), Step::wait(50ms)});
    Outcome run = exchange(server.url("/v1"));
    EXPECT_EQ(run.message(), kUnexpectedEofMessage);
    EXPECT_EQ(run.output, c.output);
  }
}

/// A failure in the client library's own words: none of our fixed
/// messages, no final full stop or line break, and never the key. The
/// words themselves are libcurl's and change with its versions.
void expectClientWords(const std::string& message) {
  EXPECT_FALSE(message.empty());
  for (const char* ours :
       {kRequestFailedMessage, kUnexpectedEofMessage, kDeadlineExceededMessage,
        kShortWriteMessage, kOutOfMemoryMessage, kTransferUnfinishedMessage}) {
    EXPECT_NE(message, ours);
  }
  EXPECT_FALSE(message.ends_with(".") || message.ends_with("\n")) << message;
  EXPECT_EQ(message.find(kKey), std::string::npos) << message;
}

TEST(ExchangeCopy, ResetDuringTheBodyGivesTheClientsOwnWordsWithoutTheKey) {
  ScriptedServer server(
      {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
       Step::wait(100ms), Step::reset()});
  Outcome run = exchange(server.url("/v1"));
  EXPECT_EQ(run.output, "0123456789");
  expectClientWords(run.message());
}

TEST(ExchangeCopy, ReplyIsCutAtTheSizeLimitWithoutWaitingForTheRest) {
  const struct {
    const char* name;
    std::size_t announced;  // 0: chunked
    std::size_t sent;
  } cases[] = {
      {"exactly the limit", kReplySizeLimit, kReplySizeLimit},
      {"one byte over", kReplySizeLimit + 1, kReplySizeLimit + 1},
      {"20 MiB", 20 * 1024 * 1024, 20 * 1024 * 1024},
      // The rest never comes: the copy must not wait for it.
      {"20 MiB announced, the limit and one byte sent", 20 * 1024 * 1024,
       kReplySizeLimit + 1},
      {"chunked, 17 MB", 0, 17'000'000},
  };
  const std::string body = patternedBytes(20 * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply;
    if (c.announced > 0) {
      reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.announced) +
          "\r\n\r\n" + body.substr(0, c.sent);
    } else {
      reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < c.sent; at += 100'000) {
        std::size_t n = std::min<std::size_t>(100'000, c.sent - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        reply += size + body.substr(at, n) + "\r\n";
      }
      reply += "0\r\n\r\n";
    }
    ScriptedServer server({Step::send(reply), Step::hold()});
    Outcome run = exchange(server.url("/v1"));
    server.stop();
    EXPECT_EQ(run.message(), "");
    ASSERT_EQ(run.output.size(), std::min(c.sent, kReplySizeLimit));
    EXPECT_TRUE(run.output == body.substr(0, run.output.size()));
    EXPECT_LE(run.largest_piece, kCopyPieceSize);
    EXPECT_LT(run.elapsed, 5s);
  }
}

TEST(ExchangeCopy, GzipIsDecodedAndOtherCodingsPassThrough) {
  // Decoding is in gzip_decoder_test and which codings count as gzip in
  // reply_head_test; here the copy, its end and libcurl's own decoding,
  // which must stay off.
  const std::string text = "decoded text " + patternedBytes(100'000);
  const std::string packed = gzipped(text);
  const std::string deflated = zlibCompressed(text);
  const struct {
    const char* name;
    std::string coding;
    std::string body;
    std::string message;
    std::string output;
  } cases[] = {
      {"gzip", "gzip", packed, "", text},
      {"trailer missing", "gzip", packed.substr(0, packed.size() - 6),
       kUnexpectedEofMessage, text},
      {"not gzip at all", "gzip", "plain text", "incorrect header check", ""},
      {"junk after a member", "gzip", gzipped("one") + "junk",
       "incorrect header check", "one"},
      {"deflate", "deflate", deflated, "", deflated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(
        replyWithBody(c.body, "Content-Encoding: " + c.coding + "\r\n"))});
    Outcome run = exchange(server.url("/v1"));
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_TRUE(run.output == c.output)
        << run.output.size() << " bytes written, " << c.output.size()
        << " expected";
    EXPECT_LE(run.largest_piece, kCopyPieceSize);
  }
  // Cut in the middle: what was decoded stays written.
  ScriptedServer server({Step::send(replyWithBody(
      packed.substr(0, packed.size() / 2), "Content-Encoding: gzip\r\n"))});
  Outcome run = exchange(server.url("/v1"));
  EXPECT_EQ(run.message(), kUnexpectedEofMessage);
  EXPECT_FALSE(run.output.empty());
  EXPECT_TRUE(text.starts_with(run.output));
}

TEST(ExchangeCopy, SizeLimitCountsDecodedBytes) {
  const std::string text = patternedBytes(20 * 1024 * 1024);
  const std::string packed = gzipped(text);
  // Nine tenths of the stream decode to more than the limit; the rest
  // never comes, and the copy must not wait for it.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
      "Content-Length: " +
      std::to_string(packed.size()) + "\r\n\r\n";
  ScriptedServer server(
      {Step::send(head + packed.substr(0, packed.size() * 9 / 10)),
       Step::hold()});
  Outcome run = exchange(server.url("/v1"));
  EXPECT_EQ(run.message(), "");
  ASSERT_EQ(run.output.size(), kReplySizeLimit);
  EXPECT_TRUE(run.output == text.substr(0, kReplySizeLimit));
  EXPECT_LE(run.largest_piece, kCopyPieceSize);
  EXPECT_LT(run.elapsed, 5s);
}

TEST(ExchangeCopy, OutputFailuresEndTheCopyWithTheirOwnWords) {
  ScriptedServer server({Step::send(replyWithBody(patternedBytes(100'000)))});
  testing::FailingSink failing("disk on fire");
  auto error =
      performExchange("models", server.url("/v1"), kKey, Method::kGet, nullptr,
                      failing, testing::emptyEnvironment, testOptions());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "disk on fire");
  EXPECT_EQ(failing.writes(), 1);

  testing::ShortSink short_sink;
  error =
      performExchange("models", server.url("/v1"), kKey, Method::kGet, nullptr,
                      short_sink, testing::emptyEnvironment, testOptions());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, kShortWriteMessage);
  // What the stream took stays taken.
  EXPECT_FALSE(short_sink.text().empty());
  EXPECT_TRUE(patternedBytes(100'000).starts_with(short_sink.text()));
}

// --- Time ---

/// libcurl counts time in whole milliseconds and may fire a limit a
/// millisecond before our clock says it is due.
constexpr milliseconds kClockSlack = 5ms;

ExchangeOptions withLimits(milliseconds exchange, milliseconds connect,
                           milliseconds tls) {
  ExchangeOptions options = testOptions();
  options.time_limits.exchange = exchange;
  options.time_limits.connect = connect;
  options.time_limits.tls_handshake = tls;
  return options;
}

TEST(ExchangeTime, DeadlineDuringTheBodyKeepsWhatWasWritten) {
  Script trickle = {
      Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")};
  for (int i = 0; i < 200; ++i) {
    trickle.push_back(Step::send("0123456789"));
    trickle.push_back(Step::wait(20ms));
  }
  ScriptedServer server(trickle);
  Outcome run = exchange(server.url("/v1"), {}, withLimits(500ms, 30s, 10s));
  EXPECT_EQ(run.message(), kDeadlineExceededMessage);
  EXPECT_GE(run.output.size(), 10u);
  std::string trickled;
  for (int i = 0; i < 200; ++i) trickled += "0123456789";
  EXPECT_TRUE(trickled.starts_with(run.output));
  EXPECT_GE(run.elapsed, 500ms - kClockSlack);
  EXPECT_LT(run.elapsed, 2s);
}

/// The writing end of a pipe as the output: a write blocks while the pipe
/// is full, as standard output does when its reader is behind. Remembers
/// when each write began and how much it was given.
class PipeSink : public ByteSink {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    writes_.push_back({std::chrono::steady_clock::now(), size});
    *written = 0;
    while (*written < size) {
      ssize_t n = ::write(fd_, data + *written, size - *written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{std::string("write: ") + std::strerror(errno)};
      *written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }
  /// The bytes of the writes that began after `moment`.
  std::size_t bytesOfWritesBegunAfter(
      std::chrono::steady_clock::time_point moment) const {
    std::size_t bytes = 0;
    for (const auto& [begun, size] : writes_) {
      if (begun > moment) bytes += size;
    }
    return bytes;
  }

 private:
  int fd_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>>
      writes_;
};

/// How a reader of the output behaves: when it starts, and the pause it
/// takes after each read of at most 64 KiB.
struct Reader {
  milliseconds start_after{0};
  milliseconds pause{0};
};

struct PipedOutcome {
  std::string message;
  std::string output;
  /// The bytes handed to writes that began after the deadline.
  std::size_t written_after_deadline = 0;
  /// From the reader's first read to the end of the exchange.
  milliseconds ended_after_reader_started{};
};

/// Runs the exchange into a pipe that `reader` drains on a thread of its
/// own.
PipedOutcome exchangeIntoPipe(const std::string& base_url, Reader reader,
                              const ExchangeOptions& options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
  PipedOutcome run;
  std::chrono::steady_clock::time_point reader_started;
  std::thread draining([&run, &reader_started, reader, fd = ends[0]] {
    std::this_thread::sleep_for(reader.start_after);
    reader_started = std::chrono::steady_clock::now();
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(reader.pause);
    }
    close(fd);
  });
  PipeSink sink(ends[1]);
  auto started = std::chrono::steady_clock::now();
  auto error = performExchange("models", base_url, kKey, Method::kGet, nullptr,
                               sink, testing::emptyEnvironment, options);
  auto ended = std::chrono::steady_clock::now();
  close(ends[1]);
  draining.join();
  run.message = error ? error->message : "";
  // The exchange's own clock starts a moment after `started`; the margin
  // covers that and a thread that is preempted between its check of the
  // deadline and its write.
  run.written_after_deadline = sink.bytesOfWritesBegunAfter(
      started + options.time_limits.exchange + 50ms);
  run.ended_after_reader_started =
      std::chrono::duration_cast<milliseconds>(ended - reader_started);
  return run;
}

/// What a copy into a blocked output must do, over HTTP/1.1 or HTTP/2:
/// once a write returns after the deadline, the copy ends at once, even
/// though the rest of the reply is already there to be read.
struct BlockedOutputCase {
  const char* name;
  milliseconds deadline;
  Reader reader;
  bool gzip;
  std::string message;
  bool whole;  // the whole body written; else a part of it, not all
};

const BlockedOutputCase kBlockedOutputCases[] = {
    {"a reader that starts after the deadline",
     1s,
     {2s, 0ms},
     false,
     kDeadlineExceededMessage,
     false},
    // The whole reply comes in a few reads of the connection, and one of
    // them decodes to thousands of pieces.
    {"the same, the reply gzip-coded",
     1s,
     {2s, 0ms},
     true,
     kDeadlineExceededMessage,
     false},
    {"a slow reader that is done before the deadline",
     5s,
     {300ms, 5ms},
     false,
     "",
     true},
    {"the same, the reply gzip-coded", 5s, {300ms, 5ms}, true, "", true},
};

/// 4 MiB: far more than a pipe, libcurl's buffer and the connection hold
/// between them while the output is blocked, so some is left unread. The
/// gzip-coded one is text that packs well.
std::string blockedOutputBody(bool gzip) {
  return gzip ? testing::patternedText(4 * 1024 * 1024)
              : patternedBytes(4 * 1024 * 1024);
}

void expectBlockedOutputOutcome(const BlockedOutputCase& c,
                                const PipedOutcome& run,
                                const std::string& body) {
  EXPECT_EQ(run.message, c.message);
  if (c.whole) {
    EXPECT_TRUE(run.output == body) << run.output.size() << " bytes written";
  } else {
    EXPECT_LT(run.output.size(), body.size());
    EXPECT_TRUE(body.starts_with(run.output))
        << run.output.size() << " bytes written";
    // The reader's start let the blocked write return, and the copy took
    // nothing more.
    EXPECT_EQ(run.written_after_deadline, 0u);
    EXPECT_LT(run.ended_after_reader_started, 1s);
  }
}

TEST(ExchangeTime, DeadlineEndsTheCopyOnceABlockedWriteReturns) {
  for (const auto& c : kBlockedOutputCases) {
    SCOPED_TRACE(c.name);
    const std::string body = blockedOutputBody(c.gzip);
    ScriptedServer server(
        {Step::send(
             c.gzip ? replyWithBody(gzipped(body), "Content-Encoding: gzip\r\n")
                    : replyWithBody(body)),
         Step::hold()});
    PipedOutcome run =
        exchangeIntoPipe(server.url("/v1"), c.reader, withDeadline(c.deadline));
    server.stop();
    expectBlockedOutputOutcome(c, run, body);
  }
}

TEST(ExchangeTime, DeadlineBeforeTheReplyHeadIsRequestFailed) {
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"silent server", {Step::hold()}},
      {"status line only", {Step::send("HTTP/1.1 200 OK\r\n"), Step::hold()}},
      {"interim reply only",
       {Step::send("HTTP/1.1 100 Continue\r\n\r\n"), Step::hold()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Outcome run = exchange(server.url("/v1"), {}, withLimits(400ms, 30s, 10s));
    server.stop();
    EXPECT_EQ(run.message(), kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
    EXPECT_GE(run.elapsed, 400ms - kClockSlack);
    EXPECT_LT(run.elapsed, 2s);
    // The request itself had arrived whole.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].ends_with("\r\n\r\n"));
  }
}

TEST(ExchangeTime, ConnectLimitEndsAConnectionThatNeverOpens) {
  // A listener whose queue is full drops further connection attempts.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  std::string base_url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
  Outcome run = exchange(base_url, {}, withLimits(10s, 400ms, 10s));
  EXPECT_EQ(run.message(), kRequestFailedMessage);
  EXPECT_GE(run.elapsed, 400ms - kClockSlack);
  EXPECT_LT(run.elapsed, 3s);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(ExchangeTime, PhaseLimitsEndWithTheirPhase) {
  // A reply that takes longer than the connect limit is no connect failure.
  ScriptedServer server(
      {Step::wait(700ms), Step::send(replyWithBody("late but fine"))});
  Outcome run = exchange(server.url("/v1"), {}, withLimits(10s, 300ms, 300ms));
  EXPECT_EQ(run.message(), "");
  EXPECT_EQ(run.output, "late but fine");
}

// --- TLS ---

class ExchangeTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates(testing::makeTestCertificates());
    files_ = new TemporaryDirectory();
    ca_file_ = new std::string(files_->write(
        "authority.pem", certificates_->authority.certificate_pem));
  }
  static void TearDownTestSuite() {
    delete ca_file_;
    delete files_;
    delete certificates_;
  }
  static ExchangeOptions trusting() {
    ExchangeOptions options = testOptions();
    options.ca_file = *ca_file_;
    return options;
  }
  static ServerOptions tlsServer(const Identity& identity, Script script) {
    ServerOptions options;
    options.script = std::move(script);
    options.tls = identity;
    return options;
  }

  static TestCertificates* certificates_;
  static TemporaryDirectory* files_;
  static std::string* ca_file_;
};
TestCertificates* ExchangeTls::certificates_ = nullptr;
TemporaryDirectory* ExchangeTls::files_ = nullptr;
std::string* ExchangeTls::ca_file_ = nullptr;

TEST_F(ExchangeTls, ServerIsVerifiedByAuthorityAndName) {
  const struct {
    const char* name;
    const Identity* identity;
    const char* host;
    bool trust_authority;
    std::string message;
  } cases[] = {
      {"trusted, by address", &certificates_->server, "127.0.0.1", true, ""},
      {"trusted, by name", &certificates_->server, "localhost", true, ""},
      {"authority not trusted", &certificates_->untrusted, "127.0.0.1", true,
       kRequestFailedMessage},
      {"wrong name", &certificates_->wrong_name, "127.0.0.1", true,
       kRequestFailedMessage},
      {"only the system's trust store", &certificates_->server, "127.0.0.1",
       false, kRequestFailedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        tlsServer(*c.identity, {Step::send(replyWithBody("over TLS"))}));
    std::string base_url = "https://" + std::string(c.host) + ":" +
                           std::to_string(server.port()) + "/v1";
    Outcome run =
        exchange(base_url, {}, c.trust_authority ? trusting() : testOptions());
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, c.message.empty() ? "over TLS" : "");
    if (c.message.empty()) {
      ASSERT_EQ(server.requests().size(), 1u);
      // The server offers no ALPN, so the client speaks HTTP/1.1.
      EXPECT_TRUE(
          server.requests()[0].starts_with("GET /v1/models HTTP/1.1\r\n"));
    } else {
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST_F(ExchangeTls, HandshakeThatNeverCompletesEndsAtTheTlsLimit) {
  ServerOptions options = tlsServer(certificates_->server, {});
  options.stall_before_tls = true;
  ScriptedServer server(options);
  ExchangeOptions limits = withLimits(10s, 30s, 400ms);
  limits.ca_file = *ca_file_;
  Outcome run = exchange(server.url("/v1"), {}, limits);
  server.stop();
  EXPECT_EQ(run.message(), kRequestFailedMessage);
  EXPECT_GE(run.elapsed, 400ms - kClockSlack);
  EXPECT_LT(run.elapsed, 3s);
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ExchangeTls, TlsLimitEndsWithTheHandshake) {
  ScriptedServer server(tlsServer(
      certificates_->server,
      {Step::wait(800ms), Step::send(replyWithBody("slow but fine"))}));
  ExchangeOptions limits = withLimits(10s, 300ms, 300ms);
  limits.ca_file = *ca_file_;
  Outcome run = exchange(server.url("/v1"), {}, limits);
  EXPECT_EQ(run.message(), "");
  EXPECT_EQ(run.output, "slow but fine");
}

TEST_F(ExchangeTls, ServerOfferingOnlyTls11IsRefused) {
  ASSERT_TRUE(testing::programAvailable("openssl"))
      << "install openssl (scripts/deps test)";
  std::string certificate =
      files_->write("tls11/server.pem", certificates_->server.certificate_pem);
  std::string key =
      files_->write("tls11/key.pem", certificates_->server.key_pem);
  PeerProcess peer(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate,
       "-key", key, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www"},
      files_->path() + "/tls11/log");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.waitForLog("ACCEPT", 5s)) << peer.log();
  std::smatch port;
  std::string log = peer.log();
  ASSERT_TRUE(
      std::regex_search(log, port, std::regex("ACCEPT 127.0.0.1:([0-9]+)")));
  Outcome run =
      exchange("https://127.0.0.1:" + port[1].str() + "/v1", {}, trusting());
  EXPECT_EQ(run.message(), kRequestFailedMessage);
  EXPECT_EQ(run.output, "");
  // The server refused what the client offered: nothing below TLS 1.2.
  EXPECT_TRUE(peer.waitForLog("unsupported protocol", 5s)) << peer.log();
}

TEST_F(ExchangeTls, Http2ServerGetsTheSameRequestAndTheReplyIsCopied) {
  ASSERT_TRUE(testing::programAvailable("nghttpd"))
      << "install nghttp2-server (scripts/deps test)";
  const std::string models = R"({"object":"list","data":[{"id":"m"}]})" +
                             std::string("\n") + patternedBytes(50'000);
  files_->write("h2/htdocs/v1/models", models);
  std::string certificate =
      files_->write("h2/server.pem", certificates_->server.certificate_pem);
  std::string key = files_->write("h2/key.pem", certificates_->server.key_pem);
  std::uint16_t port = testing::freeLoopbackPort();
  PeerProcess peer(
      {"nghttpd", "-v", "--echo-upload", "-a", "127.0.0.1", "-d",
       files_->path() + "/h2/htdocs", std::to_string(port), key, certificate},
      files_->path() + "/h2/log");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(testing::waitForListener(port, 5s)) << peer.log();
  const std::string base_url =
      "https://localhost:" + std::to_string(port) + "/v1/";

  Outcome get = exchange(base_url, {}, trusting());
  EXPECT_EQ(get.message(), "");
  EXPECT_TRUE(get.output == models);

  const std::string body = patternedBytes(2'000'000);
  Outcome post = exchange(base_url, {Method::kPost, body, kKey}, trusting());
  EXPECT_EQ(post.message(), "");
  EXPECT_TRUE(post.output == body) << post.output.size() << " bytes echoed";

  ASSERT_TRUE(peer.waitForLog("content-length: 2000000", 5s)) << peer.log();
  std::string log = peer.log();
  // Frames in the log show HTTP/2 was spoken, with the same fields.
  for (const char* field :
       {"recv HEADERS frame", ":method: GET", ":path: /v1/models",
        ":method: POST", ":path: /v1/responses", ":authority: localhost:",
        "user-agent: libcurl/", "authorization: Bearer sk-test-0123456789",
        "content-type: application/json", "accept-encoding: gzip"}) {
    EXPECT_NE(log.find(field), std::string::npos) << field;
  }
  for (const char* absent : {"accept: ", "expect: ", "cookie: "}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  }
}

TEST_F(ExchangeTls, LargeReplyHeadsEndPromptlyOverHttp2) {
  // Over HTTP/2 libcurl gathers the reply head as text ("HTTP/2 200 \r\n",
  // "name: value\r\n" per field, "\r\n") and takes at most 131,071 bytes
  // of it.
  constexpr std::size_t kHeadTextFrame = 13 + 2;
  const std::string body = R"({"data":[]})";
  const struct {
    const char* name;
    std::size_t head_size;
    std::string message;
  } cases[] = {
      {"32 KB", 32'000, ""},
      {"60 KB", 60'000, ""},
      {"64 KiB", 64 * 1024, ""},
      {"70 KB", 70'000, ""},
      {"100 KB", 100'000, ""},
      {"110 KB", 110'000, ""},
      {"128 KB", 128'000, ""},
      {"at the cap", 131'071, ""},
      {"one byte over the cap", 131'072, kRequestFailedMessage},
      {"140 KB", 140'000, kRequestFailedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = tlsServer(
        certificates_->server,
        {Step::send(
             testing::h2ReplyHead(
                 200, fillerOfSize(c.head_size - kHeadTextFrame), false) +
             testing::h2Data(body, true)),
         Step::hold()});
    options.http2 = true;
    // The server keeps the connection open after the reply, so a client
    // that misses the end of the stream waits for the deadline.
    ScriptedServer server(options);
    ExchangeOptions limits = withDeadline(3s);
    limits.ca_file = *ca_file_;
    Outcome run = exchange(server.url("/v1"), {}, limits);
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, c.message.empty() ? body : "");
    EXPECT_LT(run.elapsed, 2s);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("PRI * HTTP/2.0\r\n"));
  }
}

TEST_F(ExchangeTls, DeadlineEndsTheCopyOnceABlockedWriteReturnsOverHttp2) {
  for (const auto& c : kBlockedOutputCases) {
    SCOPED_TRACE(c.name);
    const std::string body = blockedOutputBody(c.gzip);
    const std::string sent = c.gzip ? gzipped(body) : body;
    H2Fields fields = {{"content-length", std::to_string(sent.size())}};
    if (c.gzip) fields.emplace_back("content-encoding", "gzip");
    std::string frames = testing::h2ReplyHead(200, fields, false);
    for (std::size_t at = 0; at < sent.size(); at += 16 * 1024) {
      std::string_view piece = std::string_view(sent).substr(at, 16 * 1024);
      frames += testing::h2Data(piece, at + piece.size() == sent.size());
    }
    ServerOptions options = tlsServer(
        certificates_->server, {Step::send(std::move(frames)), Step::hold()});
    options.http2 = true;
    ScriptedServer server(options);
    ExchangeOptions limits = withDeadline(c.deadline);
    limits.ca_file = *ca_file_;
    PipedOutcome run = exchangeIntoPipe(server.url("/v1"), c.reader, limits);
    server.stop();
    expectBlockedOutputOutcome(c, run, body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("PRI * HTTP/2.0\r\n"));
  }
}

TEST_F(ExchangeTls, Http2StreamEndsThatTellACutReply) {
  // How a stream ends after the head and 64 bytes of DATA. libcurl 7.88
  // reports RST_STREAM with NO_ERROR as a clean end, just like END_STREAM,
  // so a cut shows only where the reply says how long it is.
  const std::string bytes = patternedBytes(64);
  const std::string packed = gzipped(patternedBytes(1000));
  const std::string kClientWords = "the client's own words";
  const struct {
    const char* name;
    H2Fields fields;
    std::string data;
    std::string end;  // the frame sent a moment after the DATA
    std::string message;
  } cases[] = {
      {"END_STREAM", {}, bytes, testing::h2Data("", true), ""},
      {"reset with an error", {}, bytes, testing::h2Reset(2), kClientWords},
      {"reset with NO_ERROR, before the announced length",
       {{"content-length", "100"}},
       bytes,
       testing::h2Reset(0),
       kUnexpectedEofMessage},
      {"reset with NO_ERROR, inside a gzip member",
       {{"content-encoding", "gzip"}},
       packed.substr(0, 64),
       testing::h2Reset(0),
       kUnexpectedEofMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options =
        tlsServer(certificates_->server,
                  {Step::send(testing::h2ReplyHead(200, c.fields, false) +
                              testing::h2Data(c.data, false)),
                   Step::wait(100ms), Step::send(c.end), Step::hold()});
    options.http2 = true;
    ScriptedServer server(options);
    ExchangeOptions limits = withDeadline(3s);
    limits.ca_file = *ca_file_;
    Outcome run = exchange(server.url("/v1"), {}, limits);
    server.stop();
    if (c.message == kClientWords) {
      expectClientWords(run.message());
    } else {
      EXPECT_EQ(run.message(), c.message);
    }
    // What arrived before the end stays written.
    EXPECT_FALSE(run.output.empty());
    if (c.fields.empty() || c.fields[0].first != "content-encoding") {
      EXPECT_TRUE(run.output == bytes);
    } else {
      EXPECT_TRUE(patternedBytes(1000).starts_with(run.output));
    }
    EXPECT_LT(run.elapsed, 2s);
  }
}

}  // namespace
}  // namespace velquarn
