#include "reply_head.h"

#include <algorithm>
#include <optional>

#include "ascii.h"
#include "run_limits.h"
#include "url.h"

namespace velquarn {
namespace {

bool isInterim(long status) {
  return status >= 100 && status <= 199 && status != 101;
}

/// Replies that end at their head whatever their fields say: no body can
/// follow them, so their Content-Length describes nothing.
bool endsAtItsHead(long status) {
  return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

/// An RFC 9110 token character (tchar): a letter, a digit or one of
/// !#$%&'*+-.^_`|~.
bool isTokenChar(char c) {
  return isAsciiLetter(c) || isDigit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// True when `line` starts with a field name (one or more token
/// characters) right before its first colon. A blank before the colon is
/// no part of a name: libcurl would not know the field, while another
/// reader might.
bool hasFieldName(std::string_view line) {
  std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         std::all_of(line.begin(), line.begin() + colon, isTokenChar);
}

/// The code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 200 ".
std::optional<long> statusOf(std::string_view line) {
  std::size_t space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos ||
      line.size() < space + 4) {
    return std::nullopt;
  }
  auto code = parseDecimal(line.substr(space + 1, 3), 999);
  if (!code) return std::nullopt;
  return static_cast<long>(*code);
}

}  // namespace

HeadDecision ReplyHeadReader::take(std::string_view line) {
  if (body_wanted_) return HeadDecision::kContinue;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!inside_head_) return startHead(line);
  if (!line.empty()) return takeFieldLine(line);
  if (HeadDecision decision = judgeField();
      decision != HeadDecision::kContinue) {
    return decision;
  }
  return endHead();
}

HeadDecision ReplyHeadReader::startHead(std::string_view line) {
  std::optional<long> status = statusOf(line);
  if (!status) return HeadDecision::kMalformed;
  inside_head_ = true;
  status_ = *status;
  has_location_ = false;
  location_.clear();
  has_content_encoding_ = false;
  gzip_coded_ = false;
  has_content_length_ = false;
  content_length_.clear();
  has_transfer_encoding_ = false;
  transfer_codings_ = 0;
  other_transfer_coding_ = false;
  has_field_ = false;
  field_.clear();
  inside_connect_reply_ = connect_sent_;
  connect_sent_ = false;
  if (!inside_connect_reply_ && isInterim(status_) &&
      ++interim_replies_ > kInterimReplyLimit) {
    return HeadDecision::kTooManyInterimReplies;
  }
  return HeadDecision::kContinue;
}

HeadDecision ReplyHeadReader::takeFieldLine(std::string_view line) {
  const bool folded = line.front() == ' ' || line.front() == '\t';
  if (folded) {
    // Nothing to continue right after the status line: the head is broken,
    // and which field the text belongs to cannot be told.
    if (!has_field_) return HeadDecision::kMalformed;
    std::string_view more = trimBlanks(line, kSpaceAndTab);
    if (more.empty()) return HeadDecision::kContinue;
    field_.resize(field_.find_last_not_of(kSpaceAndTab) + 1);
    field_ += ' ';
    field_ += more;
    field_folded_ = true;
    return HeadDecision::kContinue;
  }
  HeadDecision decision = judgeField();
  if (decision != HeadDecision::kContinue) return decision;
  // Every head, interim replies and a proxy's answer to CONNECT included:
  // a line that is neither a fold nor "name:" leaves the head unreadable.
  if (!hasFieldName(line)) return HeadDecision::kMalformed;
  has_field_ = true;
  field_ = line;
  field_folded_ = false;
  return decision;
}

/// Judges the field line held in field_, if any, now that it is whole.
HeadDecision ReplyHeadReader::judgeField() {
  if (!has_field_) return HeadDecision::kContinue;
  has_field_ = false;
  return takeField(field_, field_folded_);
}

HeadDecision ReplyHeadReader::takeField(std::string_view line, bool folded) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return HeadDecision::kContinue;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1), kSpaceAndTab);
  const bool body_can_follow =
      !inside_connect_reply_ && !endsAtItsHead(status_);
  if (folded && body_can_follow &&
      (equalsIgnoringCase(name, "content-length") ||
       equalsIgnoringCase(name, "transfer-encoding"))) {
    // libcurl frames the body by the first line of these fields alone and
    // never sees the rest, so the body it would hand on need not be the one
    // the whole value describes. A joined Content-Length is two numbers or
    // one that libcurl took as empty; either way the length is unknown.
    return HeadDecision::kMalformed;
  }
  if (equalsIgnoringCase(name, "location") && !has_location_) {
    has_location_ = true;
    location_ = value;
  } else if (equalsIgnoringCase(name, "content-encoding") &&
             !has_content_encoding_) {
    has_content_encoding_ = true;
    gzip_coded_ = equalsIgnoringCase(value, "gzip");
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    takeTransferEncoding(value);
  } else if (equalsIgnoringCase(name, "content-length") && body_can_follow &&
             !takeContentLength(value)) {
    // Refused before the body: no byte of a reply of unknown length is
    // written.
    return HeadDecision::kMalformed;
  }
  return HeadDecision::kContinue;
}

HeadDecision ReplyHeadReader::endHead() {
  inside_head_ = false;
  if (inside_connect_reply_) {
    inside_connect_reply_ = false;
    // libcurl takes any 2xx as an open tunnel; only 200 is one.
    if (status_ != 200) return HeadDecision::kProxyRefused;
    return HeadDecision::kTunnelOpen;
  }
  if (!endsAtItsHead(status_) && !transferCodingHolds()) {
    return HeadDecision::kMalformed;
  }
  if (isInterim(status_)) return HeadDecision::kContinue;
  if (isRedirect(status_) && has_location_ && !location_.empty() &&
      !referenceValid(location_)) {
    return HeadDecision::kInvalidLocation;
  }
  if (status_ < 200 || status_ > 299) return HeadDecision::kFailingStatus;
  body_wanted_ = true;
  return HeadDecision::kBodyWanted;
}

/// Adds the codings of one Transfer-Encoding line to the head's list: the
/// lines of a head make one list together. Empty members are skipped, as
/// RFC 9110 lets a list hold them, and as libcurl skips them.
void ReplyHeadReader::takeTransferEncoding(std::string_view value) {
  has_transfer_encoding_ = true;
  for (std::string_view coding : splitAt(value, ',')) {
    coding = trimBlanks(coding, kSpaceAndTab);
    if (coding.empty()) continue;
    ++transfer_codings_;
    if (!equalsIgnoringCase(coding, "chunked")) other_transfer_coding_ = true;
  }
}

/// True when the head names no transfer coding, or chunked alone, once.
/// Why no other list holds: docs/design.md, The reply head.
bool ReplyHeadReader::transferCodingHolds() const {
  return !has_transfer_encoding_ ||
         (transfer_codings_ == 1 && !other_transfer_coding_);
}

/// False when the value is not a decimal number (1*DIGIT, blanks around it
/// already trimmed), is larger than libcurl can count, or differs from an
/// earlier Content-Length of the same head: the reply's length is then
/// unknown, and libcurl would believe whatever number it read first.
bool ReplyHeadReader::takeContentLength(std::string_view value) {
  if (!isDigitString(value)) return false;
  std::size_t zeros = value.find_first_not_of('0');
  value.remove_prefix(zeros == std::string_view::npos ? value.size() - 1
                                                      : zeros);
  // The largest curl_off_t, 2^63 - 1.
  constexpr std::string_view kLargest = "9223372036854775807";
  if (value.size() > kLargest.size() ||
      (value.size() == kLargest.size() && value > kLargest)) {
    return false;
  }
  if (has_content_length_) return content_length_ == value;
  has_content_length_ = true;
  content_length_ = value;
  return true;
}

}  // namespace velquarn
