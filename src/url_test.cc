// The strict reading of URL references that decides whether a redirect's
// "Location" is valid.
#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace velquarn {
namespace {

TEST(ReferenceValid, AcceptsUrlsAndRelativeReferences) {
  static const char* const valid[] = {
      "https://api.example.com/v1/models",
      "http://127.0.0.1:8080/v1",
      "HTTP://Example.COM",
      "http://[::1]:8080/x",
      "http://[fe80::1%25eth0]/x",
      "https://host:/x",
      "https://user:pa%20ss@host/x",  // user information is no error here
      "https://a@b@host/x",
      "/v1/other",
      "other",
      "../up/./x",
      "//host/path",
      "?q=1",
      "#frag",
      "/ok?q=%zz",  // the query is not checked
      "/a b",       // a space in a path is left to the server
      "/%41%7e",
      "mailto:someone",
      "x/y:z",  // a colon after the first segment
      "",
  };
  for (const char* reference : valid) {
    SCOPED_TRACE(reference);
    EXPECT_TRUE(referenceValid(reference));
  }
}

TEST(ReferenceValid, RejectsMalformedReferences) {
  static const struct {
    const char* name;
    std::string reference;
  } invalid[] = {
      {"bad escape in the path", "/bad%zzpath"},
      {"escape cut at the end", "/bad%"},
      {"escape with one digit", "/bad%4"},
      {"bad escape in the fragment", "/ok#%zz"},
      {"colon first", ":foo"},
      {"colon in the first segment", "1a:b/c"},
      {"port not digits", "http://host:abc/"},
      {"bracket not closed", "http://[::1/x"},
      {"junk after the bracket", "http://[::1]x/"},
      {"escaped ASCII in the host", "http://ho%7Ast/"},
      {"bad escape in the host", "http://ho%zzst/"},
      {"space in the host", "http://ho st/"},
      {"brace in the host", "http://ho{st/"},
      {"bad user information", "http://us er@host/"},
      {"bad escape in user information", "http://us%zz@host/"},
      {"line feed", "/a\nb"},
      {"carriage return", "/a\rb"},
      {"tab", "/a\tb"},
      {"nul", std::string("/a\0b", 4)},
      {"delete", "/a\x7f"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(referenceValid(c.reference));
  }
}

}  // namespace
}  // namespace velquarn
