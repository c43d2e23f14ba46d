// The rules for reply heads, as a state machine fed one line at a time: a
// proxy's answer to CONNECT, interim replies, the final head, and the
// trailers after the body. It decides, before any body byte is taken,
// whether the body is wanted at all. No I/O.
#ifndef VELQUARN_REPLY_HEAD_H_
#define VELQUARN_REPLY_HEAD_H_

#include <string>
#include <string_view>

namespace velquarn {

/// What one line of a reply head means for the exchange.
enum class HeadDecision {
  kContinue,    // take the next line
  kTunnelOpen,  // the proxy answered CONNECT with 200: the tunnel is up
  kBodyWanted,  // the final head is in and its status is 2xx
  kMalformed,   // no status line, a line that is no field, a Content-Length
                // or a transfer coding that cannot hold, or a fold that
                // cannot be joined to its field
  kTooManyInterimReplies,  // more than kInterimReplyLimit before the final
  kProxyRefused,           // the answer to CONNECT was not exactly 200
  kInvalidLocation,        // a redirect whose Location is no valid reference
  kFailingStatus,          // the final status is outside 200 to 299
};

/// Reads the reply heads of one exchange. Not copyable.
class ReplyHeadReader {
 public:
  ReplyHeadReader() = default;
  ReplyHeadReader(const ReplyHeadReader&) = delete;
  ReplyHeadReader& operator=(const ReplyHeadReader&) = delete;

  /// A CONNECT request went out: the next head is the proxy's answer.
  void connectSent() { connect_sent_ = true; }

  /// Takes one line of a head, its CR LF already removed or not. Any
  /// decision other than kContinue, kTunnelOpen and kBodyWanted ends the
  /// exchange; after kBodyWanted every further line (trailers) is kContinue.
  /// A line that starts with a space or a tab continues the field before it
  /// (an obsolete line folding), so a field is judged only once the next
  /// line shows that it is whole: the fold is replaced by one space, and a
  /// decision about that field comes with the next line. A fold right
  /// after the status line, and one inside the Content-Length or
  /// Transfer-Encoding of a reply that may have a body, is kMalformed.
  /// Every line of a head that is no fold must start with a field name
  /// (token characters, no blank) and a colon, or it is kMalformed.
  /// Content-Length and Transfer-Encoding are judged only where a body may
  /// follow: never for a 1xx, 204 or 304 reply, which ends at its head, nor
  /// for a proxy's answer to CONNECT. Transfer-Encoding, all its lines
  /// together, must be chunked alone, once, or the head is kMalformed when
  /// its blank line comes.
  HeadDecision take(std::string_view line);

  /// The status of the head read last.
  long status() const { return status_; }
  bool bodyWanted() const { return body_wanted_; }
  /// True when the final head names the gzip content coding alone, in any
  /// letter case.
  bool gzipCoded() const { return gzip_coded_; }

 private:
  HeadDecision startHead(std::string_view line);
  HeadDecision takeFieldLine(std::string_view line);
  HeadDecision judgeField();
  HeadDecision takeField(std::string_view line, bool folded);
  HeadDecision endHead();
  bool takeContentLength(std::string_view value);
  void takeTransferEncoding(std::string_view value);
  bool transferCodingHolds() const;

  bool inside_head_ = false;  // a status line is in, its blank line not
  bool connect_sent_ = false;
  bool inside_connect_reply_ = false;
  bool has_field_ = false;     // field_ holds the head's latest field line
  std::string field_;          // with its folds joined, not yet judged
  bool field_folded_ = false;  // text was joined to the first line of field_
  long status_ = 0;
  int interim_replies_ = 0;
  bool has_location_ = false;
  std::string location_;
  bool has_content_encoding_ = false;
  bool gzip_coded_ = false;
  bool has_content_length_ = false;
  std::string content_length_;  // decimal digits without leading zeros
  bool has_transfer_encoding_ = false;
  int transfer_codings_ = 0;  // the members of its list, empty ones skipped
  bool other_transfer_coding_ = false;  // a member other than chunked
  bool body_wanted_ = false;
};

}  // namespace velquarn

#endif  // VELQUARN_REPLY_HEAD_H_
