// The request as text: the URL joined from base URL and command word, and
// the header lines in the order they go out.
#include "request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquarn {
namespace {

// Calls the functions of request.h on plain values and compares the exact text or verdict, with no
// connection and no libcurl call. Each test walks a local table of cases, and SCOPED_TRACE adds
// the row's URL or name to a failure. The checks are EXPECTs, so one failing row does not stop the
// rows after it.
TEST(RequestUrl, JoinsBaseUrlAndCommandWord) {
  const struct {
    const char* base_url;
    const char* url;
  } cases[] = {
      {"http://h:1", "http://h:1/models"},
      {"http://h:1/", "http://h:1/models"},
      {"http://h:1///", "http://h:1/models"},
      {"http://h:1/api", "http://h:1/api/models"},
      {"http://h:1/api/", "http://h:1/api/models"},
      {"http://h:1/api///", "http://h:1/api/models"},
      {"http://h:1/a//b", "http://h:1/a//b/models"},
      // Dot segments and escapes stay as written.
      {"http://h:1/a/../v1/.", "http://h:1/a/../v1/./models"},
      {"http://h:1/v1/%7Ex", "http://h:1/v1/%7Ex/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(requestUrl(c.base_url, "models"), c.url);
  }
}

TEST(FitsInHeader, RefusesBytesThatWouldBreakTheLine) {
  const struct {
    const char* name;
    // A std::string rather than a pointer, so that the nul row keeps all 5 of its bytes. Read as a
    // C string it would end at "sk-", which fits.
    std::string value;
    bool fits;
  } cases[] = {
      {"plain key", "sk-test-0123456789", true},
      {"tab", "sk-a\tb", true},
      {"bytes beyond ASCII", "sk-\xc3\xa9", true},
      {"empty", "", true},
      {"line feed", "sk-a\nX-Injected: yes", false},
      {"carriage return", "sk-a\rb", false},
      {"delete", "sk-a\x7f", false},
      {"other control byte", "sk-\x01", false},
      {"nul", std::string("sk-\0x", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes 0xC3 and 0xA9 pass because the function compares them as unsigned; as negative
    // chars they would count as below 0x20.
    EXPECT_EQ(fitsInHeader(c.value), c.fits);
  }
}

TEST(RequestHeaderLines, AreExactAndInOrder) {
  const std::string kAgent = "libcurl/7.88.1";
  const std::vector<std::string> tail = {
      "Authorization: Bearer sk-k", "Content-Type: application/json",
      "Accept-Encoding: gzip", "Accept:", "Expect:"};
  // Takes the head by value, so each row appends the shared tail to its own copy.
  auto with = [&tail](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const struct {
    const char* name;
    // The last row writes "c" as \x63 because a hex escape takes in every hex digit after it, and
    // "\xbcc" would be read as one value.
    std::string authority;
    Method method;
    // The 99 of the first GET row must leave no trace in its lines, while a POST of 0 bytes still
    // states its length.
    std::size_t body_size;
    std::vector<std::string> lines;
  } cases[] = {
      {"GET, port named", "127.0.0.1:8080", Method::kGet, 99,
       with({"Host: 127.0.0.1:8080", "User-Agent: libcurl/7.88.1"})},
      {"POST, port named", "127.0.0.1:8080", Method::kPost, 46,
       with({"Host: 127.0.0.1:8080", "User-Agent: libcurl/7.88.1",
             "Content-Length: 46"})},
      {"POST, empty body", "localhost:1", Method::kPost, 0,
       with({"Host: localhost:1", "User-Agent: libcurl/7.88.1",
             "Content-Length: 0"})},
      // libcurl would drop a default port the URL names.
      {"default port named", "127.0.0.1:80", Method::kGet, 0,
       with({"Host: 127.0.0.1:80", "User-Agent: libcurl/7.88.1"})},
      {"IPv6 literal", "[::1]:8443", Method::kGet, 0,
       with({"Host: [::1]:8443", "User-Agent: libcurl/7.88.1"})},
      // Without a port libcurl's own Host is right.
      {"no port", "127.0.0.1", Method::kGet, 0,
       with({"User-Agent: libcurl/7.88.1"})},
      {"empty port", "127.0.0.1:", Method::kGet, 0,
       with({"User-Agent: libcurl/7.88.1"})},
      // libcurl converts a host beyond ASCII; its Host line is used.
      {"host beyond ASCII", "b\xc3\xbc\x63her.example:8080", Method::kGet, 0,
       with({"User-Agent: libcurl/7.88.1"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        requestHeaderLines(c.authority, "sk-k", c.method, c.body_size, kAgent),
        c.lines);
  }
}

}  // namespace
}  // namespace velquarn
