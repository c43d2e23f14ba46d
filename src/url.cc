#include "url.h"

#include <algorithm>

#include "ascii.h"

namespace velquarn {
namespace {

// What may follow the ":" of an authority: a port of digits, or nothing
// ("host:"), which the generic syntax allows.
bool isPortOrEmpty(std::string_view s) { return s.empty() || isDigitString(s); }

bool validSchemeName(std::string_view s) {
  if (s.empty() || !isAsciiLetter(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAsciiLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// The text of the authority that is exempt from the escape check: the zone
// of a bracketed IPv6 literal, which may escape any byte after its "%25".
std::string_view zoneOf(std::string_view authority) {
  if (authority.empty() || authority[0] != '[') return {};
  std::size_t close = authority.rfind(']');
  if (close == std::string_view::npos) return {};
  std::string_view literal = authority.substr(0, close);
  std::size_t zone = literal.find("%25");
  if (zone == std::string_view::npos) return {};
  return literal.substr(zone + 3);
}

}  // namespace

UrlParts splitUrl(std::string_view text) {
  UrlParts parts;
  if (std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (std::size_t question = text.find('?');
      question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (std::size_t colon = text.find(':');
      colon != std::string_view::npos &&
      validSchemeName(text.substr(0, colon))) {
    parts.has_scheme = true;
    parts.scheme = text.substr(0, colon);
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text = text.substr(2);
    std::size_t slash = std::min(text.find('/'), text.size());
    parts.has_authority = true;
    parts.authority = text.substr(0, slash);
    text = text.substr(slash);
  }
  parts.path = text;
  return parts;
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool percentEscapesValid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size()) return false;
    if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool authorityValid(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.find_first_of(" \\^`{}|") != std::string_view::npos) {
    return false;
  }
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !isPortOrEmpty(rest.substr(1)))) {
      return false;
    }
  } else if (std::size_t colon = authority.rfind(':');
             colon != std::string_view::npos &&
             !isPortOrEmpty(authority.substr(colon + 1))) {
    return false;
  }
  if (!percentEscapesValid(authority)) return false;
  std::string_view zone = zoneOf(authority);
  for (std::size_t i = 0; i + 2 < authority.size(); ++i) {
    if (authority[i] != '%') continue;
    bool in_zone = !zone.empty() && authority.data() + i >= zone.data() &&
                   authority.data() + i < zone.data() + zone.size();
    unsigned byte =
        hexValue(authority[i + 1]) * 16 + hexValue(authority[i + 2]);
    if (byte < 0x80 && authority.substr(i, 3) != "%25" && !in_zone) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool referenceValid(std::string_view reference) {
  if (hasControlByte(reference)) return false;
  UrlParts parts = splitUrl(reference);
  if (!parts.has_scheme && !parts.has_authority) {
    // "a:b/c" or ":b" would read as a scheme, or a missing one, to
    // another parser.
    std::string_view first_segment = parts.path.substr(0, parts.path.find('/'));
    if (first_segment.find(':') != std::string_view::npos) return false;
  }
  if (parts.has_authority) {
    std::string_view authority = parts.authority;
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user_information = authority.substr(0, at);
      bool allowed = std::all_of(
          user_information.begin(), user_information.end(), [](char c) {
            return isAsciiLetter(c) || isDigit(c) ||
                   std::string_view("-._:~!$&'()*+,;=%@").find(c) !=
                       std::string_view::npos;
          });
      if (!allowed || !percentEscapesValid(user_information)) return false;
      authority = authority.substr(at + 1);
    }
    if (!authorityValid(authority)) return false;
  }
  return percentEscapesValid(parts.path) && percentEscapesValid(parts.fragment);
}

std::string_view hostOf(std::string_view authority) {
  std::string_view host = authority;
  if (std::size_t colon = host.rfind(':');
      colon != std::string_view::npos &&
      isPortOrEmpty(host.substr(colon + 1))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::string_view portOf(std::string_view authority) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view port = authority.substr(colon + 1);
  return isDigitString(port) ? port : std::string_view{};
}

}  // namespace velquarn
