/*
 * Bytes come in through take and leave through write, directly or by way of the gzip decoder,
 * whose callback is write again, so the clock, the piece size and the limit apply to decoded bytes
 * as well. What ended the copy is kept in stop_, which stopFailure turns into the error to report;
 * endFailure is for a body that came to its end.
 */
#include "reply_copy.h"

#include <algorithm>
#include <utility>

#include "run_limits.h"

namespace velquarn {

ReplyCopy::ReplyCopy(ByteSink& output, Clock::time_point deadline, Now now)
    : output_(output), deadline_(deadline), now_(std::move(now)) {}

bool ReplyCopy::start(bool gzip_coded) {
  if (gzip_coded && !gzip_.start()) {
    stop_ = CopyStop::kDecoderUnavailable;
    return false;
  }
  started_ = true;
  return true;
}

bool ReplyCopy::take(const char* data, std::size_t size) {
  if (!gzip_.active()) return write(data, size);
  bool go_on = gzip_.decode(
      data, size,
      [this](const char* piece, std::size_t n) { return write(piece, n); });
  // When write refused inside the callback, stop_ already holds its reason; what is left is a
  // refusal by the decoder itself.
  if (!go_on && stop_ == CopyStop::kNone) stop_ = CopyStop::kDecodingFailed;
  return go_on;
}

bool ReplyCopy::write(const char* data, std::size_t size) {
  while (size > 0 && copied_ < kReplySizeLimit) {
    // A write to a reader that is behind blocks, and the transport, which
    // may check its own deadline only between its reads, goes on handing
    // over whatever the connection holds once it returns. So the deadline
    // is checked here, before every piece.
    if (now_() >= deadline_) {
      stop_ = CopyStop::kDeadlinePassed;
      return false;
    }
    std::size_t piece =
        std::min({size, kCopyPieceSize, kReplySizeLimit - copied_});
    std::size_t written = 0;
    std::optional<Error> failure = output_.write(data, piece, &written);
    // A failing write may have taken bytes too, so they are counted before the failure is looked
    // at. The min keeps copied_ within the limit, or the subtraction above could wrap.
    copied_ += std::min(written, piece);
    if (failure) {
      stop_ = CopyStop::kOutputFailed;
      output_failure_ = std::move(failure);
      return false;
    }
    if (written < piece) {
      stop_ = CopyStop::kShortWrite;
      return false;
    }
    data += piece;
    size -= piece;
  }
  // Reaching the limit exactly ends the copy as well, with no byte left over.
  if (copied_ < kReplySizeLimit) return true;
  stop_ = CopyStop::kSizeLimitReached;
  return false;
}

std::optional<Error> ReplyCopy::stopFailure() const {
  switch (stop_) {
    case CopyStop::kNone:
    case CopyStop::kSizeLimitReached:
      return std::nullopt;
    case CopyStop::kOutputFailed:
      return output_failure_;
    case CopyStop::kShortWrite:
      return Error{kShortWriteMessage};
    case CopyStop::kDecodingFailed:
      return Error{gzip_.failure()};
    case CopyStop::kDeadlinePassed:
      return Error{kDeadlineExceededMessage};
    case CopyStop::kDecoderUnavailable:
      return Error{kRequestFailedMessage};
  }
  return std::nullopt;
}

std::optional<Error> ReplyCopy::endFailure() const {
  if (gzip_.insideMember()) return Error{kUnexpectedEofMessage};
  return std::nullopt;
}

}  // namespace velquarn
