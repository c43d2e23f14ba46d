// A strict JSON reader for the request body, and the UTF-8 oracle it rests
// on, written apart from the program's own decoder and escaper so that the
// two can be checked against each other. Used by the unit tests and by the
// JSON fuzz target.
#ifndef VELQUARN_TESTING_JSON_READER_H_
#define VELQUARN_TESTING_JSON_READER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velquarn::testing {

/// The length of the well-formed UTF-8 sequence at s[at], or 0: decodes by
/// the general bit pattern first, then refuses overlong forms, surrogates
/// and code points above U+10FFFF. `at` must be inside `s`.
std::size_t referenceSequenceLength(std::string_view s, std::size_t at);

/// The UTF-8 encoding of the code point `c` (at most U+10FFFF).
std::string encodeUtf8(char32_t c);

struct JsonMember {
  std::string name;
  bool is_string = false;  // otherwise the literal false
  std::string value;       // decoded to UTF-8
};

/// Reads one JSON object whose values are strings or the literal false, by
/// RFC 8259 and with no white space anywhere (the body is compact). Refuses
/// raw control characters in strings, unknown escapes, lone or unpaired
/// surrogate escapes, bytes that are not UTF-8 and anything after the
/// object.
class StrictJsonReader {
 public:
  explicit StrictJsonReader(std::string_view text) : text_(text) {}

  /// Appends the members in order of appearance; false when `text` is not
  /// such an object (`*members` then holds what was read before).
  bool readObject(std::vector<JsonMember>* members);

 private:
  bool take(char c);
  bool readString(std::string* out);
  bool readHex4(char32_t* unit);
  bool readEscape(std::string* out);

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_JSON_READER_H_
