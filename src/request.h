// The request of an exchange as text: where it goes and the lines of its
// head. No I/O.
#ifndef VELQUARN_REQUEST_H_
#define VELQUARN_REQUEST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velquarn {

enum class Method { kGet, kPost };

/// The base URL without its trailing "/" characters, then "/" and the
/// command word; the text is otherwise used as it stands.
std::string requestUrl(std::string_view base_url,
                       std::string_view command_word);

/// False when `value` holds a byte that would break a header line: below
/// 0x20 except the tab, or 0x7F.
bool fitsInHeader(std::string_view value);

/// The request head after the request line, in the order it goes out, as
/// "Name: value" lines without CR LF. `authority` is the base URL's
/// (BaseUrl, url.h). `user_agent` is the client library's
/// identity ("libcurl/7.88.1"); `body_size` counts only with kPost. A
/// "Name:" line with nothing after the colon removes the client library's
/// own header of that name.
std::vector<std::string> requestHeaderLines(std::string_view authority,
                                            std::string_view access_key,
                                            Method method,
                                            std::size_t body_size,
                                            std::string_view user_agent);

}  // namespace velquarn

#endif  // VELQUARN_REQUEST_H_
