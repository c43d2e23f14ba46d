// The exchange on libcurl, the one file that talks to it (and to zlib).
// One easy handle runs in a multi loop, so that the connection phases can
// be timed to the millisecond. The header callback checks each reply head
// before any body byte is delivered; the write callback decodes gzip itself
// and copies the body to the output stream.
#include "exchange.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "exchange_options.h"
#include "platform.h"
#include "proxy.h"
#include "run_limits.h"
#include "system_trust.h"
#include "trust_store.h"
#include "url.h"

namespace velquarn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

/// The easy handle's membership in the multi handle; ends on every way out.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy)
      : multi_(multi),
        easy_(easy),
        attached_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~Attachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool attached() const { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_;
};

/// Every option goes through here, so none is set unchecked.
template <typename Value>
[[nodiscard]] bool setOption(CURL* easy, CURLoption option, Value value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

/// Once per process, and only when an exchange starts: help and every
/// failure before the exchange set up no TLS.
[[nodiscard]] bool initializeLibrary() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  return initialized;
}

/// Where libcurl takes the trust anchors from, for the service and for an
/// HTTPS proxy alike: a PEM bundle, a directory of certificates under
/// hashed names, or both; an empty path leaves that one out.
struct TrustAnchors {
  std::string bundle;
  std::string directory;
};

/// The system's trust anchors where they can be read lazily, or nothing
/// when libcurl's built-in places are to stay as they are. libcurl is built
/// to read both copies of the system store that Debian keeps: the bundle,
/// which OpenSSL 3 parses whole as the connection is set up (about 25 ms
/// for some 150 certificates), and the directory, from which it reads only
/// the certificates that a verification asks for. Both hold the same
/// anchors wherever the directory is hashed (update-ca-certificates writes
/// both), so there the directory alone serves. A system that ships only the
/// bundle keeps both as built; Windows reads neither, its chain engine
/// checks the server (system_trust.h). Decided once per process from libcurl's
/// own built-in paths, never by reading the bundle.
const std::optional<TrustAnchors>& lazySystemTrust(CURL* easy) {
  static const std::optional<TrustAnchors> anchors =
      [easy]() -> std::optional<TrustAnchors> {
    const char* directory = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory) != CURLE_OK ||
        directory == nullptr || *directory == '\0' ||
        !holdsHashedCertificates(directory)) {
      return std::nullopt;
    }
    return TrustAnchors{"", directory};
  }();
  return anchors;
}

/// Null for an empty path: libcurl then reads no such file. An empty
/// string would name a file that cannot be read and fail every handshake.
const char* pathOrNull(const std::string& path) {
  return path.empty() ? nullptr : path.c_str();
}

/// True when the exchange speaks TLS: to the service, or to the proxy.
bool speaksTls(std::string_view url, const ProxyRoute& route) {
  auto https = [](std::string_view text) {
    return equalsIgnoringCase(text.substr(0, 6), "https:");
  };
  return https(url) || (!route.direct && https(route.url));
}

/// Only an exchange that speaks TLS looks at the trust store at all.
[[nodiscard]] bool applyTrustAnchors(CURL* easy, bool speaks_tls,
                                     const ExchangeOptions& options) {
  if (!speaks_tls) return true;
  std::optional<TrustAnchors> anchors;
  if (!options.ca_file.empty()) {
    anchors = TrustAnchors{options.ca_file, ""};
  } else {
    anchors = lazySystemTrust(easy);
  }
  if (!anchors) return true;
  const char* bundle = pathOrNull(anchors->bundle);
  const char* directory = pathOrNull(anchors->directory);
  return setOption(easy, CURLOPT_CAINFO, bundle) &&
         setOption(easy, CURLOPT_CAPATH, directory) &&
         setOption(easy, CURLOPT_PROXY_CAINFO, bundle) &&
         setOption(easy, CURLOPT_PROXY_CAPATH, directory);
}

/// Inflates a gzip-coded body, member after member, in pieces of at most
/// kCopyPieceSize decoded bytes.
class GzipDecoder {
 public:
  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder() {
    if (active_) inflateEnd(&stream_);
  }

  [[nodiscard]] bool start() {
    buffer_ = std::make_unique<unsigned char[]>(kCopyPieceSize);
    // 16 + MAX_WBITS: the gzip wrapper only, neither zlib nor raw deflate.
    active_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    return active_;
  }
  bool active() const { return active_; }
  /// True while a member has begun and not ended: the body was cut short.
  bool insideMember() const { return inside_member_; }
  /// zlib's own description of the last decoding failure.
  const std::string& failure() const { return failure_; }

  /// Decodes `size` bytes and hands every decoded piece to `emit`, which
  /// returns false to stop. Returns false when decoding stopped, because
  /// `emit` asked or because the data is not gzip (failure() then says why).
  template <typename Emit>
  bool decode(const char* data, std::size_t size, Emit&& emit) {
    while (size > 0) {
      std::size_t chunk = std::min<std::size_t>(size, UINT_MAX);
      if (!decodeChunk(data, chunk, emit)) return false;
      data += chunk;
      size -= chunk;
    }
    return true;
  }

 private:
  template <typename Emit>
  bool decodeChunk(const char* data, std::size_t size, Emit& emit) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (member_ended_) {
        if (stream_.avail_in == 0) return true;
        // More bytes after a member: the next member begins.
        if (inflateReset(&stream_) != Z_OK) return fail(Z_STREAM_ERROR);
        member_ended_ = false;
      }
      if (stream_.avail_in > 0) inside_member_ = true;
      stream_.next_out = buffer_.get();
      stream_.avail_out = static_cast<uInt>(kCopyPieceSize);
      int status = inflate(&stream_, Z_NO_FLUSH);
      // What was decoded before a failure is written all the same.
      std::size_t produced = kCopyPieceSize - stream_.avail_out;
      if (produced > 0 &&
          !emit(reinterpret_cast<const char*>(buffer_.get()), produced)) {
        return false;
      }
      if (status == Z_STREAM_END) {
        member_ended_ = true;
        inside_member_ = false;
        continue;
      }
      // Z_BUF_ERROR: no progress without more input.
      if (status == Z_BUF_ERROR) return true;
      if (status != Z_OK) return fail(status);
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    }
  }

  bool fail(int status) {
    failure_ = stream_.msg != nullptr ? stream_.msg : zError(status);
    return false;
  }

  z_stream stream_{};
  std::unique_ptr<unsigned char[]> buffer_;
  bool active_ = false;
  bool inside_member_ = false;
  bool member_ended_ = false;
  std::string failure_;
};

/// The stages of getting a connection ready, each with a limit of its own.
enum class Phase {
  kConnect,  // name resolution, TCP, a SOCKS handshake
  kTunnel,   // an HTTP proxy's answer to CONNECT
  kTls,      // the TLS handshake
  kReady,    // the request is on its way; only the deadline applies
};

/// Why the transfer was stopped on purpose, before libcurl saw a failure.
enum class Stop {
  kNone,
  kSizeLimitReached,  // success: the reply is cut at kReplySizeLimit
  kOutputFailed,      // the output stream's own message
  kShortWrite,        // the output stream took less without a failure
  kDecodingFailed,    // zlib's own message
  kFailingStatus,     // "request failed (HTTP N)"
  kInvalidLocation,   // "request failed"
  kTooManyInterimReplies,
  kProxyRefused,
  kMalformedReply,
  kPhaseTimeLimit,
  kClientFailed,  // the multi interface itself failed
  kOutOfMemory,   // an allocation of ours failed in a callback
};

/// Everything the callbacks share with the exchange.
struct Transfer {
  Transfer(ByteSink& sink, std::string_view key,
           const ExchangeTimeLimits& limits, Clock::time_point start)
      : output(sink),
        access_key(key),
        time_limits(limits),
        started(start),
        phase_started(start) {}

  ByteSink& output;
  std::string_view access_key;
  const ExchangeTimeLimits& time_limits;
  const Clock::time_point started;

  Phase phase = Phase::kConnect;
  Clock::time_point phase_started;

  // The reply heads as the header callback reads them.
  bool inside_head = false;   // a status line is in, its blank line not
  bool connect_sent = false;  // a CONNECT went out; its reply comes next
  bool inside_connect_reply = false;
  long status = 0;
  int interim_replies = 0;
  bool has_location = false;
  std::string location;
  bool has_content_encoding = false;
  std::string content_encoding;
  bool has_content_length = false;
  std::string content_length;  // decimal digits without leading zeros
  bool head_accepted = false;  // the final head is in and its status is 2xx

  std::size_t copied = 0;
  GzipDecoder gzip;

  Stop stop = Stop::kNone;
  std::optional<Error> output_failure;
  std::string client_failure;
  char error_buffer[CURL_ERROR_SIZE] = {};

  void enterPhase(Phase next) {
    phase = next;
    phase_started = Clock::now();
  }

  /// When the current phase runs out of time, or nothing once ready.
  std::optional<Clock::time_point> phaseLimit() const {
    switch (phase) {
      case Phase::kConnect:
        return started + time_limits.connect;
      case Phase::kTunnel:
        return phase_started + time_limits.proxy_connect;
      case Phase::kTls:
        return phase_started + time_limits.tls_handshake;
      case Phase::kReady:
        break;
    }
    return std::nullopt;
  }
};

bool isInterim(long status) {
  return status >= 100 && status <= 199 && status != 101;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

/// The code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 200 ".
std::optional<long> statusOf(std::string_view line) {
  std::size_t space = line.find(' ');
  if (!line.starts_with("HTTP/") || space == std::string_view::npos ||
      line.size() < space + 4) {
    return std::nullopt;
  }
  long code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

/// Takes one Content-Length field of the final head. False when the value
/// is not a decimal number (1*DIGIT, blanks around it already trimmed), is
/// larger than libcurl can count, or differs from an earlier
/// Content-Length of the same head: the reply's length is then unknown,
/// and libcurl would believe whatever number it read first.
bool takeContentLength(Transfer& transfer, std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return false;
  }
  std::size_t zeros = value.find_first_not_of('0');
  value.remove_prefix(zeros == std::string_view::npos ? value.size() - 1
                                                      : zeros);
  // The largest curl_off_t, 2^63 - 1.
  constexpr std::string_view kLargest = "9223372036854775807";
  if (value.size() > kLargest.size() ||
      (value.size() == kLargest.size() && value > kLargest)) {
    return false;
  }
  if (transfer.has_content_length) return transfer.content_length == value;
  transfer.has_content_length = true;
  transfer.content_length = value;
  return true;
}

/// Writes decoded bytes to the output in pieces of at most kCopyPieceSize,
/// up to kReplySizeLimit in all. Returns false to end the copy.
bool copyToOutput(Transfer& transfer, const char* data, std::size_t size) {
  while (size > 0 && transfer.copied < kReplySizeLimit) {
    std::size_t piece =
        std::min({size, kCopyPieceSize, kReplySizeLimit - transfer.copied});
    std::size_t written = 0;
    std::optional<Error> failure = transfer.output.write(data, piece, &written);
    transfer.copied += std::min(written, piece);
    if (failure) {
      transfer.stop = Stop::kOutputFailed;
      transfer.output_failure = std::move(failure);
      return false;
    }
    if (written < piece) {
      transfer.stop = Stop::kShortWrite;
      return false;
    }
    data += piece;
    size -= piece;
  }
  if (transfer.copied < kReplySizeLimit) return true;
  transfer.stop = Stop::kSizeLimitReached;
  return false;
}

/// The final head is in: decides, before any body byte arrives, whether
/// the body is wanted at all.
bool acceptFinalHead(Transfer& transfer) {
  if (isRedirect(transfer.status) && transfer.has_location &&
      !transfer.location.empty() && !referenceValid(transfer.location)) {
    transfer.stop = Stop::kInvalidLocation;
    return false;
  }
  if (transfer.status < 200 || transfer.status > 299) {
    transfer.stop = Stop::kFailingStatus;
    return false;
  }
  if (transfer.has_content_encoding &&
      equalsIgnoringCase(transfer.content_encoding, "gzip") &&
      !transfer.gzip.start()) {
    transfer.stop = Stop::kClientFailed;
    transfer.client_failure = "gzip decoder could not start";
    return false;
  }
  transfer.head_accepted = true;
  return true;
}

// Sees every line of every reply head: a proxy's answer to CONNECT,
// interim replies, the final head, and trailers after the body. Returning
// anything but `length` aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (transfer.head_accepted) return length;  // trailers
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }

  if (!transfer.inside_head) {
    std::optional<long> status = statusOf(line);
    if (!status) {
      transfer.stop = Stop::kMalformedReply;
      return 0;
    }
    transfer.inside_head = true;
    transfer.status = *status;
    transfer.has_location = false;
    transfer.location.clear();
    transfer.has_content_encoding = false;
    transfer.content_encoding.clear();
    transfer.has_content_length = false;
    transfer.content_length.clear();
    transfer.inside_connect_reply = transfer.connect_sent;
    transfer.connect_sent = false;
    if (!transfer.inside_connect_reply && isInterim(*status) &&
        ++transfer.interim_replies > kInterimReplyLimit) {
      transfer.stop = Stop::kTooManyInterimReplies;
      return 0;
    }
    return length;
  }

  if (!line.empty()) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "location") && !transfer.has_location) {
      transfer.has_location = true;
      transfer.location = value;
    } else if (equalsIgnoringCase(name, "content-encoding") &&
               !transfer.has_content_encoding) {
      transfer.has_content_encoding = true;
      transfer.content_encoding = value;
    } else if (equalsIgnoringCase(name, "content-length") &&
               !transfer.inside_connect_reply && !isInterim(transfer.status) &&
               !takeContentLength(transfer, value)) {
      // Refused before the body: no byte of a reply of unknown length is
      // written.
      transfer.stop = Stop::kMalformedReply;
      return 0;
    }
    return length;
  }

  // The blank line that ends a head.
  transfer.inside_head = false;
  if (transfer.inside_connect_reply) {
    transfer.inside_connect_reply = false;
    // libcurl takes any 2xx as an open tunnel; only 200 is one.
    if (transfer.status != 200) {
      transfer.stop = Stop::kProxyRefused;
      return 0;
    }
    transfer.enterPhase(Phase::kTls);
    return length;
  }
  if (isInterim(transfer.status)) return length;
  return acceptFinalHead(transfer) ? length : 0;
}

// Gets the body as it arrives, after acceptFinalHead let it through.
size_t onBodyData(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (!transfer.head_accepted) {
    transfer.stop = Stop::kMalformedReply;
    return CURL_WRITEFUNC_ERROR;
  }
  bool go_on;
  if (transfer.gzip.active()) {
    go_on = transfer.gzip.decode(data, length,
                                 [&transfer](const char* piece, std::size_t n) {
                                   return copyToOutput(transfer, piece, n);
                                 });
    if (!go_on && transfer.stop == Stop::kNone) {
      transfer.stop = Stop::kDecodingFailed;
    }
  } else {
    go_on = copyToOutput(transfer, data, length);
  }
  return go_on ? length : CURL_WRITEFUNC_ERROR;
}

// libcurl is C: nothing may be thrown through it. The standard library
// throws when memory runs out, and then the transfer stops here.
template <size_t (*callback)(char*, size_t, size_t, void*)>
size_t guarded(char* data, size_t size, size_t count, void* context) noexcept {
  try {
    return callback(data, size, count, context);
  } catch (...) {
    static_cast<Transfer*>(context)->stop = Stop::kOutOfMemory;
    return CURL_WRITEFUNC_ERROR;
  }
}

// Follows the connection through its phases by what libcurl sends: the
// first TLS record ends the connect phase, a CONNECT starts the tunnel
// phase, and the request head going out ends them all. The text itself,
// the access key included, is neither kept nor shown.
int onDebugEvent(CURL*, curl_infotype type, char* data, size_t size,
                 void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (transfer.phase == Phase::kReady) return 0;
  if (type == CURLINFO_SSL_DATA_OUT && transfer.phase == Phase::kConnect) {
    transfer.enterPhase(Phase::kTls);
  } else if (type == CURLINFO_HEADER_OUT) {
    if (std::string_view(data, size).starts_with("CONNECT ")) {
      transfer.connect_sent = true;
      transfer.enterPhase(Phase::kTunnel);
    } else {
      transfer.enterPhase(Phase::kReady);
    }
  }
  return 0;
}

// Called for every TLS connection before its handshake: the service's,
// and an https proxy's before it. The platform's own chain engine checks
// the server where it has one (Windows; see system_trust.h), with libcurl's
// peer and host checks still on; elsewhere OpenSSL checks it against the
// system's CA bundle.
CURLcode onTlsContext(CURL*, void* tls_context, void*) {
  return installSystemTrust(tls_context) ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

/// A byte that would break the header line: below 0x20 except the tab, or
/// 0x7F.
bool fitsInHeader(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

/// The base URL without its trailing "/" characters, then "/" and the
/// command word; the text is otherwise used as it stands.
std::string requestUrl(std::string_view base_url,
                       std::string_view command_word) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url += '/';
  url += command_word;
  return url;
}

/// The request head after the request line, in the order it goes out.
HeaderList requestHeaders(std::string_view base_url,
                          std::string_view access_key, Method method,
                          const std::string& body) {
  std::vector<std::string> lines;
  // libcurl drops a port that equals the scheme's default from "Host"; a
  // "Host" of our own keeps the port that the URL names, and takes the
  // place of libcurl's own right after the request line. Hosts beyond
  // ASCII are left to libcurl, which converts them.
  UrlParts parts = splitUrl(base_url);
  if (parts.has_authority && !portOf(parts.authority).empty() &&
      std::all_of(parts.authority.begin(), parts.authority.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
      })) {
    lines.push_back("Host: " + std::string(parts.authority));
  }
  lines.push_back(std::string("User-Agent: libcurl/") +
                  curl_version_info(CURLVERSION_NOW)->version);
  // libcurl would add its own after the list; ours keeps the order.
  if (method == Method::kPost) {
    lines.push_back("Content-Length: " + std::to_string(body.size()));
  }
  lines.push_back("Authorization: Bearer " + std::string(access_key));
  lines.push_back("Content-Type: application/json");
  lines.push_back("Accept-Encoding: gzip");
  // A name with nothing after its colon removes libcurl's own header.
  lines.push_back("Accept:");
  lines.push_back("Expect:");

  HeaderList list;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

/// Where the request goes. The decision is the program's own (chooseProxy):
/// libcurl's own reading of the proxy variables must never apply, so the
/// route is always explicit ("" is direct) and NOPROXY is emptied, which
/// libcurl would otherwise still fill from no_proxy. Credentials go in
/// options of their own, never in the proxy URL, and only as basic ones
/// (SOCKS5 username and password for a SOCKS proxy). An https request
/// through an http proxy travels in a CONNECT tunnel without being asked.
[[nodiscard]] bool applyProxyRoute(CURL* easy, const ProxyRoute& route) {
  // libcurl would offer a SOCKS5 proxy GSSAPI as well, which hands a
  // Kerberos exchange with the user's ambient identity to whoever listens
  // there. The proxy URL's user information means a username and
  // password; without it, no authentication at all.
  const long socks5_methods = route.has_credentials
                                  ? static_cast<long>(CURLAUTH_BASIC)
                                  : static_cast<long>(CURLAUTH_NONE);
  if (!setOption(easy, CURLOPT_PROXY, route.direct ? "" : route.url.c_str()) ||
      !setOption(easy, CURLOPT_NOPROXY, "") ||
      !setOption(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC)) ||
      !setOption(easy, CURLOPT_SOCKS5_AUTH, socks5_methods)) {
    return false;
  }
  if (!route.has_credentials) return true;
  return setOption(easy, CURLOPT_PROXYUSERNAME, route.user.c_str()) &&
         setOption(easy, CURLOPT_PROXYPASSWORD, route.password.c_str());
}

[[nodiscard]] bool configure(CURL* easy, Transfer& transfer,
                             curl_slist* headers, Method method,
                             const std::string& body, const ProxyRoute& route,
                             const ExchangeOptions& options) {
  const ExchangeTimeLimits& limits = options.time_limits;
  auto left = std::chrono::ceil<milliseconds>(
      limits.exchange - (Clock::now() - transfer.started));
  long timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
  bool ok = setOption(easy, CURLOPT_ERRORBUFFER, transfer.error_buffer) &&
            setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            setOption(easy, CURLOPT_FOLLOWLOCATION, 0L) &&
            setOption(easy, CURLOPT_PATH_AS_IS, 1L) &&
            setOption(easy, CURLOPT_HTTP_VERSION,
                      static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
            setOption(easy, CURLOPT_SSLVERSION,
                      static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                          static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT)) &&
            setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L) &&
            setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
            setOption(easy, CURLOPT_HTTPHEADER, headers) &&
            // Custom headers, the key among them, stay out of the CONNECT
            // request: they go to the service alone, inside the tunnel.
            setOption(easy, CURLOPT_HEADEROPT,
                      static_cast<long>(CURLHEADER_SEPARATE)) &&
            setOption(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            applyProxyRoute(easy, route) &&
            setOption(easy, CURLOPT_TIMEOUT_MS, timeout_ms) &&
            // A stalled name lookup must not hold the exchange past its limits.
            setOption(easy, CURLOPT_QUICK_EXIT, 1L) &&
            setOption(easy, CURLOPT_TCP_KEEPALIVE, 1L) &&
            setOption(easy, CURLOPT_TCP_KEEPIDLE,
                      static_cast<long>(limits.keepalive_idle.count())) &&
            setOption(easy, CURLOPT_TCP_KEEPINTVL,
                      static_cast<long>(limits.keepalive_idle.count())) &&
            setOption(easy, CURLOPT_NOSIGNAL, 1L) &&
            setOption(easy, CURLOPT_BUFFERSIZE,
                      static_cast<long>(kReceiveBufferSize)) &&
            setOption(easy, CURLOPT_HEADERFUNCTION, guarded<onHeaderLine>) &&
            setOption(easy, CURLOPT_HEADERDATA, &transfer) &&
            setOption(easy, CURLOPT_WRITEFUNCTION, guarded<onBodyData>) &&
            setOption(easy, CURLOPT_WRITEDATA, &transfer) &&
            // Verbose only to feed onDebugEvent, which prints nothing.
            setOption(easy, CURLOPT_DEBUGFUNCTION, onDebugEvent) &&
            setOption(easy, CURLOPT_DEBUGDATA, &transfer) &&
            setOption(easy, CURLOPT_VERBOSE, 1L);
  if (!ok) return false;
  // Where the platform has a chain engine of its own, it checks the
  // server; trust anchors from the test seam (applyTrustAnchors) replace
  // it, and OpenSSL then checks the server against them alone.
  if (options.ca_file.empty() &&
      !setOption(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext)) {
    return false;
  }
  if (method == Method::kPost) {
    // The size first: without it libcurl would measure the body as text.
    return setOption(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size())) &&
           setOption(easy, CURLOPT_POSTFIELDS, body.data());
  }
  return setOption(easy, CURLOPT_HTTPGET, 1L);
}

/// Runs the transfer to its end, or stops it when a connection phase runs
/// out of time. Returns libcurl's result for the transfer.
CURLcode drive(CURLM* multi, CURL* easy, Transfer& transfer) {
  for (;;) {
    int running = 0;
    CURLMcode status = curl_multi_perform(multi, &running);
    if (status == CURLM_OK && running == 0) break;
    if (status == CURLM_OK && transfer.phase == Phase::kTls) {
      curl_off_t handshake_done = 0;
      if (curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T,
                            &handshake_done) == CURLE_OK &&
          handshake_done > 0) {
        transfer.enterPhase(Phase::kReady);
      }
    }
    int wait_ms = 1000;
    if (std::optional<Clock::time_point> limit = transfer.phaseLimit()) {
      auto left = std::chrono::ceil<milliseconds>(*limit - Clock::now());
      if (left.count() <= 0) {
        transfer.stop = Stop::kPhaseTimeLimit;
        return CURLE_OPERATION_TIMEDOUT;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    if (status == CURLM_OK) {
      status = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    if (status != CURLM_OK) {
      transfer.stop = Stop::kClientFailed;
      transfer.client_failure = curl_multi_strerror(status);
      return CURLE_FAILED_INIT;
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      return message->data.result;
    }
  }
  transfer.stop = Stop::kClientFailed;
  transfer.client_failure = "transfer ended without a result";
  return CURLE_FAILED_INIT;
}

/// libcurl's own words for a failure while the body is read, unless they
/// could hold the access key; then its fixed text for the code.
Error clientMessage(const Transfer& transfer, CURLcode code) {
  std::string message = transfer.error_buffer;
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty() ||
      (!transfer.access_key.empty() &&
       message.find(transfer.access_key) != std::string::npos)) {
    message = curl_easy_strerror(code);
  }
  return Error{message};
}

/// The one outcome of the exchange: the reasons of our own first, then
/// libcurl's result.
std::optional<Error> outcome(const Transfer& transfer, CURLcode code) {
  switch (transfer.stop) {
    case Stop::kSizeLimitReached:
      return std::nullopt;
    case Stop::kOutputFailed:
      return transfer.output_failure;
    case Stop::kShortWrite:
      return Error{kShortWriteMessage};
    case Stop::kDecodingFailed:
      return Error{transfer.gzip.failure()};
    case Stop::kFailingStatus:
      return Error{statusFailureMessage(transfer.status)};
    case Stop::kInvalidLocation:
    case Stop::kTooManyInterimReplies:
    case Stop::kProxyRefused:
    case Stop::kMalformedReply:
    case Stop::kPhaseTimeLimit:
      return Error{kRequestFailedMessage};
    case Stop::kClientFailed:
      if (!transfer.head_accepted) return Error{kRequestFailedMessage};
      return Error{transfer.client_failure};
    case Stop::kOutOfMemory:
      if (!transfer.head_accepted) return Error{kRequestFailedMessage};
      return Error{kOutOfMemoryMessage};
    case Stop::kNone:
      break;
  }
  if (code == CURLE_URL_MALFORMAT) return Error{kInvalidRequestMessage};
  if (!transfer.head_accepted) return Error{kRequestFailedMessage};
  switch (code) {
    case CURLE_OK:
      if (transfer.gzip.insideMember()) return Error{kUnexpectedEofMessage};
      return std::nullopt;
    case CURLE_PARTIAL_FILE:
      return Error{kUnexpectedEofMessage};
    case CURLE_OPERATION_TIMEDOUT:
      return Error{kDeadlineExceededMessage};
    default:
      return clientMessage(transfer, code);
  }
}

/// performExchange on `transfer`, which is made first, so that a failed
/// allocation can be told apart before and after the reply head.
std::optional<Error> exchange(Transfer& transfer, std::string_view command_word,
                              std::string_view base_url,
                              std::string_view access_key, Method method,
                              const std::string* body,
                              const ExchangeOptions& options) {
  // A line break in the key would end the header and start another one.
  if (!fitsInHeader(access_key)) return Error{kRequestFailedMessage};
  const std::string no_body;
  const std::string& request_body = body != nullptr ? *body : no_body;
  const std::string url = requestUrl(base_url, command_word);
  // Decided before any connection. Its failures are fixed words that show
  // nothing of the proxy variables, the proxy password among them: "request
  // failed" for an unusable proxy or REQUEST_METHOD, "invalid request" for
  // a URL without a host to route.
  ProxyRoute route;
  const EnvironmentLookup environment =
      options.proxy_environment ? options.proxy_environment
                                : EnvironmentLookup(processEnvironment);
  if (std::optional<Error> failure = chooseProxy(url, environment, &route)) {
    return failure;
  }
  if (!initializeLibrary()) return Error{kRequestFailedMessage};

  HeaderList headers =
      requestHeaders(base_url, access_key, method, request_body);
  MultiHandle multi(curl_multi_init());
  EasyHandle easy(curl_easy_init());
  if (headers == nullptr || multi == nullptr || easy == nullptr) {
    return Error{kRequestFailedMessage};
  }
  if (!setOption(easy.get(), CURLOPT_URL, url.c_str())) {
    return Error{kInvalidRequestMessage};
  }
  if (!configure(easy.get(), transfer, headers.get(), method, request_body,
                 route, options) ||
      !applyTrustAnchors(easy.get(), speaksTls(url, route), options)) {
    return Error{kRequestFailedMessage};
  }
  Attachment attachment(multi.get(), easy.get());
  if (!attachment.attached()) return Error{kRequestFailedMessage};
  CURLcode code = drive(multi.get(), easy.get(), transfer);
  return outcome(transfer, code);
}

}  // namespace

std::optional<Error> performExchange(std::string_view command_word,
                                     std::string_view base_url,
                                     std::string_view access_key, Method method,
                                     const std::string* body,
                                     ByteSink& output) {
  return performExchange(command_word, base_url, access_key, method, body,
                         output, ExchangeOptions{});
}

std::optional<Error> performExchange(std::string_view command_word,
                                     std::string_view base_url,
                                     std::string_view access_key, Method method,
                                     const std::string* body, ByteSink& output,
                                     const ExchangeOptions& options) {
  Transfer transfer(output, access_key, options.time_limits, Clock::now());
  try {
    return exchange(transfer, command_word, base_url, access_key, method, body,
                    options);
  } catch (const std::bad_alloc&) {
    // libcurl reports its own lack of memory as a result; ours ends the
    // step it struck: the request, or the copy once the head is in.
    if (!transfer.head_accepted) return Error{kRequestFailedMessage};
    return Error{kOutOfMemoryMessage};
  }
}

}  // namespace velquarn
