// The size, count and time limits of a run, in one place, with the sizes
// of libcurl's receive buffer and of the reply copy's pieces. A buffer size
// or pause that one file keeps to itself, and that holds a run to nothing,
// stays in that file: among them the prompt's first read (prompt.cc), the
// allocation reserve (real_main.cc), and the largest transfer and longest
// retry pause of the Windows streams (platform-win32.cc).
#ifndef VELQUARN_RUN_LIMITS_H_
#define VELQUARN_RUN_LIMITS_H_

#include <chrono>
#include <cstddef>

namespace velquarn {

/// The most a prompt read from standard input may hold.
inline constexpr std::size_t kPromptSizeLimit = 1024 * 1024;
/// The most of a reply body that is read and written; the rest is dropped.
inline constexpr std::size_t kReplySizeLimit = 16 * 1024 * 1024;
/// The largest piece of the reply body written to the output at a time,
/// and of gzip output decoded at a time: the memory the copy holds.
inline constexpr std::size_t kCopyPieceSize = 32 * 1024;
/// The size of libcurl's receive buffer (CURLOPT_BUFFERSIZE): how much it
/// takes from the connection at once. It hands the body on in pieces of at
/// most 16 KiB, each written before the next, so this sets how many reads a
/// large reply takes, not the size of a copy piece. It must be at least the
/// largest reply head libcurl 7.88 takes over HTTP/2 (128 KiB) plus one
/// read of the connection by its HTTP/2 code (32 KiB). Why: docs/design.md,
/// HTTP/2.
inline constexpr std::size_t kReceiveBufferSize = (128 + 32) * 1024;
/// Interim (1xx) replies skipped before the exchange gives up.
inline constexpr int kInterimReplyLimit = 5;
/// The largest fallback bundle of trust anchors that a TLS handshake
/// loads (trust.h): a larger one is never loaded, and a chain that needs it
/// is refused. Why: docs/design.md, Trust.
inline constexpr std::size_t kTrustBundleSizeLimit = 1024 * 1024;

/// The time limits of one exchange. The program uses kExchangeTimeLimits;
/// tests pass shorter ones (ExchangeOptions, exchange_options.h).
struct ExchangeTimeLimits {
  /// From the first step of the exchange to its end.
  std::chrono::milliseconds exchange{120'000};
  /// Name resolution and the TCP connection (a SOCKS handshake included).
  std::chrono::milliseconds connect{30'000};
  /// The TLS handshake with the service.
  std::chrono::milliseconds tls_handshake{10'000};
  /// A proxy's answer to CONNECT.
  std::chrono::milliseconds proxy_connect{60'000};
  /// Silence on the connection before the first TCP keep-alive probe.
  std::chrono::seconds keepalive_idle{30};
};

inline constexpr ExchangeTimeLimits kExchangeTimeLimits{};

}  // namespace velquarn

#endif  // VELQUARN_RUN_LIMITS_H_
