/*
 * Checks how a prompt is gathered from operands or input, when it counts as blank, and how it
 * becomes the bytes of the request body. Encoded output is compared with literal text in one table
 * and, for generated strings, parsed back through readBody, whose strictness has its own test
 * because the round trips rest on it. The blank check runs over both whole code points and broken
 * sequences. Gathering goes through ChunkedSource, which sits between obtainPrompt and an
 * in-memory source, shortens reads and records how far they reached. The tests share no changing
 * state, so their order does not matter.
 */
#include "prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "run_limits.h"
#include "testing/bodies.h"
#include "testing/body_reader.h"
#include "testing/fakes.h"
#include "testing/utf8_reference.h"

namespace velquarn {
namespace {

using namespace std::string_literals;
using testing::encodeUtf8;
using testing::MemorySource;
using testing::patternedText;
using testing::readResponsesBody;
using testing::replaceIllFormed;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// --- Reading the body back (testing/body_reader.h) ---

// Reads `body` as {"input":..,"model":..,"stream":false}, compact, and hands
// back the two strings decoded.
::testing::AssertionResult readBody(const std::string& body, std::string* input,
                                    std::string* model) {
  if (!readResponsesBody(body, input, model)) {
    // The body goes into the failure text, so an ASSERT_TRUE around the call shows what could not
    // be read.
    return ::testing::AssertionFailure() << "not the compact body: " << body;
  }
  return ::testing::AssertionSuccess();
}

// The round trips below prove something only if the reader turns bad bodies away. Some rows are
// not JSON at all; others, such as the trailing space, the space after a comma, the quoted false
// and the absent "stream" member, are valid JSON but not the one compact form that the encoder
// writes.
TEST(ReadResponsesBody, RefusesWhatJsonForbids) {
  static const std::string bad[] = {
      "{\"input\":\"a\nb\",\"model\":\"m\",\"stream\":false}",  // raw LF
      "{\"input\":\"a\\x\",\"model\":\"m\",\"stream\":false}",  // \x
      "{\"input\":\"\\ud800\",\"model\":\"m\",\"stream\":false}",
      "{\"input\":\"\\udc00\",\"model\":\"m\",\"stream\":false}",
      "{\"input\":\"\\u12\",\"model\":\"m\",\"stream\":false}",
      "{\"input\":\"\xFF\",\"model\":\"m\",\"stream\":false}",
      "{\"input\":\"a\",\"model\":\"m\",\"stream\":false} ",
      "{\"input\":\"a\", \"model\":\"m\",\"stream\":false}",
      "{\"input\":\"a\",\"model\":\"m\",\"stream\":\"false\"}",
      "{\"input\":\"a\",\"model\":\"m\"}",
      "{\"input\":\"a",
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(body);
    std::string input, model;
    EXPECT_FALSE(readBody(body, &input, &model));
  }
  std::string input, model;
  // The reader must also take escapes that the encoder does not write: a surrogate pair, uppercase
  // hex digits and an escaped solidus. The pair d83d de00 is 0x10000 + (0x3D << 10) + 0x200 =
  // U+1F600, which is F0 9F 98 80 in UTF-8.
  ASSERT_TRUE(readBody(
      "{\"input\":\"\\ud83d\\ude00\\u00E9\\/\",\"model\":\"m\",\"stream\":"
      "false}",
      &input, &model));
  EXPECT_EQ(input, "\xF0\x9F\x98\x80\xC3\xA9/");
}

// --- The body ---

TEST(EncodeResponsesBody, TheExampleIsExactlyFortyFiveBytes) {
  std::string body = encodeResponsesBody("abc", "auto");
  EXPECT_EQ(body, R"({"input":"abc","model":"auto","stream":false})");
  // The fixed parts take 9, 9 and 16 bytes and the quoted strings 5 and 6, which makes 45.
  EXPECT_EQ(body.size(), 45u);
}

TEST(EncodeResponsesBody, EscapesEveryUnitAsRequired) {
  static const struct {
    const char* name;
    // A std::string and not a character pointer, so that the row with a NUL keeps the bytes after
    // it.
    std::string prompt;
    std::string model;
    std::string input_json;  // the escaped content of "input"
    std::string model_json;  // the escaped content of "model"
  } cases[] = {
      {"plain", "abc", "auto", "abc", "auto"},
      {"empty prompt", "", "auto", "", "auto"},
      {"quotation mark and backslash", "a\"b\\c", "auto", R"(a\"b\\c)", "auto"},
      {"named control escapes", "\b\t\n\f\r", "auto", R"(\b\t\n\f\r)", "auto"},
      {"escape character", "\x1b", "auto", R"(\u001b)", "auto"},
      {"vertical tab", "\x0b", "auto", R"(\u000b)", "auto"},
      {"NUL", "a\0b"s, "auto", R"(a\u0000b)", "auto"},
      {"other controls", "\x01\x0e\x1f", "auto", R"(\u0001\u000e\u001f)",
       "auto"},
      {"DEL stays raw", "\x7f", "auto", "\x7f", "auto"},
      {"markup", "<b>&</b>", "auto", R"(\u003cb\u003e\u0026\u003c/b\u003e)",
       "auto"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "auto",
       R"(\u2028\u2029)", "auto"},
      {"U+2027 and U+202A stay raw", "\xE2\x80\xA7\xE2\x80\xAA", "auto",
       "\xE2\x80\xA7\xE2\x80\xAA", "auto"},
      {"U+FFFD itself stays raw", kReplacement, "auto", kReplacement, "auto"},
      {"solidus stays raw", "a/b", "auto", "a/b", "auto"},
      {"U+0085 and e-acute stay raw", "\xC2\x85\xC3\xA9", "auto",
       "\xC2\x85\xC3\xA9", "auto"},
      {"lone 0xFF", "\xFF", "auto", R"(\ufffd)", "auto"},
      {"three-byte sequence cut off by the end", "x\xE2\x82", "auto",
       R"(x\ufffd\ufffd)", "auto"},
      {"three-byte sequence broken by ASCII",
       "\xE2\x82"
       "A",
       "auto", R"(\ufffd\ufffdA)", "auto"},
      {"encoded surrogate", "\xED\xA0\x80", "auto", R"(\ufffd\ufffd\ufffd)",
       "auto"},
      {"overlong two bytes", "\xC0\x80", "auto", R"(\ufffd\ufffd)", "auto"},
      {"overlong three bytes", "\xE0\x80\x80", "auto", R"(\ufffd\ufffd\ufffd)",
       "auto"},
      {"overlong four bytes", "\xF0\x80\x80\x80", "auto",
       R"(\ufffd\ufffd\ufffd\ufffd)", "auto"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "auto",
       R"(\ufffd\ufffd\ufffd\ufffd)", "auto"},
      {"lone continuation byte", "a\x80z", "auto", R"(a\ufffdz)", "auto"},
      {"emoji stays raw", "\xF0\x9F\x98\x80", "auto", "\xF0\x9F\x98\x80",
       "auto"},
      {"U+10FFFF stays raw", "\xF4\x8F\xBF\xBF", "auto", "\xF4\x8F\xBF\xBF",
       "auto"},
      {"model with a quotation mark", "hi", "my\"model", "hi", R"(my\"model)"},
      {"model of one blank", "hi", " ", "hi", " "},
      {"model with markup and a bad byte", "hi", "<m>\xFF", "hi",
       R"(\u003cm\u003e\ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = encodeResponsesBody(c.prompt, c.model);
    EXPECT_EQ(body, "{\"input\":\"" + c.input_json + "\",\"model\":\"" +
                        c.model_json + "\",\"stream\":false}");
    // The expected content has no quotation marks, which the measured size includes: "abc"
    // measures 3 + 2 = 5. A wrong size would not show in the body, since it only sets how much
    // encodeResponsesBody reserves.
    EXPECT_EQ(jsonStringSize(c.prompt), c.input_json.size() + 2);
    std::string input, model;
    ASSERT_TRUE(readBody(body, &input, &model));
    EXPECT_EQ(input, replaceIllFormed(c.prompt));
    EXPECT_EQ(model, replaceIllFormed(c.model));
  }
}

// Every string of one or two bytes, and every string of three or four
// bytes drawn from the bytes where decoders and escapers go wrong, must
// come out as strict JSON that reads back to the input with ill-formed
// bytes replaced, measured exactly, and without raw markup or separators.
TEST(AppendJsonString, EveryShortByteStringReadsBackStrictly) {
  // Several of these bytes sit on either side of a limit in wellFormedSequence. After ED, for
  // example, 9F is the highest second byte allowed and A0 is refused as a surrogate; after F0, 8F
  // is overlong and 90 is the lowest allowed.
  static const unsigned char kTricky[] = {
      0x00, 0x0B, 0x22, 0x3C, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
      0xA8, 0xBF, 0xC0, 0xC2, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xFF};
  std::vector<std::string> samples;
  for (int a = 0; a < 256; ++a) {
    samples.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) {
      // The braces build a string from exactly these bytes, so a NUL among them is kept and does
      // not end it.
      samples.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
  }
  // With 21 bytes to draw from, this adds 21^3 = 9,261 strings of three bytes and 21^4 = 194,481
  // of four to the 65,792 shorter ones. Each byte added to the table raises the last figure
  // steeply.
  for (unsigned char a : kTricky) {
    for (unsigned char b : kTricky) {
      for (unsigned char c : kTricky) {
        samples.push_back(
            {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        for (unsigned char d : kTricky) {
          samples.push_back({static_cast<char>(a), static_cast<char>(b),
                             static_cast<char>(c), static_cast<char>(d)});
        }
      }
    }
  }
  int failures = 0;
  for (const std::string& text : samples) {
    // Text already in the string shows that appendJsonString adds to it and does not overwrite;
    // the 6 used below is the length of this prefix.
    std::string json = "prefix";
    appendJsonString(text, &json);
    std::string_view appended = std::string_view(json).substr(6);
    std::string body = "{\"input\":" + std::string(appended) +
                       ",\"model\":\"m\",\"stream\":false}";
    std::string input, model;
    // The order matters at the end: input is filled by readBody, so it may be compared only after
    // that call has succeeded.
    bool good = json.compare(0, 6, "prefix") == 0 &&
                appended.size() == jsonStringSize(text) &&
                appended.find_first_of("<>&") == std::string_view::npos &&
                appended.find("\xE2\x80\xA8") == std::string_view::npos &&
                appended.find("\xE2\x80\xA9") == std::string_view::npos &&
                readBody(body, &input, &model) &&
                input == replaceIllFormed(text);
    // The count rises for each bad sample, but only the first ten are described, so a broad
    // breakage does not flood the log. The check after the loop reports the total.
    if (!good && ++failures <= 10) {
      std::string hex;
      for (unsigned char byte : text) {
        // The high four bits pick the first digit and the low four the second, so 0x3C prints as
        // "3c".
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
        hex += ' ';
      }
      ADD_FAILURE() << "bytes " << hex << "encode as " << appended;
    }
  }
  EXPECT_EQ(failures, 0);
}

// A sequence cut short by the end of a view stays cut short, even when the
// bytes after the view would complete it.
TEST(AppendJsonString, StopsAtTheEndOfTheView) {
  const std::string euro_sign = "\xE2\x82\xAC";
  const std::string ideographic_space = "\xE3\x80\x80";
  std::string json;
  // The third byte of the sign lies in memory just after the view. Code that looked at it would
  // copy the sign raw; judged by the view's size, two bytes are too few for a lead of E2, and each
  // is escaped.
  appendJsonString(std::string_view(euro_sign).substr(0, 2), &json);
  EXPECT_EQ(json, R"("\ufffd\ufffd")");
  EXPECT_EQ(jsonStringSize(std::string_view(euro_sign).substr(0, 2)),
            json.size());
  // Completed from beyond the view, this would be white space and the answer true, so false shows
  // that the blank check keeps to the view as well.
  EXPECT_FALSE(isBlankPrompt(std::string_view(ideographic_space).substr(0, 2)));
}

// --- The blank check ---

const char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(IsBlankPrompt, ExactlyTheTwentyFiveWhiteSpaceCodePointsAreBlank) {
  // Guards the table itself: an entry dropped or added by mistake fails here.
  ASSERT_EQ(std::size(kWhiteSpace), 25u);
  std::string all;
  for (char32_t c : kWhiteSpace) all += encodeUtf8(c);
  // One string mixes characters of one, two and three bytes, so the check must advance by each
  // sequence's own length.
  EXPECT_TRUE(isBlankPrompt(all));
  int failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no well-formed UTF-8 encoding, so there is nothing to ask about them here.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    bool white = std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), c) !=
                 std::end(kWhiteSpace);
    std::string one = encodeUtf8(c);
    // The doubled string shows that the scan lands on the start of the second character and judges
    // it alike.
    if (isBlankPrompt(one) != white || isBlankPrompt(one + one) != white) {
      if (++failures <= 10)
        ADD_FAILURE() << "code point " << std::hex
                      << static_cast<std::uint32_t>(c);
    }
  }
  EXPECT_EQ(failures, 0);
}

// The false rows fail in two ways: a well-formed character that is not White_Space, such as the
// byte order mark, or bytes that form no sequence. The overlong forms matter because a lax decoder
// would read C0 A0 as a space and E0 82 85 as U+0085, and would call them blank.
TEST(IsBlankPrompt, OnlyWellFormedWhiteSpaceIsBlank) {
  static const struct {
    const char* name;
    std::string prompt;
    bool blank;
  } cases[] = {
      {"empty", "", true},
      {"line feeds and spaces", "\n  \n ", true},
      {"CR LF and tab", "\r\n\t", true},
      {"no-break spaces", "\xC2\xA0\xC2\xA0", true},
      {"ideographic spaces", "\xE3\x80\x80\xE3\x80\x80", true},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA8", true},
      {"next line", "\xC2\x85", true},
      {"spaces around a no-break space", " \xC2\xA0 ", true},
      {"byte order mark", "\xEF\xBB\xBF", false},
      {"zero-width space", "\xE2\x80\x8B", false},
      {"Mongolian vowel separator", "\xE1\xA0\x8E", false},
      {"NUL", "\0"s, false},
      {"NUL among spaces", " \0 "s, false},
      {"0xFF", "\xFF", false},
      {"0xFF after spaces", "   \xFF", false},
      {"byte order mark before spaces", "\xEF\xBB\xBF  \n", false},
      {"a letter among white space", "\t\xE3\x80\x80x\xC2\xA0", false},
      {"no-break space cut short", "\xC2", false},
      {"overlong space", "\xC0\xA0", false},
      {"overlong next line", "\xE0\x82\x85", false},
      {"ideographic space cut short", " \xE3\x80", false},
      {"lone continuation byte", "\xA0", false},
      {"file separator (not White_Space)", "\x1C", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBlankPrompt(c.prompt), c.blank);
  }
}

// --- Obtaining the prompt ---

// Hands over at most `chunk` bytes per read, as a pipe does, and records
// the furthest byte offset any read asked for.
class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(MemorySource inner, std::size_t chunk)
      : inner_(std::move(inner)), chunk_(chunk) {}
  std::optional<Error> read(char* buffer, std::size_t capacity,
                            std::size_t* count) override {
    // This uses the capacity the caller asked for, before it is cut to the chunk, and must run
    // before the inner read moves delivered(). If a first read of 16,384 hands over 1,000 bytes,
    // the next asks for 15,384 and the furthest offset stays 16,384.
    furthest_ = std::max(furthest_, inner_.delivered() + capacity);
    // A chunk of 0 means no cut; without this case each read would ask for nothing.
    std::size_t ask = chunk_ == 0 ? capacity : std::min(capacity, chunk_);
    return inner_.read(buffer, ask, count);
  }
  // The source is moved into this object, so its counters can be read only through here.
  const MemorySource& inner() const { return inner_; }
  std::size_t furthest() const { return furthest_; }

 private:
  MemorySource inner_;
  std::size_t chunk_;
  std::size_t furthest_ = 0;
};

// What follows the bytes of a row's input: a normal end, a read error, or more bytes without end.
enum class InputEnd { kEnd, kError, kEndless };

TEST(ObtainPrompt, JoinsTheOperandsOrReadsTheInputUpToTheLimit) {
  constexpr std::size_t kLimit = kPromptSizeLimit;
  // The row names speak of 1 MiB, so a changed limit must stop the build here and have them looked
  // at.
  static_assert(kLimit == 1'048'576);
  const std::string exactly_limit = patternedText(kLimit);
  const std::string limit_plus_one = patternedText(kLimit + 1);
  const std::string twice_limit = patternedText(2 * kLimit);
  // Longer than the limit on purpose: the limit binds what is read from the input, not the
  // operands.
  const std::string long_operand(kLimit + 10, 'w');

  // Rows name only the fields that differ from these defaults. Designated initializers must follow
  // the order of declaration, so moving a field means reordering the rows that set it.
  const struct {
    const char* name;
    std::vector<std::string> operands = {};
    std::string input = "";
    InputEnd end = InputEnd::kEnd;
    std::size_t chunk = 0;        // the most a read hands over; 0: all asked
    const char* error = nullptr;  // nullptr: success
    std::string prompt = "";      // on success
    std::size_t delivered = 0;    // bytes the input must have delivered
    // Needed beside `delivered`, because an empty input also delivers 0 bytes and yet must have
    // been read.
    bool input_read = true;
    // Set only for rows that reach the limit. There the reads grow with the buffer, 16 KiB,
    // another 16, then 32 and so on up to 512 KiB, which adds up to the limit, and one last read
    // asks for a single byte.
    std::size_t requested = 0;  // when not 0: the bytes asked for in all
  } cases[] = {
      // Joining the operands; the input stays untouched.
      {.name = "a, empty, b",
       .operands = {"a", "", "b"},
       .input = "stdin",
       .prompt = "a  b",
       .input_read = false},
      {.name = "two empty operands give one blank",
       .operands = {"", ""},
       .input = "stdin",
       .error = kPromptMissingMessage,
       .input_read = false},
      {.name = "an operand of blanks",
       .operands = {"  \t "},
       .input = "stdin",
       .error = kPromptMissingMessage,
       .input_read = false},
      {.name = "blanks around operands are kept",
       .operands = {"  lead", "trail  "},
       .input = "stdin",
       .prompt = "  lead trail  ",
       .input_read = false},
      {.name = "a single operand is itself",
       .operands = {"one \"word\""},
       .prompt = "one \"word\"",
       .input_read = false},
      {.name = "operands over 1 MiB are accepted",
       .operands = {long_operand, "x"},
       .input = "stdin",
       .prompt = long_operand + " x",
       .input_read = false},
      // Reading the input.
      {.name = "no operands read the input",
       .input = "from stdin",
       .prompt = "from stdin",
       .delivered = 10},
      {.name = "one empty operand reads the input",
       .operands = {""},
       .input = "from stdin",
       .prompt = "from stdin",
       .delivered = 10},
      {.name = "final LF, CRLF and a leading BOM are kept",
       .input = "\xEF\xBB\xBFhello\r\n\n",
       .prompt = "\xEF\xBB\xBFhello\r\n\n",
       .delivered = 11},
      {.name = "one byte per read",
       .input = "hello\n",
       .chunk = 1,
       .prompt = "hello\n",
       .delivered = 6},
      {.name = "exactly 1 MiB is accepted whole",
       .input = exactly_limit,
       .prompt = exactly_limit,
       .delivered = kLimit,
       .requested = kLimit + 1},
      {.name = "exactly 1 MiB in short reads",
       .input = exactly_limit,
       .chunk = 1000,
       .prompt = exactly_limit,
       .delivered = kLimit,
       .requested = kLimit + 1},
      {.name = "1 MiB and one byte is refused",
       .input = limit_plus_one,
       .error = kPromptUnreadableMessage,
       .delivered = kLimit + 1,
       .requested = kLimit + 1},
      {.name = "2 MiB is refused after the byte beyond the limit",
       .input = twice_limit,
       .error = kPromptUnreadableMessage,
       .delivered = kLimit + 1,
       .requested = kLimit + 1},
      {.name = "2 MiB in short reads",
       .input = twice_limit,
       .chunk = 1000,
       .error = kPromptUnreadableMessage,
       .delivered = kLimit + 1,
       .requested = kLimit + 1},
      {.name = "an endless input",
       .end = InputEnd::kEndless,
       .error = kPromptUnreadableMessage,
       .delivered = kLimit + 1,
       .requested = kLimit + 1},
      {.name = "an error after some bytes",
       .input = "some bytes",
       .end = InputEnd::kError,
       .error = kPromptUnreadableMessage,
       .delivered = 10},
      {.name = "an error at once",
       .end = InputEnd::kError,
       .error = kPromptUnreadableMessage},
      {.name = "an error after almost 1 MiB",
       .input = patternedText(kLimit - 1),
       .end = InputEnd::kError,
       .chunk = 4096,
       .error = kPromptUnreadableMessage,
       .delivered = kLimit - 1},
      // The blank check on the input.
      {.name = "an empty input", .error = kPromptMissingMessage},
      {.name = "only line feeds and spaces",
       .input = "\n \n  ",
       .error = kPromptMissingMessage,
       .delivered = 5},
      {.name = "only ideographic spaces",
       .input = "\xE3\x80\x80\xE3\x80\x80",
       .error = kPromptMissingMessage,
       .delivered = 6},
      {.name = "only a byte order mark is a prompt",
       .input = "\xEF\xBB\xBF",
       .prompt = "\xEF\xBB\xBF",
       .delivered = 3},
      {.name = "a NUL is a prompt",
       .input = "\0"s,
       .prompt = "\0"s,
       .delivered = 1},
      {.name = "0xFF is a prompt",
       .input = "\xFF",
       .prompt = "\xFF",
       .delivered = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource memory = c.end == InputEnd::kEndless ? MemorySource::endless()
                          : c.end == InputEnd::kError
                              ? MemorySource::failingAfter(c.input)
                              : MemorySource(c.input);
    ChunkedSource input(std::move(memory), c.chunk);
    // Old content must not survive: operands and separators are appended, so without the clearing
    // at the start of obtainPrompt this word would lead the result.
    std::string prompt = "stale";
    auto error = obtainPrompt(c.operands, input, &prompt);
    if (c.error) {
      // Stops the test before an absent error is dereferenced; the rows after a failing one are
      // then not run.
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message, c.error);
    } else {
      ASSERT_FALSE(error) << error->message;
      EXPECT_EQ(prompt.size(), c.prompt.size());
      // EXPECT_EQ would print both strings on a mismatch, here up to a megabyte each; the size
      // comparison above gives a short hint instead.
      EXPECT_TRUE(prompt == c.prompt);
    }
    if (c.input_read) {
      EXPECT_GT(input.inner().reads(), 0);
    } else {
      EXPECT_EQ(input.inner().reads(), 0);
    }
    // An oversized input must stop at the limit plus one byte, however much more it holds, and
    // operand rows must leave this at 0.
    EXPECT_EQ(input.inner().delivered(), c.delivered);
    // No read reaches past the byte beyond the limit.
    EXPECT_LE(input.furthest(), kLimit + 1);
    // With reads that come back full, that byte is all that is asked for
    // beyond the limit, in all.
    if (c.requested != 0) {
      EXPECT_EQ(input.inner().requested(), c.requested);
    }
  }
}

}  // namespace
}  // namespace velquarn
