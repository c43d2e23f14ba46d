/*
 * Builds failure texts as new strings, so no result refers to the caller's buffers.
 */
#include "error.h"

namespace velquarn {

std::string statusFailureMessage(long status) {
  return std::string(kRequestFailedMessage) + " (HTTP " +
         std::to_string(status) + ")";
}

std::string scrubbedClientMessage(std::string_view words,
                                  std::string_view access_key,
                                  std::string_view fallback) {
  while (!words.empty() && (words.back() == '\n' || words.back() == '.')) {
    words.remove_suffix(1);
  }
  // An empty key must skip the search: find would match it at position 0 and turn every message
  // into the fallback.
  if (words.empty() ||
      (!access_key.empty() && words.find(access_key) != std::string::npos)) {
    return std::string(fallback);
  }
  return std::string(words);
}

}  // namespace velquarn
