// A UTF-8 decoder for the unit tests and the fuzz targets, transcribed from
// the grammar of well-formed sequences in RFC 3629, section 4: one row per
// alternative, the lead byte's range and the range its second byte must
// fall in; every later byte is 80..BF. Written apart from the program's
// decoder, so that each is checked against the other.
#ifndef VELQUARN_TESTING_UTF8_REFERENCE_H_
#define VELQUARN_TESTING_UTF8_REFERENCE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velquarn::testing {

struct Decoded {
  std::size_t length = 0;  // 0: no well-formed sequence begins here
  char32_t code_point = 0;
};

inline Decoded decodeAt(std::string_view s, std::size_t at) {
  struct Row {
    unsigned char lead_low, lead_high;
    unsigned char second_low, second_high;
    std::size_t length;
  };
  static constexpr Row kGrammar[] = {
      {0x00, 0x7F, 0x00, 0x00, 1},  // UTF8-1
      {0xC2, 0xDF, 0x80, 0xBF, 2},  // UTF8-2
      {0xE0, 0xE0, 0xA0, 0xBF, 3},  // UTF8-3
      {0xE1, 0xEC, 0x80, 0xBF, 3}, {0xED, 0xED, 0x80, 0x9F, 3},
      {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},  // UTF8-4
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(s[at + i]);
  };
  for (const Row& row : kGrammar) {
    if (byte(0) < row.lead_low || byte(0) > row.lead_high) continue;
    if (s.size() - at < row.length) return {};
    if (row.length == 1) return {1, byte(0)};
    if (byte(1) < row.second_low || byte(1) > row.second_high) return {};
    for (std::size_t i = 2; i < row.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return {};
    }
    // The payload bits: what the lead byte leaves after its length marker,
    // then six bits from each continuation byte.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = byte(0) & kLeadMask[row.length];
    for (std::size_t i = 1; i < row.length; ++i) {
      value = (value << 6) | (byte(i) & 0x3F);
    }
    return {row.length, value};
  }
  return {};
}

/// `s` with each byte at which no well-formed sequence begins replaced by
/// U+FFFD, and everything else kept.
inline std::string replaceIllFormed(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    Decoded d = decodeAt(s, at);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      at += 1;
    } else {
      out.append(s.substr(at, d.length));
      at += d.length;
    }
  }
  return out;
}

/// The UTF-8 encoding of the code point `c` (at most U+10FFFF).
inline std::string encodeUtf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_UTF8_REFERENCE_H_
