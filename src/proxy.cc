#include "proxy.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ascii.h"
#include "ip_address.h"
#include "url.h"

namespace velquarn {
namespace {

constexpr unsigned kHttpPort = 80;
constexpr unsigned kHttpsPort = 443;
constexpr unsigned kSocksPort = 1080;
constexpr unsigned kLargestPort = 65535;

// A port number of decimal digits; nullopt when it is no port at all
// (empty, or above 65535), so that it equals no other port.
std::optional<unsigned> portNumber(std::string_view digits) {
  std::optional<std::uint64_t> value = parseDecimal(digits, kLargestPort);
  if (!value) return std::nullopt;
  return static_cast<unsigned>(*value);
}

// The host of the service, as NO_PROXY compares it.
struct RequestTarget {
  bool https = false;
  std::string host;  // lower case, without brackets
  bool is_ip = false;
  IpAddress address{};
  // The URL's port, else the scheme's; nullopt when the URL's is no port.
  std::optional<unsigned> port;
};

bool readRequestTarget(const BaseUrl& url, RequestTarget* target) {
  std::string_view authority = url.authority;
  if (!authorityValid(authority)) return false;
  std::string_view host = hostOf(authority);
  if (host.empty()) return false;
  target->https = url.https;
  target->host = lowerCase(host);
  if (authority[0] == '[') {
    // A zone names the interface to use; the address is what it precedes.
    std::string_view address = host.substr(0, host.find("%25"));
    if (address.find(':') == std::string_view::npos ||
        !parseIpAddress(address, Ipv4Forms::kDottedQuad, &target->address)) {
      return false;
    }
    target->is_ip = true;
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  } else {
    // Name resolution reads "127.1" or "2130706433" as an address, and the
    // connection goes there, so the host is compared as that address.
    target->is_ip =
        parseIpAddress(host, Ipv4Forms::kResolver, &target->address);
  }
  std::string_view port = portOf(authority);
  target->port =
      port.empty() ? (url.https ? kHttpsPort : kHttpPort) : portNumber(port);
  return true;
}

bool isLoopback(const RequestTarget& target) {
  if (target.host == "localhost") return true;
  if (!target.is_ip) return false;
  static constexpr IpAddress kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr IpAddress kIpv4Mapped127 = {0, 0, 0,    0,    0,   0, 0, 0,
                                               0, 0, 0xFF, 0xFF, 127, 0, 0, 0};
  return target.address == kIpv6Loopback ||
         std::equal(kIpv4Mapped127.begin(), kIpv4Mapped127.begin() + 13,
                    target.address.begin());
}

bool samePort(std::optional<unsigned> entry, const RequestTarget& target) {
  return entry.has_value() && target.port.has_value() && *entry == *target.port;
}

// "address/prefix": true when the target is an IP address inside the range.
bool rangeHolds(std::string_view entry, std::size_t slash,
                const RequestTarget& target) {
  if (!target.is_ip) return false;
  std::string_view address_text = entry.substr(0, slash);
  std::string_view prefix_text = entry.substr(slash + 1);
  IpAddress range{};
  if (prefix_text.size() > 3 ||
      !parseIpAddress(address_text, Ipv4Forms::kDottedQuad, &range)) {
    return false;
  }
  bool ipv4 = address_text.find(':') == std::string_view::npos;
  std::optional<std::uint64_t> length =
      parseDecimal(prefix_text, ipv4 ? 32 : 128);
  if (!length) return false;
  auto prefix = static_cast<unsigned>(*length);
  if (ipv4) prefix += 96;  // the mapped form puts 96 bits in front
  for (unsigned bit = 0; bit < prefix; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((range[bit / 8] & mask) != (target.address[bit / 8] & mask)) {
      return false;
    }
  }
  return true;
}

// One lower-cased, trimmed, non-empty entry of the exemption list.
bool entryExempts(std::string_view entry, const RequestTarget& target) {
  if (entry == "*") return true;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    return rangeHolds(entry, slash, target);
  }

  // An IP address: "[v6]", "[v6]:port", a bare v6, "v4" or "v4:port".
  IpAddress address{};
  bool is_address = false;
  bool has_port = false;
  std::optional<unsigned> port;
  if (entry[0] == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !isDigitString(rest.substr(1))) return false;
      has_port = true;
      port = portNumber(rest.substr(1));
    }
    if (!parseIpAddress(entry.substr(1, close - 1), Ipv4Forms::kDottedQuad,
                        &address)) {
      return false;
    }
    is_address = true;
  } else if (parseIpAddress(entry, Ipv4Forms::kDottedQuad, &address)) {
    is_address = true;
  } else if (std::size_t colon = entry.rfind(':');
             colon != std::string_view::npos &&
             isDigitString(entry.substr(colon + 1)) &&
             entry.substr(0, colon).find(':') == std::string_view::npos &&
             parseIpAddress(entry.substr(0, colon), Ipv4Forms::kDottedQuad,
                            &address)) {
    is_address = true;
    has_port = true;
    port = portNumber(entry.substr(colon + 1));
  }
  if (is_address) {
    return target.is_ip && target.address == address &&
           (!has_port || samePort(port, target));
  }

  // A domain name, optionally with a port; never an IP host.
  if (target.is_ip) return false;
  std::string_view name = entry;
  if (std::size_t colon = name.rfind(':');
      colon != std::string_view::npos &&
      isDigitString(name.substr(colon + 1))) {
    if (!samePort(portNumber(name.substr(colon + 1)), target)) return false;
    name = name.substr(0, colon);
  }
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.empty()) return false;
  std::string_view host = target.host;
  if (name[0] == '.') return host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

bool exempted(std::string_view list, const RequestTarget& target) {
  for (std::string_view piece : splitAt(list, ',')) {
    std::string entry = lowerCase(trimBlanks(piece, kAsciiWhiteSpace));
    if (!entry.empty() && entryExempts(entry, target)) return true;
  }
  return false;
}

// A proxy URL, read but not yet judged.
struct ProxyUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, without brackets
  bool bracketed = false;
  std::string port;  // digits, or empty
  bool has_userinfo = false;
  std::string userinfo;  // still percent-encoded
};

// True when `text` is a URL with a scheme and a non-empty host.
bool readProxyUrl(std::string_view text, ProxyUrl* proxy) {
  // Bytes that never stand raw in a URL.
  if (hasControlByte(text) || !percentEscapesValid(text) ||
      text.find_first_of(" \"<>\\^`{|}") != std::string_view::npos) {
    return false;
  }
  UrlParts parts = splitUrl(text);
  if (!parts.has_scheme || !parts.has_authority) return false;
  std::string_view authority = parts.authority;
  std::string_view userinfo;
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (!authorityValid(authority)) return false;
  std::string_view host = hostOf(authority);
  if (host.empty()) return false;
  bool bracketed = authority[0] == '[';
  // Square brackets enclose an IPv6 host and stand nowhere else.
  auto brackets = static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return c == '[' || c == ']'; }));
  if (brackets != (bracketed ? 2u : 0u)) return false;
  if (bracketed) {
    std::string_view address = host.substr(0, host.find("%25"));
    IpAddress ignored{};
    if (address.find(':') == std::string_view::npos ||
        !parseIpAddress(address, Ipv4Forms::kDottedQuad, &ignored)) {
      return false;
    }
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  proxy->scheme = lowerCase(parts.scheme);
  proxy->host = std::string(host);
  proxy->bracketed = bracketed;
  proxy->port = std::string(portOf(authority));
  proxy->has_userinfo = at != std::string_view::npos;
  proxy->userinfo = std::string(userinfo);
  return true;
}

// Escapes were checked when the URL was read.
std::string percentDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 +
                                          hexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

std::optional<Error> routeThrough(const ProxyUrl& proxy, ProxyRoute* route) {
  std::string scheme;
  unsigned default_port = 0;
  if (proxy.scheme == "http") {
    scheme = "http";
    default_port = kHttpPort;
  } else if (proxy.scheme == "https") {
    scheme = "https";
    default_port = kHttpsPort;
  } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    // The proxy resolves the target's name: a name the proxy can reach
    // may mean nothing here.
    scheme = "socks5h";
    default_port = kSocksPort;
  } else {
    return Error{kRequestFailedMessage};
  }
  std::optional<unsigned> port =
      proxy.port.empty() ? default_port : portNumber(proxy.port);
  if (!port || *port == 0) return Error{kRequestFailedMessage};

  ProxyRoute chosen;
  chosen.direct = false;
  chosen.url = scheme + "://" + (proxy.bracketed ? "[" : "") + proxy.host +
               (proxy.bracketed ? "]" : "") + ":" + std::to_string(*port);
  if (proxy.has_userinfo) {
    std::string_view userinfo = proxy.userinfo;
    std::size_t colon = userinfo.find(':');
    chosen.has_credentials = true;
    chosen.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      chosen.password = percentDecode(userinfo.substr(colon + 1));
    }
    // The client takes credentials as C strings; a NUL would cut them.
    if (chosen.user.find('\0') != std::string::npos ||
        chosen.password.find('\0') != std::string::npos) {
      return Error{kRequestFailedMessage};
    }
  }
  *route = std::move(chosen);
  return std::nullopt;
}

std::string firstNonEmpty(const EnvironmentLookup& environment,
                          const char* name, const char* other_name) {
  std::string value = environment(name);
  return value.empty() ? environment(other_name) : value;
}

}  // namespace

bool speaksTls(const BaseUrl& base_url, const ProxyRoute& route) {
  return base_url.https ||
         (!route.direct &&
          equalsIgnoringCase(route.url.substr(0, 6), "https:"));
}

std::optional<Error> chooseProxy(const BaseUrl& base_url,
                                 const EnvironmentLookup& environment,
                                 ProxyRoute* route) {
  *route = ProxyRoute{};
  RequestTarget target;
  if (!readRequestTarget(base_url, &target)) {
    return Error{kInvalidRequestMessage};
  }
  std::string value = target.https
                          ? firstNonEmpty(environment, kHttpsProxyVariable,
                                          kHttpsProxyLowerVariable)
                          : firstNonEmpty(environment, kHttpProxyVariable,
                                          kHttpProxyLowerVariable);
  if (value.empty()) return std::nullopt;
  ProxyUrl proxy;
  if (!readProxyUrl(value, &proxy) &&
      !readProxyUrl("http://" + value, &proxy)) {
    return std::nullopt;
  }
  // A CGI program sees the client's "Proxy:" header as HTTP_PROXY, so in
  // that setting the variable cannot be trusted for plain http.
  if (!target.https && !environment(kRequestMethodVariable).empty()) {
    return Error{kRequestFailedMessage};
  }
  if (isLoopback(target)) return std::nullopt;
  if (exempted(
          firstNonEmpty(environment, kNoProxyVariable, kNoProxyLowerVariable),
          target)) {
    return std::nullopt;
  }
  return routeThrough(proxy, route);
}

}  // namespace velquarn
