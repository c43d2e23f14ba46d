// The gzip decoder on its own: whole bodies, bodies cut anywhere, members
// one after another, and data that is not gzip.
#include "gzip_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "run_limits.h"
#include "testing/bodies.h"

namespace velquarn {
namespace {

using testing::gzipped;
using testing::patternedBytes;
using testing::zlibCompressed;

/// A gzip stream whose CRC-32 trailer no longer matches its data.
std::string withBadChecksum(std::string packed) {
  // The gzip trailer is 8 bytes, the CRC-32 and then the length, so this is the first CRC byte.
  // XOR with a nonzero value changes it whatever it held.
  packed[packed.size() - 8] ^= 0x5a;
  return packed;
}

struct Decoded {
  bool ok = true;  // every decode call returned true
  std::string output;
  std::size_t largest_piece = 0;
  bool inside_member = false;
  std::string failure;
};

/// Feeds `data` in pieces of `step` bytes (0: all at once), as a transfer
/// hands a body on, until a call fails.
Decoded decodeAll(const std::string& data, std::size_t step) {
  GzipDecoder decoder;
  EXPECT_FALSE(decoder.active());
  EXPECT_TRUE(decoder.start());
  EXPECT_TRUE(decoder.active());
  Decoded result;
  const GzipDecoder::Emit emit = [&result](const char* piece, std::size_t n) {
    result.largest_piece = std::max(result.largest_piece, n);
    result.output.append(piece, n);
    return true;
  };
  // A step of 0 becomes the whole size and gives one call. Empty data gives a step of 1, but the
  // loop then makes no call at all.
  if (step == 0) step = std::max<std::size_t>(data.size(), 1);
  for (std::size_t at = 0; at < data.size() && result.ok; at += step) {
    result.ok = decoder.decode(data.data() + at,
                               std::min(step, data.size() - at), emit);
  }
  result.inside_member = decoder.insideMember();
  result.failure = decoder.failure();
  return result;
}

TEST(GzipDecoder, DecodesWholeAndCutBodies) {
  const std::string text = "decoded text " + patternedBytes(100'000);
  const std::string packed = gzipped(text);
  // Dropping 6 of the 8 trailer bytes loses no text, yet the member has not ended. Ten bytes of
  // the second member are no more than gzip's fixed header, so nothing of "second" comes out.
  const struct {
    const char* name;
    std::string body;
    bool ok;
    std::string output;
    // Also true after bad data: the decoder sets it as soon as a member gets input, and only the
    // end of that member clears it.
    bool inside_member;  // true: the body ended inside a member
    std::string failure;
  } cases[] = {
      {"one member", packed, true, text, false, ""},
      {"two members", gzipped("first,") + gzipped("second"), true,
       "first,second", false, ""},
      {"an empty member", gzipped(""), true, "", false, ""},
      {"no bytes at all", "", true, "", false, ""},
      {"trailer missing", packed.substr(0, packed.size() - 6), true, text, true,
       ""},
      {"header only", packed.substr(0, 5), true, "", true, ""},
      {"second member cut", gzipped("first,") + gzipped("second").substr(0, 10),
       true, "first,", true, ""},
      {"not gzip at all", "plain text", false, "", true,
       "incorrect header check"},
      {"zlib wrapper, not gzip", zlibCompressed(text), false, "", true,
       "incorrect header check"},
      {"checksum wrong", withBadChecksum(packed), false, text, true,
       "incorrect data check"},
      {"junk after a member", gzipped("one") + "junk", false, "one", true,
       "incorrect header check"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 7 bytes split headers and trailers between calls, so the result must not
    // depend on where a transfer cuts the body.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      Decoded run = decodeAll(c.body, step);
      EXPECT_EQ(run.ok, c.ok);
      EXPECT_TRUE(run.output == c.output)
          << run.output.size() << " bytes decoded, " << c.output.size()
          << " expected";
      EXPECT_EQ(run.inside_member, c.inside_member);
      EXPECT_EQ(run.failure, c.failure);
      EXPECT_LE(run.largest_piece, kCopyPieceSize);
    }
  }
}

TEST(GzipDecoder, CutInTheMiddleKeepsWhatWasDecoded) {
  const std::string text = patternedBytes(200'000);
  const std::string packed = gzipped(text);
  // Running out of input is no failure to decode, so ok stays true. The cut shows only in
  // insideMember(), which a caller has to ask once the body ends.
  Decoded run = decodeAll(packed.substr(0, packed.size() / 2), 0);
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.inside_member);
  EXPECT_FALSE(run.output.empty());
  EXPECT_TRUE(text.starts_with(run.output));
}

TEST(GzipDecoder, EmitReturningFalseStopsWithoutAFailure) {
  // Three pieces' worth of text, so a decoder that ignored the false result would call again and
  // the count would exceed 1.
  const std::string text = patternedBytes(3 * kCopyPieceSize);
  const std::string packed = gzipped(text);
  GzipDecoder decoder;
  ASSERT_TRUE(decoder.start());
  int pieces = 0;
  std::string output;
  bool ok = decoder.decode(packed.data(), packed.size(),
                           [&](const char* piece, std::size_t n) {
                             ++pieces;
                             output.append(piece, n);
                             return false;
                           });
  EXPECT_FALSE(ok);
  EXPECT_EQ(pieces, 1);
  // All input is there in one call, so inflate fills the whole buffer before the first emit.
  EXPECT_EQ(output.size(), kCopyPieceSize);
  EXPECT_TRUE(text.starts_with(output));
  // An empty failure() is how a caller tells its own stop from bad data, since decode returns
  // false for both.
  EXPECT_EQ(decoder.failure(), "");
}

}  // namespace
}  // namespace velquarn
