#include "request.h"

#include <algorithm>

#include "url.h"

namespace velquarn {

std::string requestUrl(std::string_view base_url,
                       std::string_view command_word) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += '/';
  url += command_word;
  return url;
}

bool fitsInHeader(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

std::vector<std::string> requestHeaderLines(std::string_view authority,
                                            std::string_view access_key,
                                            Method method,
                                            std::size_t body_size,
                                            std::string_view user_agent) {
  std::vector<std::string> lines;
  // libcurl drops a port that equals the scheme's default from "Host"; a
  // "Host" of our own keeps the port that the URL names, and takes the
  // place of libcurl's own right after the request line. Hosts beyond
  // ASCII are left to libcurl, which converts them.
  if (!portOf(authority).empty() &&
      std::all_of(authority.begin(), authority.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    lines.push_back("Host: " + std::string(authority));
  }
  lines.push_back("User-Agent: " + std::string(user_agent));
  // libcurl would add its own after the list; ours keeps the order.
  if (method == Method::kPost) {
    lines.push_back("Content-Length: " + std::to_string(body_size));
  }
  lines.push_back("Authorization: Bearer " + std::string(access_key));
  lines.push_back("Content-Type: application/json");
  lines.push_back("Accept-Encoding: gzip");
  lines.push_back("Accept:");
  lines.push_back("Expect:");
  return lines;
}

}  // namespace velquarn
