// baseUrlAllowed: whatever it accepts must have the properties the policy
// promises, checked here by plain scans of the text rather than through
// the URL helpers the policy itself uses. The input is tried as it stands
// and behind "https://" and "http://", so that the fuzzer spends its time
// on authorities and paths rather than on finding a scheme.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "settings.h"

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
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

// The authority without a final ":" and the digits after it (possibly
// none), then without enclosing brackets.
std::string_view hostName(std::string_view authority) {
  std::size_t last_colon = authority.rfind(':');
  if (last_colon != std::string_view::npos &&
      onlyDigits(authority.substr(last_colon + 1))) {
    authority = authority.substr(0, last_colon);
  }
  if (authority.size() >= 2 && authority.front() == '[' &&
      authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  return authority;
}

void checkAccepted(std::string_view url) {
  for (char c : url) {
    auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
  }
  FUZZ_CHECK(url.find('?') == std::string_view::npos);
  FUZZ_CHECK(url.find('#') == std::string_view::npos);
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    FUZZ_CHECK(i + 2 < url.size() && isHexDigit(url[i + 1]) &&
               isHexDigit(url[i + 2]));
  }

  std::size_t colon = url.find(':');
  FUZZ_CHECK(colon != std::string_view::npos);
  const std::string scheme = lowerAscii(url.substr(0, colon));
  FUZZ_CHECK(scheme == "http" || scheme == "https");
  FUZZ_CHECK(url.substr(colon + 1, 2) == "//");
  std::string_view after = url.substr(colon + 3);
  std::string_view authority = after.substr(0, after.find('/'));
  FUZZ_CHECK(!authority.empty());
  FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  FUZZ_CHECK(authority.find_first_of(" \\^`{}|") == std::string_view::npos);
  if (scheme == "http") {
    std::string_view host = hostName(authority);
    FUZZ_CHECK(host == "127.0.0.1" || host == "localhost" || host == "::1");
  }

  // What may follow, or be changed, in an accepted URL.
  const std::string text(url);
  FUZZ_CHECK(velquarn::baseUrlAllowed(text + "/x"));
  FUZZ_CHECK(velquarn::baseUrlAllowed(lowerAscii(url.substr(0, colon)) +
                                      text.substr(colon)));
  FUZZ_CHECK(!velquarn::baseUrlAllowed(text + "?"));
  FUZZ_CHECK(!velquarn::baseUrlAllowed(text + "#"));
  FUZZ_CHECK(!velquarn::baseUrlAllowed(text + "\n"));
  FUZZ_CHECK(!velquarn::baseUrlAllowed(text.substr(0, colon + 3) + "u@" +
                                       text.substr(colon + 3)));
}

void tryUrl(const std::string& url) {
  if (velquarn::baseUrlAllowed(url)) checkAccepted(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  tryUrl(input);
  tryUrl("https://" + input);
  tryUrl("http://" + input);
  return 0;
}
