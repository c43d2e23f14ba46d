// Reading IP addresses in the textual forms that URLs, NO_PROXY entries and
// name resolution use.
#ifndef VELQUARN_IP_ADDRESS_H_
#define VELQUARN_IP_ADDRESS_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace velquarn {

/// An IP address in network byte order. An IPv4 address is held in its
/// IPv4-mapped IPv6 form (::ffff:a.b.c.d), so 127.0.0.1 and
/// ::ffff:127.0.0.1 are the same address.
using IpAddress = std::array<std::uint8_t, 16>;

/// The textual IPv4 forms that parseIpAddress accepts.
enum class Ipv4Forms {
  /// Four decimal numbers 0 to 255 joined by dots, without leading zeros.
  kDottedQuad,
  /// Also the forms that name resolution reads as an address: one to four
  /// numbers joined by dots, each decimal, octal (leading "0") or
  /// hexadecimal (leading "0x"), the last filling the bytes that remain, so
  /// "127.1", "0x7f.0.0.1" and "2130706433" are all 127.0.0.1.
  kResolver,
};

/// Reads `text` as an IP address: IPv4 in `forms`, or IPv6 as hexadecimal
/// groups with at most one "::" and optionally a final dotted quad, without
/// brackets or zone. Returns false for any other text; `*address` is then
/// not to be read.
bool parseIpAddress(std::string_view text, Ipv4Forms forms, IpAddress* address);

}  // namespace velquarn

#endif  // VELQUARN_IP_ADDRESS_H_
