// chooseProxy and parseIpAddress. The input is two bytes of choices, then
// up to four fields separated by NUL bytes (which no environment value can
// hold): the proxy value, NO_PROXY, REQUEST_METHOD and a request host of
// the fuzzer's own. The first byte picks the request host from a list of
// loopback and other hosts, or the fuzzer's; the second the scheme, the
// port and the letter case of the variable names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "ip_address.h"
#include "proxy.h"
#include "url.h"

namespace {

using velquarn::chooseProxy;
using velquarn::Error;
using velquarn::IpAddress;
using velquarn::Ipv4Forms;
using velquarn::parseIpAddress;
using velquarn::ProxyRoute;

// The first kLoopbackHosts are loopback, in the forms a request URL may
// name it; the rest are not.
constexpr std::string_view kHosts[] = {
    "localhost",
    "LocalHost",
    "127.0.0.1",
    "127.9.9.9",
    "127.255.255.255",
    "[::1]",
    "[0:0:0:0:0:0:0:1]",
    "[::ffff:127.0.0.1]",
    "127.1",
    "0x7f.0.0.1",
    "0177.0.0.1",
    "2130706433",
    "api.example.com",
    "example.com",
    "192.0.2.7",
    "[2001:db8::7]",
    "128.0.0.1",
    "localhost.example",
    "[::2]",
};
constexpr std::size_t kLoopbackHosts = 12;
constexpr std::string_view kPorts[] = {"", ":443", ":8443", ":1"};

const std::set<std::string> kProxyVariables = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
    "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

struct Decision {
  std::optional<Error> error;
  ProxyRoute route;
  std::vector<std::string> asked;

  bool operator==(const Decision& other) const {
    return error.has_value() == other.error.has_value() &&
           (!error || error->message == other.error->message) &&
           route.direct == other.route.direct && route.url == other.route.url &&
           route.has_credentials == other.route.has_credentials &&
           route.user == other.route.user &&
           route.password == other.route.password && asked == other.asked;
  }
};

Decision decide(const velquarn::BaseUrl& url,
                const std::map<std::string, std::string>& values) {
  Decision decision;
  decision.route.url = "left over";
  decision.error = chooseProxy(
      url,
      [&](const std::string& name) {
        decision.asked.push_back(name);
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
      },
      &decision.route);
  return decision;
}

bool onlyDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void checkDirect(const ProxyRoute& route) {
  FUZZ_CHECK(route.direct);
  FUZZ_CHECK(route.url.empty());
  FUZZ_CHECK(!route.has_credentials);
  FUZZ_CHECK(route.user.empty() && route.password.empty());
}

// "<scheme>://<host>:<port>" and nothing more: no user information, no
// path, and a port of 1 to 65535 written without leading zeros.
void checkProxyRoute(const ProxyRoute& route) {
  std::string_view url = route.url;
  std::size_t separator = url.find("://");
  FUZZ_CHECK(separator != std::string_view::npos);
  std::string_view scheme = url.substr(0, separator);
  FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "socks5h");
  std::string_view host_port = url.substr(separator + 3);
  FUZZ_CHECK(host_port.find_first_of("@/?#") == std::string_view::npos);
  for (char c : host_port) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte > 0x20 && byte != 0x7F);
  }
  std::size_t colon = host_port.rfind(':');
  FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
  std::string_view host = host_port.substr(0, colon);
  std::string_view port = host_port.substr(colon + 1);
  if (host[0] == '[') {
    FUZZ_CHECK(host.back() == ']');
  } else {
    FUZZ_CHECK(host.find(':') == std::string_view::npos);
  }
  FUZZ_CHECK(!port.empty() && port.size() <= 5 && onlyDigits(port) &&
             port[0] != '0');
  FUZZ_CHECK(std::stoul(std::string(port)) <= 65535);
  if (!route.has_credentials) {
    FUZZ_CHECK(route.user.empty() && route.password.empty());
  }
  FUZZ_CHECK(route.user.find('\0') == std::string::npos);
  FUZZ_CHECK(route.password.find('\0') == std::string::npos);
}

bool isLoopbackAddress(const IpAddress& a) {
  static constexpr IpAddress kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 1};
  bool ipv4_mapped_127 = a[10] == 0xFF && a[11] == 0xFF && a[12] == 127;
  for (int i = 0; i < 10; ++i) ipv4_mapped_127 = ipv4_mapped_127 && a[i] == 0;
  return a == kIpv6Loopback || ipv4_mapped_127;
}

// Addresses written out from their bytes read back to the same bytes.
void checkAddressRoundTrip(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress mapped = {0, 0, 0,    0,    0,        0,        0,        0,
                      0, 0, 0xFF, 0xFF, bytes[0], bytes[1], bytes[2], bytes[3]};
  std::string quad = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) +
                     "." + std::to_string(bytes[2]) + "." +
                     std::to_string(bytes[3]);
  IpAddress parsed{};
  FUZZ_CHECK(parseIpAddress(quad, Ipv4Forms::kDottedQuad, &parsed));
  FUZZ_CHECK(parsed == mapped);
  FUZZ_CHECK(parseIpAddress(quad, Ipv4Forms::kResolver, &parsed));
  FUZZ_CHECK(parsed == mapped);
  std::uint32_t number = (std::uint32_t{bytes[0]} << 24) |
                         (std::uint32_t{bytes[1]} << 16) |
                         (std::uint32_t{bytes[2]} << 8) | bytes[3];
  FUZZ_CHECK(
      parseIpAddress(std::to_string(number), Ipv4Forms::kResolver, &parsed));
  FUZZ_CHECK(parsed == mapped);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string full;
  for (int group = 0; group < 8; ++group) {
    if (group > 0) full += ':';
    for (int i = 0; i < 2; ++i) {
      full += kHex[bytes[2 * group + i] >> 4];
      full += kHex[bytes[2 * group + i] & 0xF];
    }
  }
  FUZZ_CHECK(parseIpAddress(full, Ipv4Forms::kDottedQuad, &parsed));
  FUZZ_CHECK(parsed == IpAddress(bytes));
  // The last two groups as a dotted quad.
  std::string tail = full.substr(0, 30) + std::to_string(bytes[12]) + "." +
                     std::to_string(bytes[13]) + "." +
                     std::to_string(bytes[14]) + "." +
                     std::to_string(bytes[15]);
  FUZZ_CHECK(parseIpAddress(tail, Ipv4Forms::kDottedQuad, &parsed));
  FUZZ_CHECK(parsed == IpAddress(bytes));
}

// The dotted quads are among the resolver's forms, read the same way.
void checkFormsAgree(const std::string& text) {
  IpAddress strict{};
  if (!parseIpAddress(text, Ipv4Forms::kDottedQuad, &strict)) return;
  IpAddress resolved{};
  FUZZ_CHECK(parseIpAddress(text, Ipv4Forms::kResolver, &resolved));
  FUZZ_CHECK(resolved == strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t host_choice = data[0];
  const std::uint8_t flags = data[1];
  std::array<std::string, 4> fields;
  std::size_t field = 0;
  for (std::size_t i = 2; i < size && field < fields.size(); ++i) {
    if (data[i] == 0) {
      ++field;
    } else {
      fields[field].push_back(static_cast<char>(data[i]));
    }
  }
  const std::string& proxy = fields[0];
  const std::string& no_proxy = fields[1];
  const std::string& request_method = fields[2];
  const std::string& own_host = fields[3];

  const std::size_t host_index = host_choice % (std::size(kHosts) + 1);
  const bool own = host_index == std::size(kHosts);
  const bool loopback = host_index < kLoopbackHosts;
  const bool https = (flags & 1) != 0;
  const bool lower_case = (flags & 8) != 0;
  const std::string host = own ? own_host : std::string(kHosts[host_index]);
  const std::string text = std::string(https ? "https" : "http") + "://" +
                           host + std::string(kPorts[(flags >> 1) & 3]) + "/v1";
  // The base URL as the policy would hand it on, the policy's refusal of
  // plain http to other hosts aside.
  const velquarn::BaseUrl url{text, https,
                              std::string(velquarn::splitUrl(text).authority)};

  std::map<std::string, std::string> values;
  if (https) {
    values[lower_case ? "https_proxy" : "HTTPS_PROXY"] = proxy;
  } else {
    values[lower_case ? "http_proxy" : "HTTP_PROXY"] = proxy;
  }
  values[lower_case ? "no_proxy" : "NO_PROXY"] = no_proxy;
  values["REQUEST_METHOD"] = request_method;

  const Decision decision = decide(url, values);
  FUZZ_CHECK(decide(url, values) == decision);
  for (const std::string& name : decision.asked) {
    FUZZ_CHECK(kProxyVariables.count(name) == 1);
  }
  if (decision.error) {
    const std::string& message = decision.error->message;
    FUZZ_CHECK(message == velquarn::kRequestFailedMessage ||
               message == velquarn::kInvalidRequestMessage);
    // Every listed host makes a request URL that can be read.
    FUZZ_CHECK(own || message != velquarn::kInvalidRequestMessage);
    // Only the REQUEST_METHOD rule fails a loopback request.
    FUZZ_CHECK(!(loopback && https));
    checkDirect(decision.route);
  } else if (decision.route.direct) {
    checkDirect(decision.route);
  } else {
    FUZZ_CHECK(!loopback);
    FUZZ_CHECK(!proxy.empty());
    checkProxyRoute(decision.route);
  }

  // Loopback, however the fuzzer's own host writes it, goes direct.
  IpAddress own_address{};
  std::string_view bare = own_host;
  bool bracketed =
      bare.size() >= 2 && bare.front() == '[' && bare.back() == ']';
  if (bracketed) bare = bare.substr(1, bare.size() - 2);
  if (own && !decision.error &&
      (lowerAscii(own_host) == "localhost" ||
       (parseIpAddress(
            bare, bracketed ? Ipv4Forms::kDottedQuad : Ipv4Forms::kResolver,
            &own_address) &&
        isLoopbackAddress(own_address)))) {
    FUZZ_CHECK(decision.route.direct);
  }

  // A "*" entry exempts every host: only an unreadable request URL, or the
  // REQUEST_METHOD rule, can then fail, and nothing goes through a proxy.
  for (const std::string& exempt_all : {std::string("*"), no_proxy + ",*"}) {
    std::map<std::string, std::string> exempting = values;
    exempting[lower_case ? "no_proxy" : "NO_PROXY"] = exempt_all;
    const Decision exempted = decide(url, exempting);
    checkDirect(exempted.route);
    if (exempted.error) {
      const std::string& message = exempted.error->message;
      FUZZ_CHECK((message == velquarn::kInvalidRequestMessage && own) ||
                 (message == velquarn::kRequestFailedMessage && !https &&
                  !request_method.empty()));
    }
  }

  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size() && i < size; ++i) {
    bytes[i] = data[size - 1 - i];
  }
  checkAddressRoundTrip(bytes);
  for (const std::string& text : fields) checkFormsAgree(text);
  return 0;
}
