// The copy of a reply body to the output stream: gzip decoded, cut at
// kReplySizeLimit, written in pieces and never past the deadline. It sees
// only bytes and a clock, whatever the transport that delivers them.
#ifndef VELQUARN_REPLY_COPY_H_
#define VELQUARN_REPLY_COPY_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "error.h"
#include "gzip_decoder.h"
#include "streams.h"

namespace velquarn {

/// Why a copy ended before its body did.
enum class CopyStop {
  kNone,
  kSizeLimitReached,    // a success: the reply is cut at kReplySizeLimit
  kOutputFailed,        // the output stream failed, in its own words
  kShortWrite,          // the output stream took less without a failure
  kDecodingFailed,      // the body is not the gzip it claims to be
  kDeadlinePassed,      // the deadline came before a piece was written
  kDecoderUnavailable,  // the gzip decoder could not start
};

/// Copies one reply body to `output`. Not copyable.
class ReplyCopy {
 public:
  using Clock = std::chrono::steady_clock;
  /// Tells the time; production passes Clock::now.
  using Now = std::function<Clock::time_point()>;

  /// No piece is written once `now()` has reached `deadline`.
  ReplyCopy(ByteSink& output, Clock::time_point deadline, Now now);
  ReplyCopy(const ReplyCopy&) = delete;
  ReplyCopy& operator=(const ReplyCopy&) = delete;

  /// The final head is in and its body wanted, gzip coded or not. False
  /// (stop() kDecoderUnavailable) when the decoder cannot start.
  [[nodiscard]] bool start(bool gzip_coded);
  /// True once start succeeded.
  bool started() const { return started_; }

  /// Decodes `size` body bytes if the body is gzip coded, and writes the
  /// result in pieces of at most kCopyPieceSize, each after a look at the
  /// clock. Returns false when the copy ends here (stop() says why); the
  /// pieces written before stay written. Call only after start.
  bool take(const char* data, std::size_t size);

  CopyStop stop() const { return stop_; }
  /// Bytes written to the output: decoded ones for a gzip body.
  std::size_t copied() const { return copied_; }

  /// The outcome of a copy that stop() ended: none for kSizeLimitReached,
  /// the output's own failure, zlib's words, or one of error.h's messages.
  std::optional<Error> stopFailure() const;
  /// The outcome of a copy whose body came to its end: "unexpected EOF"
  /// when a gzip member was cut short, otherwise none.
  std::optional<Error> endFailure() const;

 private:
  bool write(const char* data, std::size_t size);

  ByteSink& output_;
  const Clock::time_point deadline_;
  const Now now_;
  GzipDecoder gzip_;
  bool started_ = false;
  std::size_t copied_ = 0;
  CopyStop stop_ = CopyStop::kNone;
  std::optional<Error> output_failure_;
};

}  // namespace velquarn

#endif  // VELQUARN_REPLY_COPY_H_
