#include "ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquarn {
namespace {

using namespace std::string_view_literals;

TEST(TrimBlanks, RemovesOnlyTheNamedBytesAtEitherEnd) {
  static const struct {
    const char* name;
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  } cases[] = {
      {"both ends", " \tgzip\t ", kSpaceAndTab, "gzip"},
      {"blanks inside kept", " a \t b ", kSpaceAndTab, "a \t b"},
      {"only blanks", " \t \t", kSpaceAndTab, ""},
      {"empty", "", kSpaceAndTab, ""},
      {"line feed and carriage return are no header blanks", "\nx\r",
       kSpaceAndTab, "\nx\r"},
      {"every C white-space byte", " \t\n\v\f\rx\r\f\v\n\t ", kAsciiWhiteSpace,
       "x"},
      {"no-break space is not ASCII white space", "\xC2\xA0x\xC2\xA0",
       kAsciiWhiteSpace, "\xC2\xA0x\xC2\xA0"},
      {"NUL is no blank", "\0x\0"sv, kAsciiWhiteSpace, "\0x\0"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimBlanks(c.text, c.blanks), c.trimmed);
  }
}

TEST(Ascii, DigitStringsAreNeverEmpty) {
  static const struct {
    std::string_view text;
    bool digits;
  } cases[] = {
      {"0", true},         {"0123456789", true}, {"", false},   {"1a", false},
      {"-1", false},       {" 1", false},        {"1 ", false}, {"/:", false},
      {"\xD9\xA1", false},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(isDigitString(c.text), c.digits);
  }
}

TEST(Ascii, HexDigitsAndTheirValues) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  for (unsigned value = 0; value < 16; ++value) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(isHexDigit(kLower[value]));
    EXPECT_TRUE(isHexDigit(kUpper[value]));
    EXPECT_EQ(hexValue(kLower[value]), value);
    EXPECT_EQ(hexValue(kUpper[value]), value);
  }
  for (char c : "0123456789abcdef"sv) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(isLowerHexDigit(c));
  }
  // The bytes on either side of each range.
  for (char c : "/:@G`g\x80\xFF"sv) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c)));
    EXPECT_FALSE(isHexDigit(c));
    EXPECT_FALSE(isLowerHexDigit(c));
  }
  for (char c : "ABCDEF"sv) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(isLowerHexDigit(c));
  }
}

TEST(ParseDecimal, ValuesUpToTheBoundAndNothingElse) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  static const struct {
    const char* name;
    std::string_view digits;
    std::uint64_t largest;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"zero", "0", 255, 0},
      {"the bound itself", "255", 255, 255},
      {"one above the bound", "256", 255, std::nullopt},
      {"far above the bound", "99999", 255, std::nullopt},
      {"a digit alone above the bound", "7", 5, std::nullopt},
      {"a bound of zero", "0", 0, 0},
      {"one above a bound of zero", "1", 0, std::nullopt},
      {"leading zeros", "007", 255, 7},
      {"more leading zeros than any value has digits",
       "0000000000000000000000000065535", 65535, 65535},
      {"the largest 64-bit value", "18446744073709551615", kMax, kMax},
      {"one beyond 64 bits", "18446744073709551616", kMax, std::nullopt},
      {"ten beyond 64 bits", "18446744073709551625", kMax, std::nullopt},
      {"far beyond 64 bits", "99999999999999999999999", kMax, std::nullopt},
      {"empty", "", 255, std::nullopt},
      {"a sign", "+1", 255, std::nullopt},
      {"a minus", "-1", 255, std::nullopt},
      {"a blank before", " 1", 255, std::nullopt},
      {"a blank after", "1 ", 255, std::nullopt},
      {"a letter", "1a", 255, std::nullopt},
      {"a hexadecimal prefix", "0x1", 255, std::nullopt},
      {"a NUL", "1\0"sv, 255, std::nullopt},
      {"a digit beyond ASCII", "\xD9\xA1", 255, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDecimal(c.digits, c.largest), c.value);
  }
}

TEST(LowerCase, LowersOnlyAsciiCapitals) {
  static const struct {
    std::string_view text;
    std::string_view lower;
  } cases[] = {
      {"Content-Length", "content-length"},
      {"HTTP://Proxy.Example:3128", "http://proxy.example:3128"},
      {"", ""},
      // The neighbours of the capitals, and bytes beyond ASCII, stay.
      {"@[\\]^_`{|}~", "@[\\]^_`{|}~"},
      {"\xC4\xD6\xDC", "\xC4\xD6\xDC"},  // Latin-1 capitals with diaeresis
      {"A\0B"sv, "a\0b"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(lowerCase(c.text), c.lower);
  }
}

TEST(Ascii, EqualsIgnoringCaseFoldsOnlyAsciiLetters) {
  static const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"gzip", "GZip", true},
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"gzip", "gzip ", false},
      {"gzip", "gzi", false},
      // A blind fold of bit 0x20 would match each of these pairs.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC4", "\xE4", false},  // Latin-1 A and a with diaeresis
      {"\0"sv, " ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal);
  }
}

TEST(SplitAt, KeepsEmptyPieces) {
  static const struct {
    std::string_view text;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"", {""}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(splitAt(c.text, ','), c.pieces);
  }
}

}  // namespace
}  // namespace velquarn
