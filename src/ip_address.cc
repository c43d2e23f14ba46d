/*
 * Turns address text into 16 bytes in network order. A colon anywhere sends the text to the IPv6
 * reader; other text is read as a 32-bit IPv4 number and stored behind the ::ffff: prefix. The
 * IPv6 reader uses the strict dotted-quad reader for a final IPv4 part, whichever forms the caller
 * allows. Failure is passed up as false, and the caller's address is written only after the whole
 * text was accepted.
 */
#include "ip_address.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ascii.h"

namespace velquarn {
namespace {

// One number of the resolver's IPv4 forms: decimal, octal after a leading
// "0", hexadecimal after "0x".
bool readIpv4Number(std::string_view text, std::uint64_t* value) {
  unsigned base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text = text.substr(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text = text.substr(1);
  }
  // "0x" alone ends here. A lone "0" does not, because both prefixes need more than one character.
  if (text.empty()) return false;
  std::uint64_t number = 0;
  for (char c : text) {
    if (!isHexDigit(c)) return false;
    unsigned digit = hexValue(c);
    if (digit >= base) return false;
    number = number * base + digit;
    // Checked after each digit, so the 64-bit number cannot overflow however long the text is.
    if (number > 0xFFFFFFFFu) return false;
  }
  *value = number;
  return true;
}

bool readIpv4(std::string_view text, Ipv4Forms forms, std::uint32_t* address) {
  std::vector<std::string_view> parts = splitAt(text, '.');
  if (forms == Ipv4Forms::kDottedQuad) {
    if (parts.size() != 4) return false;
    std::uint32_t value = 0;
    for (std::string_view part : parts) {
      // The resolver forms would read such a part as octal, "010" as 8, so it is refused here.
      if (part.size() > 1 && part[0] == '0') return false;
      std::optional<std::uint64_t> byte = parseDecimal(part, 255);
      if (!byte) return false;
      value = (value << 8) | static_cast<std::uint32_t>(*byte);
    }
    *address = value;
    return true;
  }
  // Keeps i at most 3, so the shifts below stay between 0 and 24.
  if (parts.size() > 4) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint64_t number = 0;
    if (!readIpv4Number(parts[i], &number)) return false;
    // For "127.1" the last number has i = 1 and may reach 0xFFFFFF; 127 << 24 | 1 gives
    // 0x7F000001, which is 127.0.0.1.
    bool last = i + 1 == parts.size();
    // Every number but the last is one byte; the last fills the rest.
    std::uint64_t largest = last ? (0xFFFFFFFFu >> (8 * i)) : 0xFFu;
    if (number > largest) return false;
    value |= last ? number : number << (24 - 8 * i);
  }
  *address = static_cast<std::uint32_t>(value);
  return true;
}

// Appends the bytes of colon-separated IPv6 groups; the last group may be a
// dotted quad when `ipv4_tail` allows it.
bool readIpv6Groups(std::string_view text, bool ipv4_tail,
                    std::vector<std::uint8_t>* bytes) {
  // Either side of "::" may be empty.
  if (text.empty()) return true;
  std::vector<std::string_view> groups = splitAt(text, ':');
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::string_view group = groups[i];
    if (ipv4_tail && i + 1 == groups.size() &&
        group.find('.') != std::string_view::npos) {
      std::uint32_t ipv4 = 0;
      if (!readIpv4(group, Ipv4Forms::kDottedQuad, &ipv4)) return false;
      for (int shift = 24; shift >= 0; shift -= 8) {
        bytes->push_back(static_cast<std::uint8_t>(ipv4 >> shift));
      }
      continue;
    }
    // An empty group comes from a stray colon, as in ":1" or "1:".
    if (group.empty() || group.size() > 4) return false;
    if (!std::all_of(group.begin(), group.end(), isHexDigit)) return false;
    unsigned value = 0;
    for (char c : group) value = value * 16 + hexValue(c);
    bytes->push_back(static_cast<std::uint8_t>(value >> 8));
    bytes->push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

bool readIpv6(std::string_view text, IpAddress* address) {
  std::size_t gap = text.find("::");
  // Searching from gap + 1 also finds the overlapping pair in ":::".
  if (gap != std::string_view::npos &&
      text.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> tail;
  if (gap == std::string_view::npos) {
    if (!readIpv6Groups(text, true, &head) || head.size() != 16) return false;
  } else {
    // A dotted quad may only end the address, so the head allows none. At most 14 bytes leaves
    // "::" at least one group to stand for.
    if (!readIpv6Groups(text.substr(0, gap), false, &head) ||
        !readIpv6Groups(text.substr(gap + 2), true, &tail) ||
        head.size() + tail.size() > 14) {
      return false;
    }
  }
  // For "2001:db8::7" the head fills bytes 0 to 3, the tail bytes 14 and 15, and the zeros between
  // remain.
  address->fill(0);
  std::copy(head.begin(), head.end(), address->begin());
  std::copy(tail.begin(), tail.end(), address->end() - tail.size());
  return true;
}

}  // namespace

bool parseIpAddress(std::string_view text, Ipv4Forms forms,
                    IpAddress* address) {
  if (text.find(':') != std::string_view::npos) return readIpv6(text, address);
  std::uint32_t ipv4 = 0;
  if (!readIpv4(text, forms, &ipv4)) return false;
  *address = IpAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) {
    (*address)[12 + i] = static_cast<std::uint8_t>(ipv4 >> (24 - 8 * i));
  }
  return true;
}

}  // namespace velquarn
