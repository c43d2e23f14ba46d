// The reply as the exchange judges it: the status, interim replies,
// redirects, the head and its size, and failures before the head.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "error.h"
#include "testing/bodies.h"
#include "testing/exchange_harness.h"
#include "testing/loopback.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::chunked;
using testing::gzipped;
using testing::H2Fields;
using testing::kKey;
using testing::Outcome;
using testing::patternedBytes;
using testing::Protocol;
using testing::replyWithBody;
using testing::runExchange;
using testing::Script;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::Step;
using testing::testRequest;
using testing::withDeadline;

/// A whole reply, what the exchange then says ("" for success) and what
/// reaches the output.
struct ReplyCase {
  const char* name;
  std::string reply;
  std::string message;
  std::string output;
};

TEST(ExchangeReply, OnlyTwoHundredsSucceedAndOtherBodiesStayUnread) {
  const std::string json_error = R"({"error":{"message":"bad key"}})";
  // A failing reply announces more than it sends and the connection stays
  // open: reading its body would run into the deadline.
  auto unfinished = [](int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: 1000\r\n\r\nerror body";
  };
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const ReplyCase cases[] = {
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
    Outcome run = runExchange(server.url("/v1"));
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
    Outcome run = runExchange(testRequest(server.url("/v1"), c.method, body));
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
    Outcome run = runExchange(server.url("/v1"));
    server.stop();
    EXPECT_EQ(run.message(), kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
  }
  Outcome refused =
      runExchange("http://127.0.0.1:" + std::to_string(closed_port) + "/v1");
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
    Outcome run = runExchange(server.url("/v1"), withDeadline(3s));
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
  const ReplyCase cases[] = {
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
    Outcome run = runExchange(server.url("/v1"), withDeadline(3s));
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_TRUE(run.output == c.output) << run.output.size() << " bytes";
    EXPECT_LT(run.elapsed, 2s);
  }
}

TEST(ExchangeReply, TransferCodingsAndFieldNamesThatCannotHoldWriteNoByte) {
  // Which heads hold is in reply_head_test; here a refused one must stop
  // the transfer before libcurl hands on a body that is not the reply: it
  // undoes chunked once and no other coding, and frames by the close a
  // reply whose coding is not chunked. The connection stays open after
  // each reply, so a body read to the close runs into the deadline.
  const std::string text = "decoded " + patternedBytes(300);
  const std::string packed = gzipped(text);
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  auto coded = [&ok](const std::string& fields, const std::string& body) {
    return ok + fields + "\r\n" + body;
  };
  const ReplyCase cases[] = {
      {"chunked", coded("Transfer-Encoding: chunked\r\n", chunked(text)), "",
       text},
      {"chunked in capitals, with an empty member",
       coded("Transfer-Encoding: CHUNKED,\r\n", chunked(text)), "", text},
      {"chunked, chunked",
       coded("Transfer-Encoding: chunked, chunked\r\n", chunked(chunked(text))),
       kRequestFailedMessage, ""},
      {"chunked on two lines",
       coded("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
             chunked(chunked(text))),
       kRequestFailedMessage, ""},
      {"gzip", coded("Transfer-Encoding: gzip\r\n", packed),
       kRequestFailedMessage, ""},
      {"deflate",
       coded("Transfer-Encoding: deflate\r\n", testing::zlibCompressed(text)),
       kRequestFailedMessage, ""},
      {"identity", coded("Transfer-Encoding: identity\r\n", text),
       kRequestFailedMessage, ""},
      {"gzip, chunked",
       coded("Transfer-Encoding: gzip, chunked\r\n", chunked(packed)),
       kRequestFailedMessage, ""},
      {"chunked, gzip",
       coded("Transfer-Encoding: chunked, gzip\r\n", chunked(packed)),
       kRequestFailedMessage, ""},
      {"gzip, then chunked on a second line",
       coded("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
             chunked(packed)),
       kRequestFailedMessage, ""},
      {"empty, beside a Content-Length",
       coded("Transfer-Encoding:\r\nContent-Length: 2\r\n", "OKEXTRA"),
       kRequestFailedMessage, ""},
      {"gzip on a 204",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: gzip\r\n\r\n", "", ""},
      {"gzip on a 304",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: gzip\r\n\r\n",
       "request failed (HTTP 304)", ""},
      {"gzip on an interim reply, then chunked",
       "HTTP/1.1 100 Continue\r\nTransfer-Encoding: gzip\r\n\r\n" +
           coded("Transfer-Encoding: chunked\r\n", chunked(text)),
       "", text},
      {"a blank before the colon", coded("Content-Length : 2\r\n", "OKEXTRA"),
       kRequestFailedMessage, ""},
      {"a tab before the colon", coded("Content-Length\t: 2\r\n", "OKEXTRA"),
       kRequestFailedMessage, ""},
      {"a blank before the colon of Transfer-Encoding",
       coded("Transfer-Encoding : gzip\r\nContent-Length: 2\r\n", "OKEXTRA"),
       kRequestFailedMessage, ""},
      {"a name that is no token",
       coded("X(a): 1\r\nContent-Length: 2\r\n", "OK"), kRequestFailedMessage,
       ""},
      {"a name with a byte above 0x7F",
       coded("X-N\xc3\xa9: 1\r\nContent-Length: 2\r\n", "OK"),
       kRequestFailedMessage, ""},
      {"a blank before a colon in an interim reply",
       "HTTP/1.1 100 Continue\r\nX-A : 1\r\n\r\n" +
           coded("Content-Length: 2\r\n", "OK"),
       kRequestFailedMessage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(c.reply), Step::hold()});
    Outcome run = runExchange(server.url("/v1"), withDeadline(3s));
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
  // libcurl takes at most 300 KiB (307,200 bytes) of reply head over
  // HTTP/1.1. Over HTTP/2 it gathers the head as text ("HTTP/2 200 \r\n",
  // "name: value\r\n" per field, "\r\n") and takes at most 131,071 bytes
  // of it; kHttp2Frame is that text less the fields.
  constexpr std::size_t kHttp2Frame = 13 + 2;
  const std::string body = R"({"data":[]})";
  const struct {
    Protocol protocol;
    const char* name;
    std::size_t fields_size;
    std::string message;
  } cases[] = {
      {Protocol::kHttp11, "32 KB", 32'000, ""},
      {Protocol::kHttp11, "64 KiB", 64 * 1024, ""},
      {Protocol::kHttp11, "70 KB", 70'000, ""},
      {Protocol::kHttp11, "100 KB", 100'000, ""},
      {Protocol::kHttp11, "130 KB", 130'000, ""},
      {Protocol::kHttp11, "200 KB", 200'000, ""},
      {Protocol::kHttp11, "300 KB", 300'000, ""},
      {Protocol::kHttp11, "310 KB, over the cap", 310'000,
       kRequestFailedMessage},
      {Protocol::kHttp2, "32 KB", 32'000 - kHttp2Frame, ""},
      {Protocol::kHttp2, "60 KB", 60'000 - kHttp2Frame, ""},
      {Protocol::kHttp2, "64 KiB", 64 * 1024 - kHttp2Frame, ""},
      {Protocol::kHttp2, "70 KB", 70'000 - kHttp2Frame, ""},
      {Protocol::kHttp2, "100 KB", 100'000 - kHttp2Frame, ""},
      {Protocol::kHttp2, "110 KB", 110'000 - kHttp2Frame, ""},
      {Protocol::kHttp2, "128 KB", 128'000 - kHttp2Frame, ""},
      {Protocol::kHttp2, "at the cap", 131'071 - kHttp2Frame, ""},
      {Protocol::kHttp2, "one byte over the cap", 131'072 - kHttp2Frame,
       kRequestFailedMessage},
      {Protocol::kHttp2, "140 KB", 140'000 - kHttp2Frame,
       kRequestFailedMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::protocolName(c.protocol));
    SCOPED_TRACE(c.name);
    const H2Fields filler = fillerOfSize(c.fields_size);
    // The connection stays open after the reply: its end must come from
    // the reply itself (Content-Length, the end of the stream), not from
    // the server closing.
    ServerOptions options;
    ExchangeOptions limits = withDeadline(3s);
    if (c.protocol == Protocol::kHttp2) {
      options = testing::tlsServer(
          testing::testCertificates().server,
          {Step::send(testing::h2ReplyHead(200, filler, false) +
                      testing::h2Data(body, true)),
           Step::hold()});
      options.http2 = true;
      limits = testing::trusting(limits);
    } else {
      options.script = {Step::send(replyWithBody(body, http11Lines(filler))),
                        Step::hold()};
    }
    ScriptedServer server(options);
    Outcome run = runExchange(server.url("/v1"), limits);
    server.stop();
    EXPECT_EQ(run.message(), c.message);
    EXPECT_EQ(run.output, c.message.empty() ? body : "");
    EXPECT_LT(run.elapsed, 2s);
    if (c.protocol == Protocol::kHttp2) {
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_TRUE(server.requests()[0].starts_with("PRI * HTTP/2.0\r\n"));
    }
  }
}

}  // namespace
}  // namespace velquarn
