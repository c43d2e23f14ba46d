// The choice between a direct connection and a proxy for the one request of
// a run, made from the proxy variables of an environment. Pure: it reads
// nothing but its arguments, and hands the HTTP client an explicit proxy
// (or none), so that the client's own reading of the environment never
// applies.
#ifndef VELQUARN_PROXY_H_
#define VELQUARN_PROXY_H_

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "streams.h"
#include "url.h"

namespace velquarn {

inline constexpr char kHttpsProxyVariable[] = "HTTPS_PROXY";
inline constexpr char kHttpsProxyLowerVariable[] = "https_proxy";
inline constexpr char kHttpProxyVariable[] = "HTTP_PROXY";
inline constexpr char kHttpProxyLowerVariable[] = "http_proxy";
inline constexpr char kNoProxyVariable[] = "NO_PROXY";
inline constexpr char kNoProxyLowerVariable[] = "no_proxy";
inline constexpr char kRequestMethodVariable[] = "REQUEST_METHOD";

/// Where the request goes. With `direct` every other field is empty.
struct ProxyRoute {
  bool direct = true;
  /// "<scheme>://<host>:<port>", the scheme one of "http", "https" and
  /// "socks5h" (a "socks5" proxy resolves names too), the host as the proxy
  /// URL wrote it (an IPv6 address in brackets), the port always explicit.
  /// Never holds user information.
  std::string url;
  /// True when the proxy URL held user information, even an empty one: the
  /// client then sends `user` and `password` as basic Proxy-Authorization
  /// (SOCKS5 username and password authentication for a SOCKS proxy).
  bool has_credentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; shown in no message
};

/// Decides the route of a request under `base_url` (an http or https URL
/// whose authority has a host and no user information) from `environment`:
/// HTTPS_PROXY, else https_proxy, names the proxy of an https URL, and
/// HTTP_PROXY, else http_proxy, that of an http URL (the first non-empty
/// value; no other variable names a proxy). The value is read as a URL with
/// a scheme and a host, else with "http://" in front, else ignored. An http
/// URL with a proxy and a non-empty REQUEST_METHOD fails. "localhost" and
/// loopback addresses, and hosts that NO_PROXY (else no_proxy) exempts, go
/// direct. A proxy that would be used but has a scheme other than http,
/// https, socks5 and socks5h, a port outside 1 to 65535, or a NUL byte in
/// its decoded user information fails.
/// On success `*route` holds the decision; on failure the error is
/// kRequestFailedMessage, or kInvalidRequestMessage when `base_url` is not
/// such a URL, and `*route` is direct. No message holds any part of the
/// environment's values.
[[nodiscard]] std::optional<Error> chooseProxy(
    const BaseUrl& base_url, const EnvironmentLookup& environment,
    ProxyRoute* route);

/// True when a request under `base_url` along `route` speaks TLS: to the
/// service, or to the proxy.
bool speaksTls(const BaseUrl& base_url, const ProxyRoute& route);

}  // namespace velquarn

#endif  // VELQUARN_PROXY_H_
