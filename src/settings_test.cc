/*
 * Checks the base URL policy on literal URLs and the three readers against a table of variables.
 * The policy tests cover the verdict first, then the parts handed on with an accepted URL, and
 * last that a refused URL changes nothing. The reader test covers the values and the number of
 * lookups spent on them.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"

namespace velquarn {
namespace {

// Each row is one URL with its verdict, and many sit in pairs on either side of a rule. In a host,
// "%41" is refused because it hides the ASCII letter A, while "%25", the percent sign itself, and
// "%C3%A9", two bytes outside ASCII, are accepted. Inside an IPv6 zone even "%65" passes. A change
// to the policy should add rows on both sides of the new boundary.
TEST(BaseUrlPolicy, AcceptsHttpsAnywhereAndHttpOnlyToLoopback) {
  static const struct {
    const char* url;
    bool allowed;
    const char* why;
  } cases[] = {
      {kDefaultBaseUrl, true, "the default"},
      {"https://host", true, "https to any host"},
      {"HTTPS://host", true, "scheme in any letter case"},
      {"hTtPs://host", true, "scheme in mixed case"},
      {"https://host/api/", true, "path with trailing slash"},
      {"https://host:443", true, "port of digits"},
      {"https://host:", true, "empty port"},
      {"https://host/a@b", true, "@ in the path is not user information"},
      {"https://host/a%20b", true, "valid percent escape in the path"},
      {"https://h%C3%A9st", true, "escape of a non-ASCII byte in the host"},
      {"https://[fe80::1%25eth0]", true, "IPv6 zone"},
      {"https://[fe80::1%25%65th0]:1", true, "escaped ASCII inside a zone"},
      {"http://localhost:8080", true, "loopback name with port"},
      {"http://localhost", true, "loopback name"},
      {"http://127.0.0.1", true, "loopback IPv4"},
      {"http://127.0.0.1:9/v1", true, "loopback IPv4 with port and path"},
      {"http://[::1]:8080", true, "loopback IPv6 with port"},
      {"http://[::1]", true, "loopback IPv6"},
      {"HTTP://localhost", true, "http scheme in capitals"},
      {"http://host", false, "plain http to a non-loopback host"},
      {"http://LOCALHOST", false, "loopback test does not fold case"},
      {"http://localhost.", false, "trailing dot"},
      {"http://127.0.0.2", false, "other 127/8 address"},
      {"http://127.1", false, "short IPv4 form"},
      {"http://[0:0:0:0:0:0:0:1]", false, "long IPv6 loopback form"},
      {"http://::1", false, "unbracketed IPv6: ':1' reads as a port"},
      {"https://user@host", false, "user information"},
      {"https://@host", false, "empty user information"},
      {"https://host?x=1", false, "query"},
      {"https://host#top", false, "fragment"},
      {"https://host?", false, "lone question mark"},
      {"https://host#", false, "lone hash"},
      {"https://host/v1?", false, "lone question mark after a path"},
      {"https:host", false, "no authority"},
      {"host", false, "no scheme"},
      {"localhost:8080", false, "'localhost' reads as the scheme"},
      {"https:///", false, "empty authority"},
      {"https://", false, "empty authority at the end"},
      {"//host", false, "no scheme before the authority"},
      {"ftp://host", false, "other scheme"},
      {"ws://localhost", false, "other scheme to loopback"},
      {"https://host:abc", false, "port not digits"},
      {"https://[::1", false, "'[' without ']'"},
      {"https://[::1]x", false, "text after ']'"},
      {"https://[::1]:8a", false, "bracketed host, port not digits"},
      {"https://ho st", false, "space in the authority"},
      {"https://ho\\st", false, "backslash in the authority"},
      {"https://ho^st", false, "caret"},
      {"https://ho`st", false, "grave accent"},
      {"https://ho{st", false, "opening brace"},
      {"https://ho}st", false, "closing brace"},
      {"https://ho|st", false, "vertical bar"},
      {"https://h%41st", false, "escape of an ASCII byte in the host"},
      {"https://h%25st", true, "escaped percent sign in the host"},
      {"https://host/%zz", false, "'%' without two hex digits"},
      {"https://host/%4", false, "'%' cut short at the end"},
      {"https://host/%", false, "lone '%' at the end"},
      {" https://host", false, "leading blank"},
      {"   ", false, "blanks only"},
      {"https://host\n", false, "trailing line feed"},
      {"https://host\r", false, "trailing carriage return"},
      {"https://ho\tst", false, "tab"},
      {"https://host/\x7f", false, "DEL"},
      {"", false, "empty string (the lookup falls back before this)"},
  };
  for (const auto& c : cases) {
    // The reason comes first in the trace, because a URL with a tab or a line feed in it is hard
    // to recognise in the output.
    SCOPED_TRACE(std::string(c.why) + ": " + c.url);
    EXPECT_EQ(baseUrlAllowed(c.url), c.allowed);
  }
}

TEST(BaseUrlPolicy, RejectsEmbeddedNul) {
  EXPECT_FALSE(baseUrlAllowed(std::string_view("https://host\0x", 14)));
}

// What the request lines and the proxy choice take from the URL: the
// scheme as a flag, the authority as written, the text unchanged.
TEST(BaseUrlPolicy, HandsOnTheUrlItRead) {
  static const struct {
    const char* url;
    bool https;
    const char* authority;
  } cases[] = {
      {kDefaultBaseUrl, true, "api.velquarn.com"},
      {"HTTPS://Host:8443", true, "Host:8443"},
      {"https://host:/v1/", true, "host:"},
      {"http://127.0.0.1:8080/v1", false, "127.0.0.1:8080"},
      {"Http://[::1]/v1", false, "[::1]"},
      {"http://localhost", false, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    BaseUrl read;
    // Fatal on failure, since the comparisons below would otherwise look at a value that was never
    // filled in.
    ASSERT_TRUE(baseUrlAllowed(c.url, &read));
    EXPECT_EQ(read.text, c.url);
    EXPECT_EQ(read.https, c.https);
    EXPECT_EQ(read.authority, c.authority);
  }
  // A refused URL leaves the value alone.
  BaseUrl kept{"https://kept", true, "kept"};
  // The three are refused at different points: the first only at the loopback test, after all
  // other checks have passed, the second for its empty query, the third for having no scheme.
  // Filling in the result before the last check would fail here.
  for (const char* refused : {"http://example.com/v1", "https://h/?", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(baseUrlAllowed(refused, &kept));
    EXPECT_EQ(kept.text, "https://kept");
    EXPECT_EQ(kept.authority, "kept");
  }
}

// The messages of a rejected base URL and a missing key, in the order run
// meets them, are in run_test.cc and program_test.cc.
TEST(Settings, ReadsEachVariableOnceAndFallsBackOnlyWhenEmpty) {
  // In the first row the blanks around the key and the model must survive, as nothing is trimmed.
  // In the second no variable is set: base URL and model take their defaults, but the key has none
  // and must fail.
  static const struct {
    const char* name;
    testing::TableEnvironment::Values values;
    std::string base_url;
    const char* key_message;  // nullptr: the key is read
    std::string key;
    std::string model;
  } cases[] = {
      {"values kept verbatim",
       {{kBaseUrlVariable, "https://h/x/"},
        {kAccessKeyVariable, " k "},
        {kModelVariable, " Big Model "}},
       "https://h/x/",
       nullptr,
       " k ",
       " Big Model "},
      {"all empty", {}, kDefaultBaseUrl, kMissingKeyMessage, "", kDefaultModel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TableEnvironment env(c.values);
    BaseUrl base_url;
    std::string key;
    EXPECT_FALSE(readBaseUrl(env.lookup(), &base_url));
    std::optional<Error> key_error = readAccessKey(env.lookup(), &key);
    EXPECT_EQ(base_url.text, c.base_url);
    if (c.key_message) {
      ASSERT_TRUE(key_error);
      EXPECT_EQ(key_error->message, c.key_message);
    } else {
      EXPECT_FALSE(key_error);
      EXPECT_EQ(key, c.key);
    }
    EXPECT_EQ(readModel(env.lookup()), c.model);
    // Both rows expect the same three names, so an empty value must not cause a second lookup. The
    // order is that of the calls above; the readers do not depend on one another.
    EXPECT_EQ(env.asked(),
              (std::vector<std::string>{kBaseUrlVariable, kAccessKeyVariable,
                                        kModelVariable}));
  }
}

}  // namespace
}  // namespace velquarn
