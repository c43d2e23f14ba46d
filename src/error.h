// Failures as values, and the fixed words of every failure the program
// reports. Tests compare these texts exactly.
#ifndef VELQUARN_ERROR_H_
#define VELQUARN_ERROR_H_

#include <string>
#include <string_view>

namespace velquarn {

/// One failure: a short lower-case phrase without a final full stop.
struct Error {
  std::string message;
};

inline constexpr char kUnknownCommandMessage[] = "unknown command; use --help";
inline constexpr char kBaseUrlRejectedMessage[] =
    "base URL requires HTTPS or loopback HTTP, without credentials or query";
inline constexpr char kMissingKeyMessage[] = "set VELQUARN_API_KEY";
inline constexpr char kPromptUnreadableMessage[] =
    "prompt exceeds 1 MiB or could not be read";
inline constexpr char kPromptMissingMessage[] = "provide a prompt or stdin";
inline constexpr char kInvalidRequestMessage[] = "invalid request";
inline constexpr char kRequestFailedMessage[] = "request failed";
inline constexpr char kShortWriteMessage[] = "short write";
inline constexpr char kUnexpectedEofMessage[] = "unexpected EOF";
inline constexpr char kDeadlineExceededMessage[] = "context deadline exceeded";
/// The client library ended the transfer without reporting its result.
inline constexpr char kTransferUnfinishedMessage[] =
    "transfer ended without a result";
/// A failed allocation once part of the reply is out, or where no step of
/// its own claims it.
inline constexpr char kOutOfMemoryMessage[] = "out of memory";

/// "request failed (HTTP <status>)" for a reply outside 200 to 299.
std::string statusFailureMessage(long status);

/// The client library's own words for a failure, without trailing line
/// breaks and full stops; `fallback` (its fixed text for the failure's
/// code) when they are empty or could show the access key, that is when
/// they hold `access_key` (if not empty).
std::string scrubbedClientMessage(std::string_view words,
                                  std::string_view access_key,
                                  std::string_view fallback);

}  // namespace velquarn

#endif  // VELQUARN_ERROR_H_
