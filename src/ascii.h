// Byte tests and small text helpers for the ASCII parts of URLs, hosts and
// header values. They look at bytes alone: no locale, and a byte above
// 0x7F is never a letter, a digit or a blank.
#ifndef VELQUARN_ASCII_H_
#define VELQUARN_ASCII_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquarn {

inline bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// A digit, or a small letter from "a" to "f".
inline bool isLowerHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}

/// The value of a hexadecimal digit, 0 to 15. `c` must pass isHexDigit.
inline unsigned hexValue(char c) {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

/// True when `s` is one or more ASCII digits; the empty string is not.
inline bool isDigitString(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

/// The value of `digits`, one or more ASCII digits (leading zeros allowed),
/// when it is at most `largest`; nullopt for the empty string, a byte that
/// is not a digit, or a larger value, however many digits it has.
inline std::optional<std::uint64_t> parseDecimal(std::string_view digits,
                                                 std::uint64_t largest) {
  if (!isDigitString(digits)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > largest / 10) return std::nullopt;
    value *= 10;
    if (digit > largest - value) return std::nullopt;
    value += digit;
  }
  return value;
}

/// `text` with its ASCII capitals made small; every other byte as it is.
inline std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  return lower;
}

/// True when `a` and `b` differ at most in the letter case of ASCII
/// letters.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return isAsciiLetter(c) ? static_cast<char>(c | 0x20) : c;
  };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&lower](char x, char y) { return lower(x) == lower(y); });
}

/// The blanks around an HTTP header value: space and horizontal tab.
inline constexpr std::string_view kSpaceAndTab = " \t";
/// The white space of the C locale: space, tab, line feed, vertical tab,
/// form feed and carriage return.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

/// `text` without the bytes of `blanks` at its start and at its end; empty
/// when it holds nothing else.
inline std::string_view trimBlanks(std::string_view text,
                                   std::string_view blanks) {
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

/// The pieces of `text` between the `separator` bytes, empty ones
/// included: always one more than there are separators.
inline std::vector<std::string_view> splitAt(std::string_view text,
                                             char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text = text.substr(at + 1);
  }
}

}  // namespace velquarn

#endif  // VELQUARN_ASCII_H_
