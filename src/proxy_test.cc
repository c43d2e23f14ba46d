#include "proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ascii.h"
#include "testing/fakes.h"
#include "url.h"

namespace velquarn {
namespace {

using testing::TableEnvironment;

// Base URLs: a service reached over https, a plain-http one that is not
// loopback (only the variable choice tells them apart) and a loopback one.
constexpr char kHttpsUrl[] = "https://api.example.com/v1";
constexpr char kHttpUrl[] = "http://api.example.com/v1";
constexpr char kLoopbackHttpUrl[] = "http://127.0.0.1:8080/v1";

// `text` as the base-URL policy hands it on, without the policy's refusal
// of plain http to other hosts, which chooseProxy is tried with as well.
BaseUrl baseUrl(std::string_view text) {
  return {std::string(text), equalsIgnoringCase(splitUrl(text).scheme, "https"),
          std::string(splitUrl(text).authority)};
}
constexpr char kProxy[] = "http://proxy.example:3128";

enum class Outcome { kDirect, kProxy, kFails };

struct DecisionRow {
  const char* name;
  const char* base_url;
  TableEnvironment::Values environment;
  Outcome outcome;
  const char* proxy_url = "";
  // nullptr: the route carries no credentials.
  const char* user = nullptr;
  const char* password = "";
};

void checkDecisions(const std::vector<DecisionRow>& rows) {
  static const std::set<std::string> kProxyVariables = {
      kHttpsProxyVariable,     kHttpsProxyLowerVariable, kHttpProxyVariable,
      kHttpProxyLowerVariable, kNoProxyVariable,         kNoProxyLowerVariable,
      kRequestMethodVariable};
  for (const DecisionRow& row : rows) {
    SCOPED_TRACE(row.name);
    TableEnvironment environment(row.environment);
    ProxyRoute route;
    route.url = "left over";
    std::optional<Error> error =
        chooseProxy(baseUrl(row.base_url), environment.lookup(), &route);
    switch (row.outcome) {
      case Outcome::kDirect:
        ASSERT_FALSE(error.has_value()) << error->message;
        EXPECT_TRUE(route.direct);
        EXPECT_EQ(route.url, "");
        EXPECT_FALSE(route.has_credentials);
        break;
      case Outcome::kProxy:
        ASSERT_FALSE(error.has_value()) << error->message;
        EXPECT_FALSE(route.direct);
        EXPECT_EQ(route.url, row.proxy_url);
        EXPECT_EQ(route.has_credentials, row.user != nullptr);
        EXPECT_EQ(route.user, row.user ? row.user : "");
        EXPECT_EQ(route.password, row.password);
        break;
      case Outcome::kFails:
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message, kRequestFailedMessage);
        EXPECT_TRUE(route.direct);
        EXPECT_EQ(route.url, "");
        break;
    }
    // ALL_PROXY and every other variable play no part.
    for (const std::string& name : environment.asked()) {
      EXPECT_TRUE(kProxyVariables.count(name)) << "asked for " << name;
    }
  }
}

TEST(ChooseProxy, PicksTheVariableOfTheRequestScheme) {
  checkDecisions({
      {"nothing set", kHttpsUrl, {}, Outcome::kDirect},
      {"HTTPS_PROXY",
       kHttpsUrl,
       {{"HTTPS_PROXY", kProxy}},
       Outcome::kProxy,
       kProxy},
      {"https_proxy",
       kHttpsUrl,
       {{"https_proxy", kProxy}},
       Outcome::kProxy,
       kProxy},
      {"HTTPS_PROXY before https_proxy",
       kHttpsUrl,
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       Outcome::kProxy,
       "http://upper:1"},
      {"empty HTTPS_PROXY skipped",
       kHttpsUrl,
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}},
       Outcome::kProxy,
       "http://lower:2"},
      {"HTTP_PROXY",
       kHttpUrl,
       {{"HTTP_PROXY", kProxy}},
       Outcome::kProxy,
       kProxy},
      {"http_proxy",
       kHttpUrl,
       {{"http_proxy", kProxy}},
       Outcome::kProxy,
       kProxy},
      {"HTTP_PROXY before http_proxy",
       kHttpUrl,
       {{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}},
       Outcome::kProxy,
       "http://upper:1"},
      {"empty HTTP_PROXY skipped",
       kHttpUrl,
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}},
       Outcome::kProxy,
       "http://lower:2"},
      {"HTTP_PROXY does not serve https",
       kHttpsUrl,
       {{"HTTP_PROXY", kProxy}, {"http_proxy", kProxy}},
       Outcome::kDirect},
      {"HTTPS_PROXY does not serve http",
       kHttpUrl,
       {{"HTTPS_PROXY", kProxy}, {"https_proxy", kProxy}},
       Outcome::kDirect},
      {"ALL_PROXY ignored for https",
       kHttpsUrl,
       {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
       Outcome::kDirect},
      {"ALL_PROXY ignored for http",
       kHttpUrl,
       {{"ALL_PROXY", kProxy}, {"all_proxy", kProxy}},
       Outcome::kDirect},
      {"request scheme in capitals",
       "HTTPS://api.example.com/v1/models",
       {{"HTTPS_PROXY", kProxy}},
       Outcome::kProxy,
       kProxy},
  });
}

TEST(ChooseProxy, ReadsTheProxyValue) {
  auto https = [](const char* value) {
    return TableEnvironment::Values{{"HTTPS_PROXY", value}};
  };
  checkDecisions({
      // Without a scheme, "http://" is put in front.
      {"name and port", kHttpsUrl, https("proxy.example:3128"), Outcome::kProxy,
       "http://proxy.example:3128"},
      {"name only", kHttpsUrl, https("proxy.example"), Outcome::kProxy,
       "http://proxy.example:80"},
      {"IPv4 and port", kHttpsUrl, https("192.0.2.1:3128"), Outcome::kProxy,
       "http://192.0.2.1:3128"},
      {"bracketed IPv6 and port", kHttpsUrl, https("[2001:db8::1]:3128"),
       Outcome::kProxy, "http://[2001:db8::1]:3128"},
      {"credentials without scheme", kHttpsUrl, https("u:p@proxy.example:8"),
       Outcome::kProxy, "http://proxy.example:8", "u", "p"},
      // Each scheme's port when the URL names none.
      {"http default port", kHttpsUrl, https("http://proxy.example"),
       Outcome::kProxy, "http://proxy.example:80"},
      {"empty port", kHttpsUrl, https("http://proxy.example:"), Outcome::kProxy,
       "http://proxy.example:80"},
      {"https default port", kHttpsUrl, https("https://proxy.example"),
       Outcome::kProxy, "https://proxy.example:443"},
      {"socks5 resolves at the proxy", kHttpsUrl,
       https("socks5://proxy.example"), Outcome::kProxy,
       "socks5h://proxy.example:1080"},
      {"socks5h default port", kHttpsUrl, https("socks5h://proxy.example"),
       Outcome::kProxy, "socks5h://proxy.example:1080"},
      {"socks5 with port", kHttpsUrl, https("socks5://192.0.2.1:9050"),
       Outcome::kProxy, "socks5h://192.0.2.1:9050"},
      {"IPv6 proxy keeps brackets", kHttpsUrl, https("socks5h://[fd00::1]"),
       Outcome::kProxy, "socks5h://[fd00::1]:1080"},
      {"scheme in capitals", kHttpsUrl, https("HTTP://Proxy.Example:3128"),
       Outcome::kProxy, "http://Proxy.Example:3128"},
      {"path dropped", kHttpsUrl, https("http://proxy.example:3128/x/"),
       Outcome::kProxy, "http://proxy.example:3128"},
      {"leading zeros in the port", kHttpsUrl,
       https("http://proxy.example:03128"), Outcome::kProxy,
       "http://proxy.example:3128"},
      {"largest port", kHttpsUrl, https("http://proxy.example:65535"),
       Outcome::kProxy, "http://proxy.example:65535"},
      // Credentials leave the URL and are decoded.
      {"percent-decoded credentials", kHttpsUrl,
       https("http://us%40er:p%3Ass@proxy.example:3128"), Outcome::kProxy,
       "http://proxy.example:3128", "us@er", "p:ss"},
      {"password keeps later colons", kHttpsUrl,
       https("http://u:a:b@proxy.example"), Outcome::kProxy,
       "http://proxy.example:80", "u", "a:b"},
      {"user without password", kHttpsUrl, https("http://user@proxy.example"),
       Outcome::kProxy, "http://proxy.example:80", "user", ""},
      {"empty user information", kHttpsUrl, https("http://@proxy.example"),
       Outcome::kProxy, "http://proxy.example:80", "", ""},
      {"socks5 credentials", kHttpsUrl,
       https("socks5://u%20x:s%C3%A9@proxy.example"), Outcome::kProxy,
       "socks5h://proxy.example:1080", "u x", "s\xC3\xA9"},
      // Values that parse neither way are ignored.
      {"blanks only", kHttpsUrl, https(" "), Outcome::kDirect},
      {"space in the host", kHttpsUrl, https("http://proxy example"),
       Outcome::kDirect},
      {"unclosed bracket", kHttpsUrl, https("http://[::1"), Outcome::kDirect},
      {"bracketed name", kHttpsUrl, https("http://[proxy]:1"),
       Outcome::kDirect},
      {"unbracketed IPv6", kHttpsUrl, https("2001:db8::1"), Outcome::kDirect},
      {"no host", kHttpsUrl, https("://x"), Outcome::kDirect},
      {"bad percent escape", kHttpsUrl, https("http://proxy%zz.example"),
       Outcome::kDirect},
      {"control byte", kHttpsUrl, https("http://proxy.example\n"),
       Outcome::kDirect},
      {"unparsable HTTPS_PROXY still wins over https_proxy", kHttpsUrl,
       TableEnvironment::Values{{"HTTPS_PROXY", " "}, {"https_proxy", kProxy}},
       Outcome::kDirect},
      // A proxy that parses but cannot be used is not guessed at.
      {"ftp proxy", kHttpsUrl, https("ftp://proxy.example"), Outcome::kFails},
      {"socks4 proxy", kHttpsUrl, https("socks4://proxy.example"),
       Outcome::kFails},
      {"socks5 spelled differently", kHttpsUrl, https("socks://proxy.example"),
       Outcome::kFails},
      {"port above 65535", kHttpsUrl, https("http://proxy.example:65536"),
       Outcome::kFails},
      {"port zero", kHttpsUrl, https("http://proxy.example:0"),
       Outcome::kFails},
      {"NUL in decoded password", kHttpsUrl,
       https("http://u:p%00w@proxy.example"), Outcome::kFails},
  });
}

TEST(ChooseProxy, RefusesPlainHttpProxyUnderRequestMethod) {
  checkDecisions({
      {"http with proxy",
       kHttpUrl,
       {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
       Outcome::kFails},
      {"lower-case proxy variable",
       kHttpUrl,
       {{"http_proxy", kProxy}, {"REQUEST_METHOD", "POST"}},
       Outcome::kFails},
      {"before the loopback rule",
       kLoopbackHttpUrl,
       {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
       Outcome::kFails},
      {"before the exemptions",
       kHttpUrl,
       {{"HTTP_PROXY", kProxy}, {"NO_PROXY", "*"}, {"REQUEST_METHOD", "GET"}},
       Outcome::kFails},
      {"loopback without REQUEST_METHOD",
       kLoopbackHttpUrl,
       {{"HTTP_PROXY", kProxy}},
       Outcome::kDirect},
      {"empty REQUEST_METHOD",
       kHttpUrl,
       {{"HTTP_PROXY", kProxy}, {"REQUEST_METHOD", ""}},
       Outcome::kProxy,
       kProxy},
      {"no proxy for http",
       kHttpUrl,
       {{"REQUEST_METHOD", "GET"}},
       Outcome::kDirect},
      {"unparsable proxy is no proxy",
       kHttpUrl,
       {{"HTTP_PROXY", "http://[::1"}, {"REQUEST_METHOD", "GET"}},
       Outcome::kDirect},
      {"an https proxy does not serve http",
       kHttpUrl,
       {{"HTTPS_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
       Outcome::kDirect},
      {"https is not affected",
       kHttpsUrl,
       {{"HTTPS_PROXY", kProxy}, {"REQUEST_METHOD", "GET"}},
       Outcome::kProxy,
       kProxy},
  });
}

TEST(ChooseProxy, ReachesLoopbackDirectly) {
  static const char* const kLoopback[] = {
      "https://localhost/v1",
      "https://LocalHost:8443/v1",
      "https://127.0.0.1/v1",
      "https://127.0.0.1:8443/v1",
      "https://127.9.9.9/v1",
      "https://127.255.255.255/v1",
      "https://[::1]/v1",
      "https://[::1]:8443/v1",
      "https://[0:0:0:0:0:0:0:1]/v1",
      "https://[::ffff:127.0.0.1]/v1",
      "https://[::FFFF:7f01:203]/v1",
      // Name resolution reads these as 127.0.0.1.
      "https://127.1/v1",
      "https://0x7f.0.0.1/v1",
      "https://0177.0.0.1/v1",
      "https://2130706433/v1",
  };
  static const char* const kNotLoopback[] = {
      "https://128.0.0.1/v1",       "https://126.255.255.255/v1",
      "https://[::2]/v1",           "https://[::127.0.0.1]/v1",
      "https://localhost.example/", "https://127.0.0.1.example/",
  };
  std::vector<DecisionRow> rows;
  for (const char* url : kLoopback) {
    rows.push_back({url, url, {{"HTTPS_PROXY", kProxy}}, Outcome::kDirect});
  }
  for (const char* url : kNotLoopback) {
    rows.push_back(
        {url, url, {{"HTTPS_PROXY", kProxy}}, Outcome::kProxy, kProxy});
  }
  rows.push_back({"even when the proxy could not be used",
                  "https://localhost/v1",
                  {{"HTTPS_PROXY", "ftp://proxy.example"}},
                  Outcome::kDirect});
  checkDecisions(rows);
}

TEST(ChooseProxy, HonoursTheExemptionList) {
  // One request host and NO_PROXY per row; every row has HTTPS_PROXY (or
  // HTTP_PROXY for an http URL) set, so "proxied" means not exempted.
  struct Row {
    const char* name;
    const char* url;
    const char* no_proxy;
    bool exempt;
  };
  static const Row kRows[] = {
      {"star", "https://api.example.com/", "*", true},
      {"star after another entry", "https://api.example.com/", "foo.test,*",
       true},
      {"star with blanks", "https://api.example.com/", " * ", true},
      {"exact name", "https://api.example.com/", "api.example.com", true},
      {"parent domain", "https://api.example.com/", "example.com", true},
      {"deep subdomain", "https://a.b.example.com/", "example.com", true},
      {"name is no suffix match", "https://badexample.com/", "example.com",
       false},
      {"other name", "https://api.example.org/", "example.com", false},
      {"leading dot: subdomain", "https://api.example.com/", ".example.com",
       true},
      {"leading dot: not the name", "https://example.com/", ".example.com",
       false},
      {"star dot: subdomain", "https://api.example.com/", "*.example.com",
       true},
      {"star dot: not the name", "https://example.com/", "*.example.com",
       false},
      {"name:port, default port stands in", "https://example.com/",
       "example.com:443", true},
      {"name:port, explicit port", "https://example.com:8443/",
       "example.com:8443", true},
      {"name:port, other explicit port", "https://example.com:8443/",
       "example.com:443", false},
      {"name:port, default port differs", "https://example.com/",
       "example.com:8443", false},
      {"name:port, subdomain", "https://api.example.com/", "example.com:443",
       true},
      {"name:port, http default", "http://example.com/", "example.com:80",
       true},
      {"dot name:port", "https://api.example.com:444/", ".example.com:444",
       true},
      {"IPv4", "https://192.0.2.7/", "192.0.2.7", true},
      {"IPv4, other address", "https://192.0.2.8/", "192.0.2.7", false},
      {"IPv4:port, default port", "https://192.0.2.7/", "192.0.2.7:443", true},
      {"IPv4:port, explicit port", "https://192.0.2.7:8443/", "192.0.2.7:8443",
       true},
      {"IPv4:port, other port", "https://192.0.2.7/", "192.0.2.7:8443", false},
      {"IPv6 bracketed", "https://[2001:db8::7]/", "[2001:db8::7]", true},
      {"IPv6 bare", "https://[2001:db8::7]/", "2001:db8::7", true},
      {"IPv6 in another form", "https://[2001:db8::7]/",
       "[2001:DB8:0:0:0:0:0:7]", true},
      {"IPv6, other address", "https://[2001:db8::8]/", "[2001:db8::7]", false},
      {"[IPv6]:port, default port", "https://[2001:db8::7]/",
       "[2001:db8::7]:443", true},
      {"[IPv6]:port, explicit port", "https://[2001:db8::7]:8443/",
       "[2001:db8::7]:8443", true},
      {"[IPv6]:port, other port", "https://[2001:db8::7]:8443/",
       "[2001:db8::7]:443", false},
      {"IPv4 entry, IPv4-mapped host", "https://[::ffff:192.0.2.7]/",
       "192.0.2.7", true},
      {"CIDR v4 inside", "https://192.0.2.200/", "192.0.2.0/24", true},
      {"CIDR v4 outside", "https://192.0.3.1/", "192.0.2.0/24", false},
      {"CIDR v4 odd prefix inside", "https://10.1.2.3/", "10.0.0.0/15", true},
      {"CIDR v4 odd prefix outside", "https://10.2.0.1/", "10.0.0.0/15", false},
      {"CIDR v4 /32", "https://192.0.2.7/", "192.0.2.7/32", true},
      {"CIDR v4 /0", "https://198.51.100.1/", "0.0.0.0/0", true},
      {"CIDR v4, prefix too long", "https://192.0.2.7/", "192.0.2.7/33", false},
      {"CIDR v6 inside", "https://[2001:db8:1::1]/", "2001:db8::/32", true},
      {"CIDR v6 outside", "https://[2001:db9::1]/", "2001:db8::/32", false},
      {"CIDR v6 /128", "https://[2001:db8::7]/", "2001:db8::7/128", true},
      {"CIDR v6, prefix too long", "https://[2001:db8::7]/", "2001:db8::7/129",
       false},
      {"CIDR never matches a name", "https://api.example.com/", "0.0.0.0/0",
       false},
      {"domain entry never matches an IP host", "https://192.0.2.7/", "0.2.7",
       false},
      {"name entry, IP host", "https://192.0.2.7/", "example.com", false},
      {"entry in capitals", "https://api.example.com/", "API.Example.COM",
       true},
      {"host in capitals", "https://API.EXAMPLE.com/", "example.com", true},
      {"blanks around entries", "https://api.example.com/",
       " foo.test ,\texample.com ", true},
      {"empty entries skipped", "https://api.example.com/", ",,example.com,",
       true},
      {"only empty entries", "https://api.example.com/", ", ,", false},
      {"entry longer than the host", "https://example.com/", "api.example.com",
       false},
  };
  std::vector<DecisionRow> rows;
  for (const Row& row : kRows) {
    bool http = std::string_view(row.url).starts_with("http:");
    TableEnvironment::Values environment = {
        {http ? "HTTP_PROXY" : "HTTPS_PROXY", kProxy},
        {"NO_PROXY", row.no_proxy}};
    rows.push_back({row.name, row.url, environment,
                    row.exempt ? Outcome::kDirect : Outcome::kProxy,
                    row.exempt ? "" : kProxy});
  }
  rows.push_back({"no_proxy when NO_PROXY is unset",
                  kHttpsUrl,
                  {{"HTTPS_PROXY", kProxy}, {"no_proxy", "example.com"}},
                  Outcome::kDirect});
  rows.push_back({"NO_PROXY before no_proxy",
                  kHttpsUrl,
                  {{"HTTPS_PROXY", kProxy},
                   {"NO_PROXY", "other.test"},
                   {"no_proxy", "example.com"}},
                  Outcome::kProxy,
                  kProxy});
  rows.push_back(
      {"empty NO_PROXY skipped",
       kHttpsUrl,
       {{"HTTPS_PROXY", kProxy}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}},
       Outcome::kDirect});
  rows.push_back(
      {"exempt host with an unusable proxy",
       kHttpsUrl,
       {{"HTTPS_PROXY", "ftp://proxy.example"}, {"NO_PROXY", "example.com"}},
       Outcome::kDirect});
  checkDecisions(rows);
}

// The scheme is read by the base-URL policy (settings.h); what chooseProxy
// reads itself is the authority.
TEST(ChooseProxy, RefusesAnAuthorityWithoutAHostItCanRead) {
  static const char* const kAuthorities[] = {
      "", "user@api.example.com", "[::1", "[api]", "::1", ":443",
  };
  for (const char* authority : kAuthorities) {
    SCOPED_TRACE(authority);
    TableEnvironment environment({{"HTTPS_PROXY", kProxy}});
    ProxyRoute route;
    const BaseUrl url{std::string("https://") + authority + "/v1", true,
                      authority};
    std::optional<Error> error = chooseProxy(url, environment.lookup(), &route);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, kInvalidRequestMessage);
    EXPECT_TRUE(route.direct);
  }
}

TEST(SpeaksTls, ToTheServiceOrToTheProxy) {
  auto via = [](const char* proxy_url) {
    ProxyRoute route;
    route.direct = false;
    route.url = proxy_url;
    return route;
  };
  static const struct {
    const char* name;
    const char* url;
    ProxyRoute route;
    bool tls;
  } cases[] = {
      {"https, direct", "https://api.example.com/v1", {}, true},
      {"scheme in capitals", "HTTPS://api.example.com/v1", {}, true},
      {"http, direct", "http://127.0.0.1:8080/v1", {}, false},
      {"https through an http proxy", "https://api.example.com/v1",
       via("http://proxy:3128"), true},
      {"http through an https proxy", "http://10.0.0.1/v1",
       via("https://proxy:443"), true},
      {"http through an http proxy", "http://10.0.0.1/v1",
       via("http://proxy:3128"), false},
      {"http through a SOCKS proxy", "http://10.0.0.1/v1",
       via("socks5h://proxy:1080"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speaksTls(baseUrl(c.url), c.route), c.tls);
  }
}

}  // namespace
}  // namespace velquarn
