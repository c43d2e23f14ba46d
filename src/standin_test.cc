// The local stand-in of the service (standin/), spoken to in raw HTTP.
#include "testing/standin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/loopback.h"
#include "testing/process.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::connectLoopback;
using testing::loopbackAddress6;
using testing::PeerProcess;
using testing::ScopedFd;
using testing::sendAll;
using testing::Standin;
using testing::TemporaryDirectory;

// What exchangeRaw makes of the bytes received. The defaults describe an exchange that brought no
// usable reply.
struct RawReply {
  bool interim_continue = false;  // "100 Continue" came before the reply
  int status = 0;
  std::string head;  // status line and headers of the final reply
  std::string body;
};

/// A connection to 127.0.0.1:`port` ([::1] with `ipv6`) that has sent
/// `request` as is, or none.
ScopedFd connectAndSend(int port, const std::string& request, bool ipv6) {
  ScopedFd fd = connectLoopback(static_cast<std::uint16_t>(port), ipv6);
  // The invalid descriptor goes back as it is, and callers test it with valid().
  if (!fd.valid()) return fd;
  // Each recv gives up after ten seconds without data, so a silent server makes a test fail
  // instead of hanging it.
  timeval limit{10, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sendAll(fd.get(), request);
  return fd;
}

/// Sends `request` and reads the reply to the end of the connection,
/// keeping the sending side open as HTTP clients do. A status of 0 means no
/// reply came.
RawReply exchangeRaw(int port, const std::string& request, bool ipv6 = false) {
  RawReply reply;
  ScopedFd fd = connectAndSend(port, request, ipv6);
  if (!fd.valid()) return reply;
  std::string raw;
  char buffer[16384];
  // The loop ends on 0, when the peer has closed, and on -1, for a timeout or an error. Whatever
  // arrived before that is still parsed. Reading to the end works because the server closes the
  // connection after its reply.
  for (ssize_t n; (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The interim reply has to go first, or its 100 would be taken for the final status. Only this
  // exact form, without headers of its own, is recognised.
  if (raw.starts_with(kContinue)) {
    reply.interim_continue = true;
    raw.erase(0, kContinue.size());
  }
  // The first blank line ends the head. Without one, or without the expected protocol version, the
  // status stays 0 and no test row can match it.
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) {
    return reply;
  }
  // "HTTP/1.1 " is 9 characters long, and atoi stops at the first character that is not a digit:
  // "HTTP/1.1 200 OK" gives 200.
  reply.status = std::atoi(raw.c_str() + 9);
  // Two of the four bytes found are kept, so the last header line still ends in CRLF and can be
  // searched for like the others. The body starts after all four.
  reply.head = raw.substr(0, head_end + 2);
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// Builds a complete POST to the responses path. The length counts bytes, not characters, so a raw
// "\xc3\xa9" adds 2. The default key is the one the server accepts when it is started without
// --key.
std::string post(const std::string& body, const std::string& key = "demo-key") {
  return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Authorization: Bearer " +
         key + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A complete request that gets a 200 under the default key. Other tests send it to see whether the
// server still answers.
const char kModels[] =
    "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Authorization: Bearer demo-key\r\n\r\n";

TEST(Standin, PrintsItsBaseUrlAndStopsWithStatusZero) {
  // Each signal needs a server of its own, since stop ends it.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Standin standin;
    ASSERT_TRUE(standin.baseUrl().starts_with("http://127.0.0.1:"))
        << standin.baseUrl();
    EXPECT_TRUE(standin.baseUrl().ends_with("/v1"));
    EXPECT_GT(standin.port(), 0);
    // A request is served before the signal, so the status of 0 below belongs to a server that was
    // up and working.
    EXPECT_EQ(exchangeRaw(standin.port(), kModels).status, 200);
    EXPECT_EQ(standin.stop(signal), 0);
  }
}

TEST(Standin, ListensOnIpv6LoopbackOnRequest) {
  // Binding a socket to the loopback address with port 0, which lets the system pick one, shows
  // whether this machine has IPv6 loopback at all. Where it has none the test is skipped, because
  // a failure would say nothing about the server.
  ScopedFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in6 any = loopbackAddress6(0);
  bool available = probe.valid() &&
                   bind(probe.get(), reinterpret_cast<const sockaddr*>(&any),
                        sizeof any) == 0;
  if (!available) GTEST_SKIP() << "no IPv6 loopback here";

  Standin standin({"--ipv6"});
  ASSERT_TRUE(standin.baseUrl().starts_with("http://[::1]:"))
      << standin.baseUrl();
  EXPECT_TRUE(standin.baseUrl().ends_with("/v1"));
  EXPECT_EQ(exchangeRaw(standin.port(), kModels, /*ipv6=*/true).status, 200);
}

TEST(Standin, RefusesToStartOnBadArguments) {
  // 65536 is one more than the highest TCP port. The first element spells out its type because the
  // type of the whole list is deduced from it; the braces after it then convert to the same
  // vector.
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"65536"}, {"--key"}, {"--port"}, {"1", "2"}}) {
    SCOPED_TRACE(arguments.front());
    Standin standin(arguments);
    // No address was announced, so the base URL is empty.
    EXPECT_EQ(standin.baseUrl(), "");
    // A running server answers SIGTERM with status 0, as the first test shows. A 2 therefore means
    // that it gave up by itself over its arguments.
    EXPECT_EQ(standin.stop(SIGTERM), 2);
  }
}

// Sends each row over a connection of its own and checks status, body and headers. The rows
// without a key also show the order of the server's checks: an unknown path gives 404, a wrong
// method 405 and an oversized body 413, all ahead of the 401 for the missing key. The key in turn
// comes before the JSON, so a malformed body sent with a wrong key is a 401.
TEST(Standin, AnswersRawRequests) {
  // Some expected values follow from counting. "Say hello" is 2 words and the answer "Hello! You
  // said: Say hello" is 5, hence 7 tokens in total. The object {"input":"x"} fills bytes 0 to 12,
  // so data after it is reported at byte 13. A length of twenty nines does not fit in 64 bits and
  // must still count as too large, not as malformed.
  static const struct {
    const char* name;
    // Sent byte for byte, so a row can hold a request that no HTTP client would produce.
    std::string request;
    int status;
    std::vector<std::string> body_has;  // each must appear in the body
    std::string body_lacks = "";        // must not appear, if set
    std::string header = "";            // a header line the reply must have
  } cases[] = {
      {"models",
       kModels,
       200,
       {"\"object\": \"list\"", "\"id\": \"velquarn-large\"",
        "\"id\": \"velquarn-mini\"", "\"id\": \"auto\"",
        "\"owned_by\": \"velquarn\""}},
      {"key scheme in another letter case",
       "GET /v1/models HTTP/1.1\r\nauthorization: bearer demo-key\r\n\r\n",
       200,
       {"\"object\": \"list\""}},
      {"no key",
       "GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n",
       401,
       {"\"code\": \"missing_key\""}},
      {"wrong key, which the reply never shows",
       "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer sk-secret-42\r\n\r\n",
       401,
       {"\"code\": \"invalid_key\"", "\"type\": \"request_error\""},
       "sk-secret-42"},
      {"key with a suffix",
       "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer demo-key2\r\n\r\n",
       401,
       {"invalid_key"}},
      {"key twice",
       "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer demo-key\r\n"
       "Authorization: Bearer demo-key\r\n\r\n",
       401,
       {"invalid_key"}},
      {"basic credentials",
       "GET /v1/models HTTP/1.1\r\nAuthorization: Basic "
       "ZGVtby1rZXk6\r\n\r\n",
       401,
       {"invalid_key"}},
      {"unknown path",
       "GET /v1/engines HTTP/1.1\r\nAuthorization: Bearer demo-key\r\n\r\n",
       404,
       {"\"code\": \"unknown_url\"", "GET /v1/engines"}},
      {"no base path",
       "GET /models HTTP/1.1\r\nAuthorization: Bearer demo-key\r\n\r\n",
       404,
       {"unknown_url"}},
      {"query ignored by routing",
       "GET /v1/models?x=1 HTTP/1.1\r\nAuthorization: Bearer demo-key\r\n\r\n",
       200,
       {"velquarn-large"}},
      {"POST to models",
       "POST /v1/models HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       405,
       {"method_not_allowed"},
       "",
       "Allow: GET\r\n"},
      {"GET of responses",
       "GET /v1/responses HTTP/1.1\r\n\r\n",
       405,
       {"method_not_allowed"},
       "",
       "Allow: POST\r\n"},
      {"prompt",
       post(R"({"input":"Say hello","model":"auto","stream":false})"),
       200,
       {"\"object\": \"response\"", "\"status\": \"completed\"",
        "\"model\": \"velquarn-large\"", "\"role\": \"assistant\"",
        "\"type\": \"text\"", "\"text\": \"Hello! You said: Say hello\"",
        "\"input_tokens\": 2", "\"output_tokens\": 5", "\"total_tokens\": 7"}},
      {"white space between tokens, members in another order, no model",
       post(" {\r\n\t\"stream\" : false ,\n \"input\" : \"x\" } \n"),
       200,
       {"\"model\": \"velquarn-large\"", "\"text\": \"You said: x\""}},
      {"a concrete model and extra members",
       post(R"({"input":"x","model":"velquarn-mini","temperature":-0.5e+2,)"
            R"("store":true,"user":null})"),
       200,
       {"\"model\": \"velquarn-mini\""}},
      {"nested values, a name again in an inner object",
       post(R"({"metadata":{"input":[1,{"input":2}]},"input":"x"})"),
       200,
       {"\"text\": \"You said: x\""}},
      {"every escape, decoded then written again",
       post(R"({"input":"q\"b\\s\/n\nt\tr\rb\bf\fu\u0001\u00e9\u20AC)"
            R"(\ud83d\ude00\u0000<&>"})"),
       200,
       {"\"text\": \"You said: q\\\"b\\\\s/n\\nt\\tr\\rb\\bf\\fu\\u0001"
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u0000<&>\""}},
      {"raw UTF-8 in a string",
       post("{\"input\":\"caf\xc3\xa9 \xe2\x80\xa8\"}"),
       200,
       {"You said: caf\xc3\xa9 \xe2\x80\xa8\""}},
      {"Expect: 100-continue",
       "POST /v1/responses HTTP/1.1\r\nAuthorization: Bearer demo-key\r\n"
       "Expect: 100-continue\r\nContent-Length: 13\r\n\r\n{\"input\":\"e\"}",
       200,
       {"You said: e"}},
      {"stream true",
       post(R"({"input":"x","stream":true})"),
       400,
       {"\"code\": \"unsupported_value\"", "\"param\": \"stream\""}},
      {"stream as a string",
       post(R"({"input":"x","stream":"false"})"),
       400,
       {"\"code\": \"invalid_type\"", "\"param\": \"stream\""}},
      {"unknown model",
       post(R"({"input":"x","model":"no-such-model"})"),
       400,
       {"\"code\": \"model_not_found\"",
        "The model no-such-model does not exist"}},
      {"no input",
       post(R"({"model":"auto","stream":false})"),
       400,
       {"\"code\": \"missing_required_parameter\"", "\"param\": \"input\""}},
      {"input a number",
       post(R"({"input":12})"),
       400,
       {"\"code\": \"invalid_type\"", "got a number"}},
      {"input an array",
       post(R"({"input":["x"]})"),
       400,
       {"\"code\": \"invalid_type\"", "got an array"}},
      {"empty body", post(""), 400, {"invalid_json", "at byte 0"}},
      {"not an object", post(R"("x")"), 400, {"invalid_json"}},
      {"unterminated string", post(R"({"input":"x)"), 400, {"invalid_json"}},
      {"trailing comma", post(R"({"input":"x",})"), 400, {"invalid_json"}},
      {"data after the object",
       post(R"({"input":"x"}{})"),
       400,
       {"invalid_json", "at byte 13"}},
      {"duplicate member",
       post(R"({"input":"x","input":"y"})"),
       400,
       {"duplicate member name"}},
      {"unknown escape", post(R"({"input":"\x"})"), 400, {"invalid_json"}},
      {"short \\u escape", post(R"({"input":"\u12"})"), 400, {"invalid_json"}},
      {"lone high surrogate",
       post(R"({"input":"\ud83d"})"),
       400,
       {"invalid_json"}},
      {"high surrogate before a letter",
       post(R"({"input":"\ud83d\u0041"})"),
       400,
       {"invalid_json"}},
      {"lone low surrogate",
       post(R"({"input":"\ude00"})"),
       400,
       {"invalid_json"}},
      {"raw line feed in a string",
       post("{\"input\":\"a\nb\"}"),
       400,
       {"invalid_json"}},
      {"byte 0xFF", post("{\"input\":\"\xff\"}"), 400, {"invalid_json"}},
      {"overlong slash",
       post("{\"input\":\"\xc0\xaf\"}"),
       400,
       {"invalid_json"}},
      {"encoded surrogate",
       post("{\"input\":\"\xed\xa0\x80\"}"),
       400,
       {"invalid_json"}},
      {"leading zero", post(R"({"input":"x","n":01})"), 400, {"invalid_json"}},
      {"bare minus", post(R"({"input":"x","n":-})"), 400, {"invalid_json"}},
      {"misspelt literal",
       post(R"({"input":"x","stream":fals})"),
       400,
       {"invalid_json"}},
      {"malformed body with a wrong key is a key failure",
       post("{", "nope"),
       401,
       {"invalid_key"}},
      {"body over the limit, announced only",
       "POST /v1/responses HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n",
       413,
       {"request_too_large"}},
      {"body length of twenty digits",
       "POST /v1/responses HTTP/1.1\r\n"
       "Content-Length: 99999999999999999999\r\n\r\n",
       413,
       {"request_too_large"}},
      {"conflicting lengths",
       "POST /v1/responses HTTP/1.1\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\n{}",
       400,
       {"Conflicting Content-Length"}},
      {"length not a number",
       "POST /v1/responses HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       400,
       {"Malformed Content-Length"}},
      {"chunked body",
       "POST /v1/responses HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       411,
       {"length_required"}},
      {"header line over the limit",
       "GET /v1/models HTTP/1.1\r\nX-Filler: " + std::string(70000, 'a') +
           "\r\n\r\n",
       400,
       {"Malformed HTTP request", "bad_request"}},
      {"request line of two words",
       "GET /v1/models\r\n\r\n",
       400,
       {"Malformed HTTP request", "bad_request"}},
      {"header without colon, dropped rather than read as a key",
       "GET /v1/models HTTP/1.1\r\nAuthorization Bearer demo-key\r\n\r\n",
       401,
       {"missing_key"}},
      {"folded header, its continuation dropped",
       "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer\r\n demo-key\r\n\r\n",
       401,
       {"invalid_key"}},
      {"another protocol version",
       "GET /v1/models HTTP/2.0\r\n\r\n",
       505,
       {"http_version_not_supported"}},
      {"target with bytes that are not UTF-8",
       "GET /v1/\xff\x01 HTTP/1.1\r\n\r\n",
       404,
       {"GET /v1/\xef\xbf\xbd\\u0001."}},
  };
  // One stand-in for all rows: it must serve connection after connection.
  Standin standin;
  // Stops here if the server did not come up, as each row would then fail for the same reason.
  ASSERT_GT(standin.port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = exchangeRaw(standin.port(), c.request);
    // A status of 0 means that no complete reply arrived. The head and body are printed because
    // the error text usually names the cause.
    EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
    for (const std::string& part : c.body_has) {
      EXPECT_NE(reply.body.find(part), std::string::npos)
          << "missing " << part << " in\n"
          << reply.body;
    }
    // Used by the wrong key row: a rejected key must not be echoed to the client.
    if (!c.body_lacks.empty()) {
      EXPECT_EQ(reply.body.find(c.body_lacks), std::string::npos);
    }
    if (!c.header.empty()) {
      EXPECT_NE(reply.head.find(c.header), std::string::npos) << reply.head;
    }
    // This and the checks below apply to errors as well as successes. The CRLF in front ties the
    // match to the start of a header line, which works for the first header too because the status
    // line comes before it.
    EXPECT_NE(reply.head.find("\r\nContent-Type: application/json\r\n"),
              std::string::npos);
    // Compares the announced length with the bytes received, so a body cut short and one that runs
    // on are both caught.
    EXPECT_NE(reply.head.find("\r\nContent-Length: " +
                              std::to_string(reply.body.size()) + "\r\n"),
              std::string::npos)
        << reply.head;
    // exchangeRaw depends on this: it reads until the peer closes, and a connection kept open
    // would hold each row up until the receive timeout.
    EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos);
    // The interim reply must come when the request asks for it and must be absent otherwise.
    EXPECT_EQ(reply.interim_continue,
              c.request.find("Expect:") != std::string::npos);
  }
}

TEST(Standin, CountsResponsesAndHonoursAnotherKey) {
  // The key contains a blank, so the server has to compare everything after "Bearer " and not just
  // the next word.
  Standin standin({"--key", "other key", "0"});
  ASSERT_GT(standin.port(), 0);
  std::string body = R"({"input":"x"})";
  // With another key configured the default one no longer works. This refusal must not use up a
  // number either: the next reply is expected to be reply_1.
  EXPECT_EQ(exchangeRaw(standin.port(), post(body)).status, 401);
  RawReply first = exchangeRaw(standin.port(), post(body, "other key"));
  RawReply second = exchangeRaw(standin.port(), post(body, "other key"));
  EXPECT_NE(first.body.find("\"id\": \"reply_1\""), std::string::npos)
      << first.body;
  EXPECT_NE(second.body.find("\"id\": \"reply_2\""), std::string::npos)
      << second.body;
  // The message carries the same number as the reply that holds it.
  EXPECT_NE(second.body.find("\"id\": \"message_2\""), std::string::npos);
}

// A client that disappears in the middle of a request must cost the server no more than that one
// connection.
TEST(Standin, OutlastsAClientThatLeavesMidRequest) {
  Standin standin;
  ASSERT_GT(standin.port(), 0);
  // Half a head, then a body shorter than announced: both just end.
  for (const char* request :
       {"GET /v1/mod",
        "POST /v1/responses HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}"}) {
    // The descriptor is a temporary, so the connection closes at the end of this statement, right
    // after the send. The second request announces 10 bytes and delivers 2.
    EXPECT_TRUE(
        connectAndSend(standin.port(), request, /*ipv6=*/false).valid());
  }
  // The proof is in this ordinary request: a server that had died or was still waiting for the
  // missing bytes would not answer it with 200.
  EXPECT_EQ(exchangeRaw(standin.port(), kModels).status, 200);
}

}  // namespace
}  // namespace velquarn
