#include "json_reader.h"

namespace velquarn::testing {

std::size_t referenceSequenceLength(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  std::size_t length;
  char32_t smallest;
  char32_t value;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, smallest = 0x80, value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, smallest = 0x800, value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, smallest = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(s[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF) return 0;
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  return length;
}

std::string encodeUtf8(char32_t c) {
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

bool StrictJsonReader::readObject(std::vector<JsonMember>* members) {
  if (!take('{')) return false;
  if (take('}')) return at_ == text_.size();
  do {
    JsonMember member;
    if (!readString(&member.name) || !take(':')) return false;
    if (at_ < text_.size() && text_[at_] == '"') {
      member.is_string = true;
      if (!readString(&member.value)) return false;
    } else if (text_.substr(at_, 5) == "false") {
      at_ += 5;
    } else {
      return false;
    }
    members->push_back(std::move(member));
  } while (take(','));
  return take('}') && at_ == text_.size();
}

bool StrictJsonReader::take(char c) {
  if (at_ >= text_.size() || text_[at_] != c) return false;
  ++at_;
  return true;
}

bool StrictJsonReader::readString(std::string* out) {
  if (!take('"')) return false;
  while (at_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      ++at_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!readEscape(out)) return false;
      continue;
    }
    std::size_t length = referenceSequenceLength(text_, at_);
    if (length == 0) return false;
    out->append(text_.substr(at_, length));
    at_ += length;
  }
  return false;
}

bool StrictJsonReader::readHex4(char32_t* unit) {
  if (text_.size() - at_ < 4) return false;
  *unit = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text_[at_++];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    *unit = (*unit << 4) | digit;
  }
  return true;
}

bool StrictJsonReader::readEscape(std::string* out) {
  ++at_;  // the backslash
  if (at_ >= text_.size()) return false;
  char kind = text_[at_++];
  switch (kind) {
    case '"':
      *out += '"';
      return true;
    case '\\':
      *out += '\\';
      return true;
    case '/':
      *out += '/';
      return true;
    case 'b':
      *out += '\b';
      return true;
    case 'f':
      *out += '\f';
      return true;
    case 'n':
      *out += '\n';
      return true;
    case 'r':
      *out += '\r';
      return true;
    case 't':
      *out += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  char32_t unit;
  if (!readHex4(&unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    char32_t low;
    if (text_.substr(at_, 2) != "\\u") return false;
    at_ += 2;
    if (!readHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  *out += encodeUtf8(unit);
  return true;
}

}  // namespace velquarn::testing
