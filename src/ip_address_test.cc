/*
 * Checks parseIpAddress against a table of texts, each read under one set of IPv4 forms. A row
 * gives either the expected 16 bytes as 32 hex digits or nullptr for a text that must be refused.
 * Several texts appear under both sets of forms, which pins down where the strict and the resolver
 * reading differ. The IPv6 rows cover the placing of "::", the number of groups and a dotted quad
 * at the end.
 */
#include "ip_address.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace velquarn {
namespace {

// Writes the high half of each byte first, so 0x7f becomes "7f" and the result is always 32
// lowercase digits, the form the table uses.
std::string hexOf(const IpAddress& address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : address) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

TEST(ParseIpAddress, ReadsIpv4AndIpv6Forms) {
  constexpr char kLoopback4[] = "00000000000000000000ffff7f000001";
  static const struct {
    const char* text;
    Ipv4Forms forms;
    const char* hex;  // nullptr: not an address
  } cases[] = {
      {"127.0.0.1", Ipv4Forms::kDottedQuad, kLoopback4},
      {"0.0.0.0", Ipv4Forms::kDottedQuad, "00000000000000000000ffff00000000"},
      {"255.255.255.255", Ipv4Forms::kDottedQuad,
       "00000000000000000000ffffffffffff"},
      {"192.0.2.7", Ipv4Forms::kDottedQuad, "00000000000000000000ffffc0000207"},
      {"127.1", Ipv4Forms::kDottedQuad, nullptr},
      {"0x7f.0.0.1", Ipv4Forms::kDottedQuad, nullptr},
      {"01.2.3.4", Ipv4Forms::kDottedQuad, nullptr},
      {"1.2.3.256", Ipv4Forms::kDottedQuad, nullptr},
      {"1.2.3.4.5", Ipv4Forms::kDottedQuad, nullptr},
      {"1..3.4", Ipv4Forms::kDottedQuad, nullptr},
      {"1.2.3.4.", Ipv4Forms::kDottedQuad, nullptr},
      {"1.2.3.-4", Ipv4Forms::kDottedQuad, nullptr},
      {"1.2.3.0004", Ipv4Forms::kDottedQuad, nullptr},
      {"", Ipv4Forms::kDottedQuad, nullptr},
      {"localhost", Ipv4Forms::kDottedQuad, nullptr},
      {"127.0.0.1", Ipv4Forms::kResolver, kLoopback4},
      {"127.1", Ipv4Forms::kResolver, kLoopback4},
      {"127.0.1", Ipv4Forms::kResolver, kLoopback4},
      {"2130706433", Ipv4Forms::kResolver, kLoopback4},
      {"0x7f.0.0.1", Ipv4Forms::kResolver, kLoopback4},
      {"0X7F.1", Ipv4Forms::kResolver, kLoopback4},
      {"0177.0.0.01", Ipv4Forms::kResolver, kLoopback4},
      {"127.000.000.001", Ipv4Forms::kResolver, kLoopback4},
      {"10.65535", Ipv4Forms::kResolver, "00000000000000000000ffff0a00ffff"},
      {"10.65536", Ipv4Forms::kResolver, "00000000000000000000ffff0a010000"},
      {"1.2.65535", Ipv4Forms::kResolver, "00000000000000000000ffff0102ffff"},
      {"1.2.65536", Ipv4Forms::kResolver, nullptr},
      {"256.1", Ipv4Forms::kResolver, nullptr},
      {"4294967295", Ipv4Forms::kResolver, "00000000000000000000ffffffffffff"},
      {"4294967296", Ipv4Forms::kResolver, nullptr},
      {"08.0.0.1", Ipv4Forms::kResolver, nullptr},
      {"0x", Ipv4Forms::kResolver, nullptr},
      {"0x1g", Ipv4Forms::kResolver, nullptr},
      {"1.2.3.4.5", Ipv4Forms::kResolver, nullptr},
      {"1.2.3.", Ipv4Forms::kResolver, nullptr},
      {"example", Ipv4Forms::kResolver, nullptr},
      {"::", Ipv4Forms::kDottedQuad, "00000000000000000000000000000000"},
      {"::1", Ipv4Forms::kDottedQuad, "00000000000000000000000000000001"},
      {"1::", Ipv4Forms::kDottedQuad, "00010000000000000000000000000000"},
      {"2001:db8::7", Ipv4Forms::kDottedQuad,
       "20010db8000000000000000000000007"},
      {"2001:DB8:0:0:0:0:0:7", Ipv4Forms::kDottedQuad,
       "20010db8000000000000000000000007"},
      {"1:2:3:4:5:6:7:8", Ipv4Forms::kDottedQuad,
       "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", Ipv4Forms::kDottedQuad,
       "00010002000300040005000600070000"},
      {"::2:3:4:5:6:7:8", Ipv4Forms::kDottedQuad,
       "00000002000300040005000600070008"},
      {"::ffff:127.0.0.1", Ipv4Forms::kDottedQuad, kLoopback4},
      {"1:2:3:4:5:6:1.2.3.4", Ipv4Forms::kDottedQuad,
       "00010002000300040005000601020304"},
      {":::", Ipv4Forms::kDottedQuad, nullptr},
      {"1::2::3", Ipv4Forms::kDottedQuad, nullptr},
      {"1:2:3:4:5:6:7:8:9", Ipv4Forms::kDottedQuad, nullptr},
      {"1:2:3:4:5:6:7:8::", Ipv4Forms::kDottedQuad, nullptr},
      {"1:2:3:4:5:6:7", Ipv4Forms::kDottedQuad, nullptr},
      {"12345::", Ipv4Forms::kDottedQuad, nullptr},
      {"::g", Ipv4Forms::kDottedQuad, nullptr},
      {":1", Ipv4Forms::kDottedQuad, nullptr},
      {"1:", Ipv4Forms::kDottedQuad, nullptr},
      {"::1.2.3", Ipv4Forms::kDottedQuad, nullptr},
      {"::ffff:127.1", Ipv4Forms::kResolver, nullptr},
      {"1.2.3.4::", Ipv4Forms::kDottedQuad, nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", Ipv4Forms::kDottedQuad, nullptr},
      {"fe80::1%eth0", Ipv4Forms::kDottedQuad, nullptr},
      {"[::1]", Ipv4Forms::kDottedQuad, nullptr},
  };
  for (const auto& c : cases) {
    // The forms are part of the trace because a text such as "127.1" occurs twice with opposite
    // results.
    SCOPED_TRACE(std::string(c.text) +
                 (c.forms == Ipv4Forms::kResolver ? " (resolver forms)" : ""));
    IpAddress address{};
    bool parsed = parseIpAddress(c.text, c.forms, &address);
    // ASSERT ends the test at the first wrong verdict. Going on would be unsound: with a text
    // wrongly accepted, hex is nullptr and the comparison below would read through it.
    ASSERT_EQ(parsed, c.hex != nullptr);
    // After a refusal the address is not to be read, so its bytes are compared only on success.
    if (parsed) {
      EXPECT_EQ(hexOf(address), c.hex);
    }
  }
}

}  // namespace
}  // namespace velquarn
