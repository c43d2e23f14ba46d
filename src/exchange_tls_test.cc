// TLS and HTTP/2 against real servers: the server's certificate checked
// by authority and name, a server below TLS 1.2 refused (openssl
// s_server), the same request over HTTP/2 (nghttpd) and how an HTTP/2
// stream ends.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "error.h"
#include "testing/bodies.h"
#include "testing/exchange_harness.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::expectClientWords;
using testing::gzipped;
using testing::H2Fields;
using testing::Identity;
using testing::kKey;
using testing::Outcome;
using testing::patternedBytes;
using testing::PeerProcess;
using testing::replyWithBody;
using testing::runExchange;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::Step;
using testing::testCertificates;
using testing::testOptions;
using testing::testRequest;
using testing::tlsFiles;
using testing::tlsServer;
using testing::trusting;
using testing::withDeadline;

// Each case gets its own server and one request. A certificate passes only if a trusted authority
// issued it and it covers the host in the URL, so the failing cases break one condition each.
TEST(ExchangeTls, ServerIsVerifiedByAuthorityAndName) {
  const struct {
    const char* name;
    const Identity* identity;
    const char* host;
    bool trust_authority;
    // Empty means the exchange must succeed; the checks below choose their branch by it.
    std::string message;
  } cases[] = {
      {"trusted, by address", &testCertificates().server, "127.0.0.1", true,
       ""},
      {"trusted, by name", &testCertificates().server, "localhost", true, ""},
      {"authority not trusted", &testCertificates().untrusted, "127.0.0.1",
       true, kRequestFailedMessage},
      {"wrong name", &testCertificates().wrong_name, "127.0.0.1", true,
       kRequestFailedMessage},
      {"only the system's trust store", &testCertificates().server, "127.0.0.1",
       false, kRequestFailedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        tlsServer(*c.identity, {Step::send(replyWithBody("over TLS"))}));
    const std::string base_url = "https://" + std::string(c.host) + ":" +
                                 std::to_string(server.port()) + "/v1";
    Outcome run =
        runExchange(base_url, c.trust_authority ? trusting() : testOptions());
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, c.message.empty() ? "over TLS" : "");
    if (c.message.empty()) {
      ASSERT_EQ(server.requests().size(), 1u);
      // The server offers no ALPN, so the client speaks HTTP/1.1.
      EXPECT_TRUE(
          server.requests()[0].starts_with("GET /v1/models HTTP/1.1\r\n"));
    } else {
      // The certificate is checked during the handshake, before HTTP begins, so a rejected server
      // must not have seen a request.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// The server speaks TLS 1.1 and nothing else, so a handshake could succeed only if the client
// offered a version below 1.2.
TEST(ExchangeTls, ServerOfferingOnlyTls11IsRefused) {
  ASSERT_TRUE(testing::programAvailable("openssl"))
      << "install openssl (scripts/deps test)";
  std::string certificate = tlsFiles().files.write(
      "tls11/server.pem", testCertificates().server.certificate_pem);
  std::string key = tlsFiles().files.write("tls11/key.pem",
                                           testCertificates().server.key_pem);
  // Port 0 lets the system pick a free port, which is then read from the log. SECLEVEL=0 matters
  // because higher OpenSSL security levels can rule out TLS 1.1 by themselves, whatever the client
  // offers.
  PeerProcess peer(
      {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate,
       "-key", key, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-www"},
      tlsFiles().files.path() + "/tls11/log");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.waitForLog("ACCEPT", 5s)) << peer.log();
  std::smatch port;
  // The match results point into the searched string, so the log stays in a variable for as long
  // as port[1] is used.
  std::string log = peer.log();
  ASSERT_TRUE(
      std::regex_search(log, port, std::regex("ACCEPT 127.0.0.1:([0-9]+)")));
  Outcome run =
      runExchange("https://127.0.0.1:" + port[1].str() + "/v1", trusting());
  EXPECT_EQ(run.message(), kRequestFailedMessage);
  EXPECT_EQ(run.output, "");
  // The server refused what the client offered: nothing below TLS 1.2.
  EXPECT_TRUE(peer.waitForLog("unsupported protocol", 5s)) << peer.log();
}

// nghttpd serves a file for the GET and echoes the upload for the POST, so both bodies can be
// compared byte for byte.
TEST(ExchangeTls, Http2ServerGetsTheSameRequestAndTheReplyIsCopied) {
  ASSERT_TRUE(testing::programAvailable("nghttpd"))
      << "install nghttp2-server (scripts/deps test)";
  const std::string models = R"({"object":"list","data":[{"id":"m"}]})" +
                             std::string("\n") + patternedBytes(50'000);
  tlsFiles().files.write("h2/htdocs/v1/models", models);
  std::string certificate = tlsFiles().files.write(
      "h2/server.pem", testCertificates().server.certificate_pem);
  std::string key =
      tlsFiles().files.write("h2/key.pem", testCertificates().server.key_pem);
  std::uint16_t port = testing::freeLoopbackPort();
  PeerProcess peer({"nghttpd", "-v", "--echo-upload", "-a", "127.0.0.1", "-d",
                    tlsFiles().files.path() + "/h2/htdocs",
                    std::to_string(port), key, certificate},
                   tlsFiles().files.path() + "/h2/log");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(testing::waitForListener(port, 5s)) << peer.log();
  // This base URL ends in a slash, yet the log must show /v1/models with a single slash between
  // the parts.
  const std::string base_url =
      "https://localhost:" + std::to_string(port) + "/v1/";

  Outcome get = runExchange(base_url, trusting());
  EXPECT_EQ(get.message(), "");
  EXPECT_TRUE(get.output == models);

  // HTTP/2 starts a connection with a window of 65,535 bytes, so an upload of 2,000,000 completes
  // only if the client waits for window updates and then goes on.
  const std::string body = patternedBytes(2'000'000);
  Outcome post =
      runExchange(testRequest(base_url, Method::kPost, body), trusting());
  EXPECT_EQ(post.message(), "");
  EXPECT_TRUE(post.output == body) << post.output.size() << " bytes echoed";

  // Another process writes the log, which may lag behind the reply. This field belongs to the
  // POST, so the copy taken next reaches past the GET.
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
  // libcurl sends an accept field by default, so it has to be taken out. The colon and space keep
  // "accept: " from matching accept-encoding, which must be there.
  for (const char* absent : {"accept: ", "expect: ", "cookie: "}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  }
}

TEST(ExchangeTls, Http2StreamEndsThatTellACutReply) {
  // How a stream ends after the head and 64 bytes of DATA. libcurl 7.88
  // reports RST_STREAM with NO_ERROR as a clean end, just like END_STREAM,
  // so a cut shows only where the reply says how long it is.
  const std::string bytes = patternedBytes(64);
  const std::string packed = gzipped(patternedBytes(1000));
  // A marker, not an expected text: cases that carry it go to expectClientWords instead of an
  // exact comparison.
  const std::string kClientWords = "the client's own words";
  // The third case delivers 64 of 100 announced bytes and the fourth stops inside a gzip member.
  // Both end with NO_ERROR, so only the 36 missing bytes or the unfinished member reveal the cut.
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
    // The pause gives the DATA time to reach the client before the end frame. hold() comes last,
    // so the end frame is what has to finish the exchange.
    ServerOptions options =
        tlsServer(testCertificates().server,
                  {Step::send(testing::h2ReplyHead(200, c.fields, false) +
                              testing::h2Data(c.data, false)),
                   Step::wait(100ms), Step::send(c.end), Step::hold()});
    options.http2 = true;
    ScriptedServer server(options);
    Outcome run = runExchange(server.url("/v1"), trusting(withDeadline(3s)));
    server.stop();
    if (c.message == kClientWords) {
      expectClientWords(run.message());
    } else {
      EXPECT_EQ(run.message(), c.message);
    }
    // What arrived before the end stays written.
    EXPECT_FALSE(run.output.empty());
    // Testing for empty fields first keeps fields[0] valid. A gzip body is written decoded, so its
    // output is compared with the 1,000 plain bytes, not the packed ones.
    if (c.fields.empty() || c.fields[0].first != "content-encoding") {
      EXPECT_TRUE(run.output == bytes);
    } else {
      EXPECT_TRUE(patternedBytes(1000).starts_with(run.output));
    }
    // Well below the 3-second deadline, so the exchange did not end by running into it.
    EXPECT_LT(run.elapsed, 2s);
  }
}

}  // namespace
}  // namespace velquarn
