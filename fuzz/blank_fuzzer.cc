// isBlankPrompt against a reference: decode strictly, and compare every
// character with the 25 code points of the Unicode White_Space property.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "prompt.h"
#include "testing/utf8_reference.h"

namespace {

constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
static_assert(std::size(kWhiteSpace) == 25);

bool referenceBlank(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    velquarn::testing::Decoded d = velquarn::testing::decodeAt(s, at);
    if (d.length == 0) return false;
    if (std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace),
                  d.code_point) == std::end(kWhiteSpace)) {
      return false;
    }
    at += d.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using velquarn::isBlankPrompt;
  const std::string s(reinterpret_cast<const char*>(data), size);
  const bool blank = isBlankPrompt(s);
  FUZZ_CHECK(blank == referenceBlank(s));

  // A letter anywhere is a character that is not white space, whatever
  // sequence it breaks.
  FUZZ_CHECK(!isBlankPrompt(s + "a"));
  FUZZ_CHECK(!isBlankPrompt("a" + s));
  std::string middle = s;
  middle.insert(size / 2, 1, 'a');
  FUZZ_CHECK(!isBlankPrompt(middle));

  // Blank pieces join to a blank whole; and a string doubled is blank
  // exactly when it is (a sequence cut at the seam would have to start the
  // string with a continuation byte, which no blank string does).
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view head = std::string_view(s).substr(0, cut);
  const std::string_view tail = std::string_view(s).substr(cut);
  if (isBlankPrompt(head) && isBlankPrompt(tail)) FUZZ_CHECK(blank);
  FUZZ_CHECK(isBlankPrompt(s + s) == blank);
  return 0;
}
