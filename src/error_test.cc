// The scrub of the client library's own failure words.
#include "error.h"

#include <gtest/gtest.h>

namespace velquarn {
namespace {

constexpr char kKey[] = "sk-test-0123456789";
constexpr char kFallback[] = "Failure when receiving data from the peer";

// The rows fix the order of the steps: trailing stops and breaks go first, in any mix, then the
// rest is checked. So ".\n" shrinks to nothing and gives the fallback, while "Connection
// died..\n\n" loses four characters and stays.
TEST(ScrubbedClientMessage, KeepsTheClientsWordsUnlessTheyCouldShowTheKey) {
  const struct {
    const char* name;
    std::string words;
    // Given per row, so that one row can pass an empty key and still expect its words back.
    std::string key;
    std::string message;
  } cases[] = {
      {"plain words", "Recv failure: Connection reset by peer", kKey,
       "Recv failure: Connection reset by peer"},
      {"final full stop and line break", "Connection died.\n", kKey,
       "Connection died"},
      {"several of them", "Connection died..\n\n", kKey, "Connection died"},
      {"a full stop inside stays", "v1.2 failed", kKey, "v1.2 failed"},
      {"empty", "", kKey, kFallback},
      {"nothing but a full stop", ".\n", kKey, kFallback},
      {"the key inside", std::string("header Authorization: Bearer ") + kKey,
       kKey, kFallback},
      {"the key at the end, before a full stop",
       std::string("bad token ") + kKey + ".", kKey, kFallback},
      {"the key alone", kKey, kKey, kFallback},
      {"a part of the key is no key", "sk-test-01234 seen", kKey,
       "sk-test-01234 seen"},
      {"no key to look for", "Connection died", "", "Connection died"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrubbedClientMessage(c.words, c.key, kFallback), c.message);
  }
}

// The texts are written out in full, not built from kRequestFailedMessage, so a change to that
// constant fails here. The 101 shows that the status is printed as given, with no check of its
// range.
TEST(StatusFailureMessage, NamesTheStatus) {
  EXPECT_EQ(statusFailureMessage(404), "request failed (HTTP 404)");
  EXPECT_EQ(statusFailureMessage(101), "request failed (HTTP 101)");
}

}  // namespace
}  // namespace velquarn
