// The exchange on libcurl, the one file that talks to it: one easy handle
// in a multi loop, which times the connection phases (connection_phase.h)
// to the millisecond; reply head lines to reply_head.h before any body byte,
// the body to the reply copy (reply_copy.h); libcurl's results to errors.
#include "exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "connection_phase.h"
#include "proxy.h"
#include "reply_copy.h"
#include "reply_head.h"
#include "request.h"
#include "run_limits.h"
#include "trust.h"

namespace velquarn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

template <auto cleanup>
struct Cleanup {
  void operator()(auto* handle) const { cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, Cleanup<curl_easy_cleanup>>;
using MultiHandle = std::unique_ptr<CURLM, Cleanup<curl_multi_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Cleanup<curl_slist_free_all>>;

/// Takes the easy handle out of the multi handle, on every way out.
struct Detach {
  CURLM* multi;
  void operator()(CURL* easy) const { curl_multi_remove_handle(multi, easy); }
};
using Attachment = std::unique_ptr<CURL, Detach>;

/// Sets options one after another until libcurl refuses one, and then
/// nothing more. Every option goes through here, so none is set unchecked.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <typename Value>
  void operator()(CURLoption option, Value value) {
    refused_ = refused_ || curl_easy_setopt(easy_, option, value) != CURLE_OK;
  }
  bool refused() const { return refused_; }

 private:
  CURL* easy_;
  bool refused_ = false;
};

/// Once per process, and only when an exchange starts: help and every
/// failure before the exchange set up no TLS.
[[nodiscard]] bool initializeLibrary() {
  static const bool initialized =
      prepareTlsLibrary() && curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
  return initialized;
}

/// libcurl's built-in CAINFO or CAPATH, or "" when it was built without.
std::string_view builtInPath(CURL* easy, CURLINFO info) {
  const char* path = nullptr;
  bool built_in = curl_easy_getinfo(easy, info, &path) == CURLE_OK && path;
  return built_in ? path : "";
}

// Called before every TLS handshake, an https proxy's and the service's:
// the trust module checks the server's chain its platform's way (trust.h),
// with libcurl's peer and host checks still on.
CURLcode onTlsContext(CURL*, void* tls_context, void*) {
  return installSystemTrust(tls_context) ? CURLE_OK : CURLE_SSL_CONNECT_ERROR;
}

/// Hands libcurl the trust anchors, for the service and an https proxy
/// alike: those of the test seam, which replace the system's and are
/// checked by OpenSSL alone, or the system's as the trust module decided.
/// Returns false when the system has no trust store; the exchange is then
/// refused before it connects, never run with anchors from elsewhere.
[[nodiscard]] bool applyTrustAnchors(OptionSetter& set, CURL* easy,
                                     const ExchangeOptions& options) {
  TlsTrust trust{true, options.ca_file, ""};  // found, bundle, directory
  if (options.ca_file.empty()) {
    trust = systemTlsTrust(builtInPath(easy, CURLINFO_CAINFO),
                           builtInPath(easy, CURLINFO_CAPATH));
    if (!trust.found) return false;
    set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  }
  // Both always set, so that libcurl's built-in paths never add to them;
  // null for none, as "" names a file, which fails every handshake.
  auto path = [](const std::string& p) {
    return p.empty() ? nullptr : p.c_str();
  };
  set(CURLOPT_CAINFO, path(trust.load_bundle));
  set(CURLOPT_CAPATH, path(trust.load_directory));
  set(CURLOPT_PROXY_CAINFO, path(trust.load_bundle));
  set(CURLOPT_PROXY_CAPATH, path(trust.load_directory));
  return true;
}

/// Why the transfer was stopped on purpose, before libcurl saw a failure.
enum class Stop {
  kNone,
  kCopyStopped,    // the reply copy's own reason (reply_copy.h)
  kFailingStatus,  // "request failed (HTTP N)"
  kRequestFailed,  // a head refused, a body without one, a phase too long
  kClientFailed,   // the multi interface itself failed
  kOutOfMemory,    // an allocation of ours failed in a callback
};

/// Everything the callbacks share with the exchange.
struct Transfer {
  Transfer(ByteSink& output, std::string_view key,
           const ExchangeTimeLimits& limits, Clock::time_point start)
      : access_key(key),
        started(start),
        phases(limits, start),
        copy(output, start + limits.exchange, Clock::now) {}

  std::string_view access_key;
  const Clock::time_point started;
  ConnectionPhases phases;
  ReplyHeadReader head;
  ReplyCopy copy;  // started once the final head is in and the body wanted

  Stop stop = Stop::kNone;
  std::string client_failure;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Sees every line of every reply head: a proxy's answer to CONNECT,
// interim replies, the final head, and trailers after the body. Returning
// anything but `length` aborts the transfer.
size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  HeadDecision decision = transfer.head.take(std::string_view(data, length));
  switch (decision) {
    case HeadDecision::kContinue:
      return length;
    case HeadDecision::kTunnelOpen:
      transfer.phases.take(ConnectionEvent::kTunnelOpen, Clock::now());
      return length;
    case HeadDecision::kBodyWanted:
      if (transfer.copy.start(transfer.head.gzipCoded())) return length;
      transfer.stop = Stop::kCopyStopped;
      return 0;
    case HeadDecision::kFailingStatus:
      transfer.stop = Stop::kFailingStatus;
      return 0;
    case HeadDecision::kMalformed:
    case HeadDecision::kTooManyInterimReplies:
    case HeadDecision::kProxyRefused:
    case HeadDecision::kInvalidLocation:
      break;
  }
  transfer.stop = Stop::kRequestFailed;
  return 0;
}

size_t onBodyData(char* data, size_t size, size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  const size_t length = size * count;
  if (!transfer.copy.started()) {
    transfer.stop = Stop::kRequestFailed;
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.copy.take(data, length)) return length;
  transfer.stop = Stop::kCopyStopped;
  return CURL_WRITEFUNC_ERROR;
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

// What libcurl sends is the one sign of how far the connection has come.
// The text itself, the access key included, is neither kept nor shown.
int onDebugEvent(CURL*, curl_infotype type, char* data, size_t size,
                 void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  if (type == CURLINFO_SSL_DATA_OUT) {
    transfer.phases.take(ConnectionEvent::kTlsDataOut, Clock::now());
  } else if (type == CURLINFO_HEADER_OUT) {
    if (!std::string_view(data, size).starts_with("CONNECT ")) {
      transfer.phases.take(ConnectionEvent::kRequestHeadOut, Clock::now());
    } else if (transfer.phases.take(ConnectionEvent::kConnectHeadOut,
                                    Clock::now())) {
      transfer.head.connectSent();
    }
  }
  return 0;
}

/// The request head as libcurl takes it, or null when memory runs out.
HeaderList headerList(const std::vector<std::string>& lines) {
  HeaderList list;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return nullptr;
    list.release();
    list.reset(longer);
  }
  return list;
}

/// Where the request goes, as chooseProxy decided. libcurl's own reading of
/// the proxy variables must never apply: the route is always explicit (""
/// is direct), and NOPROXY emptied, which libcurl would still fill from
/// no_proxy. An https request through an http proxy is tunnelled unasked.
void applyProxyRoute(OptionSetter& set, const ProxyRoute& route) {
  // Only basic credentials, in options of their own, never in the proxy
  // URL. libcurl would offer a SOCKS5 proxy GSSAPI as well, which hands a
  // Kerberos exchange with the user's ambient identity to whoever listens.
  const long socks5_methods = route.has_credentials
                                  ? static_cast<long>(CURLAUTH_BASIC)
                                  : static_cast<long>(CURLAUTH_NONE);
  set(CURLOPT_PROXY, route.direct ? "" : route.url.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  set(CURLOPT_SOCKS5_AUTH, socks5_methods);
  if (route.has_credentials) {
    set(CURLOPT_PROXYUSERNAME, route.user.c_str());
    set(CURLOPT_PROXYPASSWORD, route.password.c_str());
  }
}

/// Every option but the URL and the trust anchors, in one checked sequence.
void configure(OptionSetter& set, Transfer& transfer, curl_slist* headers,
               Method method, std::string_view body, const ProxyRoute& route,
               const ExchangeOptions& options) {
  const ExchangeTimeLimits& limits = options.time_limits;
  auto left = std::chrono::ceil<milliseconds>(
      limits.exchange - (Clock::now() - transfer.started));
  const long timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
  const long keepalive_s = static_cast<long>(limits.keepalive_idle.count());

  set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                              static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTPHEADER, headers);
  // Custom headers, the key among them, stay out of the CONNECT request:
  // they go to the service alone, inside the tunnel.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  applyProxyRoute(set, route);
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  // A stalled name lookup must not hold the exchange past its limits.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, keepalive_s);
  set(CURLOPT_TCP_KEEPINTVL, keepalive_s);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferSize));
  set(CURLOPT_HEADERFUNCTION, guarded<onHeaderLine>);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, guarded<onBodyData>);
  set(CURLOPT_WRITEDATA, &transfer);
  // Verbose only to feed onDebugEvent, which prints nothing.
  set(CURLOPT_DEBUGFUNCTION, onDebugEvent);
  set(CURLOPT_DEBUGDATA, &transfer);
  set(CURLOPT_VERBOSE, 1L);
  if (method == Method::kPost) {
    // The size first: without it libcurl would measure the body as text.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
}

/// Runs the transfer to its end, or stops it when a connection phase runs
/// out of time. Returns libcurl's result for the transfer.
CURLcode drive(CURLM* multi, CURL* easy, Transfer& transfer) {
  for (;;) {
    int running = 0;
    CURLMcode status = curl_multi_perform(multi, &running);
    if (status == CURLM_OK && running == 0) break;
    curl_off_t handshake_done = 0;
    if (status == CURLM_OK && transfer.phases.phase() == Phase::kTls &&
        curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done) ==
            CURLE_OK &&
        handshake_done > 0) {
      transfer.phases.take(ConnectionEvent::kHandshakeDone, Clock::now());
    }
    int wait_ms = 1000;
    if (std::optional<Clock::time_point> limit = transfer.phases.limit()) {
      auto left = std::chrono::ceil<milliseconds>(*limit - Clock::now());
      if (left.count() <= 0) {
        transfer.stop = Stop::kRequestFailed;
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
  transfer.client_failure = kTransferUnfinishedMessage;
  return CURLE_FAILED_INIT;
}

/// The one outcome of the exchange: the reasons of our own first, then
/// libcurl's result.
std::optional<Error> outcome(const Transfer& transfer, CURLcode code) {
  const bool body_started = transfer.copy.started();
  switch (transfer.stop) {
    case Stop::kCopyStopped:
      return transfer.copy.stopFailure();
    case Stop::kFailingStatus:
      return Error{statusFailureMessage(transfer.head.status())};
    case Stop::kRequestFailed:
      return Error{kRequestFailedMessage};
    case Stop::kClientFailed:
      if (!body_started) return Error{kRequestFailedMessage};
      return Error{transfer.client_failure};
    case Stop::kOutOfMemory:
      if (!body_started) return Error{kRequestFailedMessage};
      return Error{kOutOfMemoryMessage};
    case Stop::kNone:
      break;
  }
  if (code == CURLE_URL_MALFORMAT) return Error{kInvalidRequestMessage};
  if (!body_started) return Error{kRequestFailedMessage};
  switch (code) {
    case CURLE_OK:
      return transfer.copy.endFailure();
    case CURLE_PARTIAL_FILE:
      return Error{kUnexpectedEofMessage};
    case CURLE_OPERATION_TIMEDOUT:
      return Error{kDeadlineExceededMessage};
    default:  // libcurl's own words, unless they could show the key
      return Error{scrubbedClientMessage(transfer.error_buffer,
                                         transfer.access_key,
                                         curl_easy_strerror(code))};
  }
}

/// performExchange on `transfer`, which is made first, so that a failed
/// allocation can be told apart before and after the reply head.
std::optional<Error> exchange(Transfer& transfer,
                              const ExchangeRequest& request,
                              const EnvironmentLookup& environment,
                              const ExchangeOptions& options) {
  // A line break in the key would end the header and start another one.
  if (!fitsInHeader(request.access_key)) return Error{kRequestFailedMessage};
  std::string_view request_body =
      request.method == Method::kPost ? std::string_view(request.body) : "";
  const std::string url =
      requestUrl(request.base_url.text, request.command_word);
  ProxyRoute route;
  if (std::optional<Error> failure =
          chooseProxy(request.base_url, environment, &route)) {
    return failure;
  }
  if (!initializeLibrary()) return Error{kRequestFailedMessage};

  HeaderList headers = headerList(requestHeaderLines(
      request.base_url.authority, request.access_key, request.method,
      request_body.size(),
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version));
  MultiHandle multi(curl_multi_init());
  EasyHandle easy(curl_easy_init());
  if (headers == nullptr || multi == nullptr || easy == nullptr) {
    return Error{kRequestFailedMessage};
  }
  OptionSetter url_setter(easy.get());
  url_setter(CURLOPT_URL, url.c_str());
  if (url_setter.refused()) return Error{kInvalidRequestMessage};
  OptionSetter set(easy.get());
  configure(set, transfer, headers.get(), request.method, request_body, route,
            options);
  // Only an exchange that speaks TLS looks at the trust store at all.
  if (speaksTls(request.base_url, route) &&
      !applyTrustAnchors(set, easy.get(), options)) {
    return Error{kRequestFailedMessage};
  }
  if (set.refused() ||
      curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    return Error{kRequestFailedMessage};
  }
  Attachment attachment(easy.get(), Detach{multi.get()});
  CURLcode code = drive(multi.get(), easy.get(), transfer);
  return outcome(transfer, code);
}

}  // namespace

std::optional<Error> performExchange(const ExchangeRequest& request,
                                     ByteSink& output,
                                     const EnvironmentLookup& environment,
                                     const ExchangeOptions& options) {
  Transfer transfer(output, request.access_key, options.time_limits,
                    Clock::now());
  try {
    return exchange(transfer, request, environment, options);
  } catch (const std::bad_alloc&) {
    // libcurl reports its own lack of memory as a result; ours ends the
    // step it struck: the request, or the copy once the head is in.
    if (!transfer.copy.started()) return Error{kRequestFailedMessage};
    return Error{kOutOfMemoryMessage};
  }
}

}  // namespace velquarn
