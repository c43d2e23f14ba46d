// The copy of the reply body into the output, end to end over loopback:
// a cut or reset body, the size limit, gzip and failing outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "error.h"
#include "run_limits.h"
#include "testing/bodies.h"
#include "testing/exchange_harness.h"
#include "testing/fakes.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::expectClientWords;
using testing::gzipped;
using testing::Outcome;
using testing::patternedBytes;
using testing::replyWithBody;
using testing::runExchange;
using testing::ScriptedServer;
using testing::Step;
using testing::testOptions;
using testing::testRequest;
using testing::zlibCompressed;

// A body that stops short of its framing counts as a failure, yet the bytes that did arrive must
// already be in the output. With Content-Length, 40 of 100 bytes come. With chunked, the second
// size line "10" is hexadecimal, so 3 of 16 bytes come after the whole "hello" and the output is
// "helloabc".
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
    Outcome run = runExchange(server.url("/v1"));
    EXPECT_EQ(run.message(), kUnexpectedEofMessage);
    EXPECT_EQ(run.output, c.output);
  }
}

// Unlike an early end, a reset has no fixed message to compare with, so the wording is left to
// expectClientWords. The pause before the reset matters: a TCP reset can discard bytes the client
// has not read yet, and the ten digits must reach the output first.
TEST(ExchangeCopy, ResetDuringTheBodyGivesTheClientsOwnWordsWithoutTheKey) {
  ScriptedServer server(
      {Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
       Step::wait(100ms), Step::reset()});
  Outcome run = runExchange(server.url("/v1"));
  EXPECT_EQ(run.output, "0123456789");
  expectClientWords(run.message());
}

// Reaching the limit is a success: the message stays empty and the output is the first
// kReplySizeLimit bytes. The cases on either side of the limit pin the boundary, and the held
// connection means that a copy waiting for the end of the body would show up in the elapsed time.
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
  // One 20 MiB source serves every case as a prefix, so it must stay at least as long as the
  // largest `sent`.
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
      // 17,000,000 bytes make 170 chunks of 100,000, each with the size line "186a0". The min
      // would shorten the last chunk if `sent` were no multiple of 100,000.
      for (std::size_t at = 0; at < c.sent; at += 100'000) {
        std::size_t n = std::min<std::size_t>(100'000, c.sent - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        reply += size + body.substr(at, n) + "\r\n";
      }
      reply += "0\r\n\r\n";
    }
    ScriptedServer server({Step::send(reply), Step::hold()});
    Outcome run = runExchange(server.url("/v1"));
    server.stop();
    EXPECT_EQ(run.message(), "");
    // This has to abort the case, because the next comparison takes its length from the output and
    // would accept one that is too short.
    ASSERT_EQ(run.output.size(), std::min(c.sent, kReplySizeLimit));
    // Compared as a bool so that a mismatch does not print megabytes.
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
  // Expected back still compressed: if libcurl decoded it, the output would be `text` instead.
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
    Outcome run = runExchange(server.url("/v1"));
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
  Outcome run = runExchange(server.url("/v1"));
  EXPECT_EQ(run.message(), kUnexpectedEofMessage);
  // Needed beside the prefix check, which an empty output would pass.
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
  Outcome run = runExchange(server.url("/v1"));
  EXPECT_EQ(run.message(), "");
  // The head announces the compressed size, so this exact count shows that the limit is measured
  // on what is written, not on Content-Length.
  ASSERT_EQ(run.output.size(), kReplySizeLimit);
  EXPECT_TRUE(run.output == text.substr(0, kReplySizeLimit));
  EXPECT_LE(run.largest_piece, kCopyPieceSize);
  EXPECT_LT(run.elapsed, 5s);
}

// Calls performExchange directly to supply its own sinks. A sink that reports an error has its
// text passed on unchanged, while one that takes only part of a write gets the fixed
// kShortWriteMessage.
TEST(ExchangeCopy, OutputFailuresEndTheCopyWithTheirOwnWords) {
  ScriptedServer server({Step::send(replyWithBody(patternedBytes(100'000)))});
  testing::FailingSink failing("disk on fire");
  auto error = performExchange(testRequest(server.url("/v1")), failing,
                               testing::emptyEnvironment, testOptions());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "disk on fire");
  // The first failed write ends the copy, with no retry and no further piece.
  EXPECT_EQ(failing.writes(), 1);

  testing::ShortSink short_sink;
  error = performExchange(testRequest(server.url("/v1")), short_sink,
                          testing::emptyEnvironment, testOptions());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, kShortWriteMessage);
  // What the stream took stays taken.
  EXPECT_FALSE(short_sink.text().empty());
  // Relies on patternedBytes giving the same bytes for the same size on each call.
  EXPECT_TRUE(patternedBytes(100'000).starts_with(short_sink.text()));
}

}  // namespace
}  // namespace velquarn
