// The reply copy on in-memory sinks and a clock that moves with the
// writes: the size limit, the pieces, failing and short-writing outputs,
// the deadline and the gzip hand-off.
#include "reply_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "run_limits.h"
#include "testing/bodies.h"
#include "testing/fakes.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using testing::gzipped;
using testing::MemorySink;
using testing::patternedBytes;
using testing::patternedText;
using Clock = ReplyCopy::Clock;
using Pieces = std::vector<std::size_t>;

const Clock::time_point kStart{};

/// A clock that never reaches the deadline.
ReplyCopy::Now stoppedClock() {
  return [] { return kStart; };
}

/// The pieces a copy writes `size` bytes of one take in.
Pieces piecesOf(std::size_t size) {
  Pieces pieces(size / kCopyPieceSize, kCopyPieceSize);
  if (size % kCopyPieceSize != 0) pieces.push_back(size % kCopyPieceSize);
  return pieces;
}

Pieces joined(Pieces first, const Pieces& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

/// The message the exchange reports for a copy whose last take returned
/// `went_on`, or "" for success.
std::string outcomeOf(const ReplyCopy& copy, bool went_on) {
  std::optional<Error> error = went_on ? copy.endFailure() : copy.stopFailure();
  return error ? error->message : "";
}

TEST(ReplyCopy, WritesInPiecesAndStopsAtTheSizeLimitAsASuccess) {
  const struct {
    const char* name;
    Pieces takes;  // the sizes of the takes, one after another
    Pieces written;
    CopyStop stop;  // after the last take; every earlier one goes on
  } cases[] = {
      {"small body", {10, 0, 5}, {10, 5}, CopyStop::kNone},
      {"a take larger than a piece",
       {2 * kCopyPieceSize + 5},
       {kCopyPieceSize, kCopyPieceSize, 5},
       CopyStop::kNone},
      {"pieces never join takes",
       {kCopyPieceSize - 1, 2},
       {kCopyPieceSize - 1, 2},
       CopyStop::kNone},
      {"one byte short of the limit",
       {kReplySizeLimit - 1},
       piecesOf(kReplySizeLimit - 1),
       CopyStop::kNone},
      {"limit reached exactly by the last take",
       {kReplySizeLimit - 100, 100},
       joined(piecesOf(kReplySizeLimit - 100), {100}),
       CopyStop::kSizeLimitReached},
      {"limit crossed in the middle of a piece",
       {kReplySizeLimit - 100, 1000},
       joined(piecesOf(kReplySizeLimit - 100), {100}),
       CopyStop::kSizeLimitReached},
      {"one take one byte over the limit",
       {kReplySizeLimit + 1},
       piecesOf(kReplySizeLimit),
       CopyStop::kSizeLimitReached},
  };
  const std::string body = patternedBytes(kReplySizeLimit + 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyCopy copy(sink, kStart + 1s, stoppedClock());
    ASSERT_TRUE(copy.start(false));
    std::size_t at = 0;
    bool went_on = true;
    for (std::size_t i = 0; i < c.takes.size(); ++i) {
      went_on = copy.take(body.data() + at, c.takes[i]);
      at += c.takes[i];
      if (i + 1 < c.takes.size()) {
        ASSERT_TRUE(went_on);
      }
    }
    EXPECT_EQ(went_on, c.stop == CopyStop::kNone);
    EXPECT_EQ(copy.stop(), c.stop);
    EXPECT_EQ(outcomeOf(copy, went_on), "");
    EXPECT_EQ(sink.pieces(), c.written);
    EXPECT_EQ(copy.copied(), sink.text().size());
    EXPECT_TRUE(sink.text() == body.substr(0, sink.text().size()));
  }
}

TEST(ReplyCopy, OutputFailuresEndTheCopyWithTheirOwnWords) {
  const std::string body = patternedBytes(3 * kCopyPieceSize);

  testing::FailingSink failing("disk on fire");
  ReplyCopy failed(failing, kStart + 1s, stoppedClock());
  ASSERT_TRUE(failed.start(false));
  EXPECT_FALSE(failed.take(body.data(), body.size()));
  EXPECT_EQ(failed.stop(), CopyStop::kOutputFailed);
  EXPECT_EQ(outcomeOf(failed, false), "disk on fire");
  EXPECT_EQ(failing.writes(), 1);
  EXPECT_EQ(failed.copied(), 0u);

  // What the stream took stays taken and counted; no second piece follows.
  testing::ShortSink short_sink;
  ReplyCopy cut(short_sink, kStart + 1s, stoppedClock());
  ASSERT_TRUE(cut.start(false));
  EXPECT_FALSE(cut.take(body.data(), body.size()));
  EXPECT_EQ(cut.stop(), CopyStop::kShortWrite);
  EXPECT_EQ(outcomeOf(cut, false), kShortWriteMessage);
  EXPECT_TRUE(short_sink.text() == body.substr(0, kCopyPieceSize - 1));
  EXPECT_EQ(cut.copied(), kCopyPieceSize - 1);
}

TEST(ReplyCopy, NoPieceIsWrittenOnceTheDeadlineHasPassed) {
  // The clock moves a millisecond with every write, as if each blocked
  // that long on a reader that is behind.
  const struct {
    const char* name;
    Clock::duration deadline;  // after the start
    bool gzip;
    std::size_t pieces_written;
  } cases[] = {
      {"deadline passed before the first piece", 0ms, false, 0},
      {"deadline passes between pieces", 2ms, false, 2},
      {"deadline passes between decoded pieces", 2ms, true, 2},
      {"deadline after the last piece", 5ms, false, 4},
  };
  const std::string body = patternedText(4 * kCopyPieceSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyCopy copy(sink, kStart + c.deadline, [&sink] {
      return kStart + std::chrono::milliseconds(sink.writes());
    });
    ASSERT_TRUE(copy.start(c.gzip));
    const std::string taken = c.gzip ? gzipped(body) : body;
    bool went_on = copy.take(taken.data(), taken.size());
    EXPECT_EQ(sink.pieces(), Pieces(c.pieces_written, kCopyPieceSize));
    EXPECT_TRUE(sink.text() == body.substr(0, sink.text().size()));
    if (c.pieces_written == 4) {
      EXPECT_TRUE(went_on);
      EXPECT_EQ(outcomeOf(copy, went_on), "");
    } else {
      EXPECT_FALSE(went_on);
      EXPECT_EQ(copy.stop(), CopyStop::kDeadlinePassed);
      EXPECT_EQ(outcomeOf(copy, went_on), kDeadlineExceededMessage);
    }
  }
}

TEST(ReplyCopy, GzipBodiesAreDecodedAndTheLimitCountsDecodedBytes) {
  const std::string text = "decoded text " + patternedBytes(100'000);
  const std::string packed = gzipped(text);
  // Text that packs into far fewer bytes than the limit, so that only
  // decoded bytes can reach it.
  const std::string large = patternedText(kReplySizeLimit + 100'000);
  const std::string large_packed = gzipped(large);
  ASSERT_LT(large_packed.size(), kReplySizeLimit / 4);
  const struct {
    const char* name;
    std::string body;
    std::string message;
    CopyStop stop;
    // None: a beginning of `text`, not empty.
    std::optional<std::string> output;
  } cases[] = {
      {"whole member", packed, "", CopyStop::kNone, text},
      {"member cut short", packed.substr(0, packed.size() - 6),
       kUnexpectedEofMessage, CopyStop::kNone, text},
      {"member cut in the middle", packed.substr(0, packed.size() / 2),
       kUnexpectedEofMessage, CopyStop::kNone, std::nullopt},
      {"not gzip", "plain text", "incorrect header check",
       CopyStop::kDecodingFailed, ""},
      {"limit crossed in decoded output", large_packed, "",
       CopyStop::kSizeLimitReached, large.substr(0, kReplySizeLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    ReplyCopy copy(sink, kStart + 1s, stoppedClock());
    ASSERT_TRUE(copy.start(true));
    bool went_on = copy.take(c.body.data(), c.body.size());
    EXPECT_EQ(copy.stop(), c.stop);
    EXPECT_EQ(outcomeOf(copy, went_on), c.message);
    if (!c.output) {
      EXPECT_FALSE(sink.text().empty());
      EXPECT_TRUE(text.starts_with(sink.text()));
    } else {
      EXPECT_TRUE(sink.text() == *c.output)
          << sink.text().size() << " bytes written, " << c.output->size()
          << " expected";
    }
    EXPECT_EQ(copy.copied(), sink.text().size());
    for (std::size_t piece : sink.pieces()) EXPECT_LE(piece, kCopyPieceSize);
  }
}

TEST(ReplyCopy, StartsOnlyWithTheFinalHead) {
  MemorySink sink;
  ReplyCopy copy(sink, kStart + 1s, stoppedClock());
  EXPECT_FALSE(copy.started());
  ASSERT_TRUE(copy.start(false));
  EXPECT_TRUE(copy.started());
  // A plain body is never decoded, whatever it looks like.
  const std::string packed = gzipped("text");
  EXPECT_TRUE(copy.take(packed.data(), packed.size()));
  EXPECT_TRUE(sink.text() == packed);
  EXPECT_EQ(outcomeOf(copy, true), "");
}

}  // namespace
}  // namespace velquarn
