// A small HTTP server of our own for fault injection: on 127.0.0.1, on a
// thread of its own, it reads each request as raw bytes, records them, and
// then plays a script of exact bytes, pauses, closes and stalls. It speaks
// HTTP/1.1, or HTTP/2 over TLS with frames that the script spells out, or
// no HTTP at all (a SOCKS proxy, say).
#ifndef VELQUARN_TESTING_SCRIPTED_SERVER_H_
#define VELQUARN_TESTING_SCRIPTED_SERVER_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certificates.h"
#include "loopback.h"

namespace velquarn::testing {

/// One thing the server does on a connection, after it has read the
/// request head and the body that its Content-Length announces.
struct Step {
  enum class Kind {
    kSend,     // write `bytes`; a failed write ends the script
    kPause,    // wait `pause`
    kClose,    // close the connection in order (every script ends so)
    kReset,    // close it with a TCP reset
    kHold,     // keep it open until the client closes it or the server stops
    kReceive,  // read what the client sends next and add it to the request
  };
  Kind kind = Kind::kClose;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static Step send(std::string bytes) {
    return {Kind::kSend, std::move(bytes), {}};
  }
  static Step wait(std::chrono::milliseconds pause) {
    return {Kind::kPause, {}, pause};
  }
  static Step close() { return {Kind::kClose, {}, {}}; }
  static Step reset() { return {Kind::kReset, {}, {}}; }
  static Step hold() { return {Kind::kHold, {}, {}}; }
  static Step receive() { return {Kind::kReceive, {}, {}}; }
};
using Script = std::vector<Step>;

struct ServerOptions {
  /// Played on every connection.
  Script script;
  /// Speak TLS (1.2 and 1.3, no ALPN, so HTTP/1.1) with this identity.
  std::optional<Identity> tls;
  /// Accept the TCP connection and never start the TLS handshake (nor read
  /// the request); the script is not played.
  bool stall_before_tls = false;
  /// The port to listen on; 0 picks a free one.
  std::uint16_t port = 0;
  /// With `tls`: offer HTTP/2 through ALPN. The server sends its SETTINGS,
  /// acknowledges the client's, and takes the frames up to the end of the
  /// client's first stream as the request; the script then sends frames
  /// made with the h2 functions below.
  bool http2 = false;
  /// Take the first bytes that arrive as the request, whatever they are,
  /// instead of an HTTP request: a SOCKS greeting, say.
  bool raw_request = false;
};

/// Options of a server that speaks TLS as `identity` before `script`.
inline ServerOptions tlsServer(const Identity& identity, Script script) {
  ServerOptions options;
  options.script = std::move(script);
  options.tls = identity;
  return options;
}

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  explicit ScriptedServer(ServerOptions options);
  /// Stops the server if stop() was not called.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  /// False when the port could not be bound (then nothing else works).
  bool listening() const { return listener_.listening(); }
  std::uint16_t port() const { return listener_.port(); }
  /// "http://127.0.0.1:<port>" (or "https://..." with TLS) + `path`.
  std::string url(const std::string& path = "") const;

  /// Ends held connections and pauses, waits for the server's thread, and
  /// counts the connections still waiting to be accepted. Call it before
  /// reading connections() or requests().
  void stop();
  /// Every TCP connection the server saw.
  int connections() const;
  /// The raw bytes of each request (head and body) in order of arrival;
  /// a connection on which nothing arrived adds none.
  std::vector<std::string> requests() const;

 private:
  void handle(ScopedFd fd);

  ServerOptions options_;
  void* tls_context_ = nullptr;  // SSL_CTX*, kept out of this header
  LoopbackListener listener_;

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

/// "HTTP/1.1 200 OK" with Content-Length and `headers` (each ending in
/// "\r\n"), then `body`.
std::string replyWithBody(const std::string& body,
                          const std::string& headers = "", int status = 200);

/// The fields of an HTTP/2 head: lower-case names and their values.
using H2Fields = std::vector<std::pair<std::string, std::string>>;

/// A reply head on stream 1 (the client's first request): ":status" and
/// `fields`, in a HEADERS frame and as many CONTINUATION frames as the
/// client's largest frame (16,384 bytes) needs, every field a literal
/// without indexing; with END_STREAM when `end_stream`.
std::string h2ReplyHead(int status, const H2Fields& fields, bool end_stream);
/// A DATA frame of `bytes` (at most 16,384) on stream 1; with END_STREAM
/// when `end_stream`.
std::string h2Data(std::string_view bytes, bool end_stream);
/// RST_STREAM on stream 1 with `error_code` (0 is NO_ERROR).
std::string h2Reset(std::uint32_t error_code);

/// The protocol a scripted server speaks: HTTP/1.1, or HTTP/2 (over TLS
/// only, ServerOptions::http2).
enum class Protocol { kHttp11, kHttp2 };

inline const char* protocolName(Protocol protocol) {
  return protocol == Protocol::kHttp2 ? "HTTP/2" : "HTTP/1.1";
}

/// A 200 reply to `body`, gzip-coded with `gzip`, whole, for one send:
/// over HTTP/1.1 with Content-Length, over HTTP/2 a head with its
/// content-length and DATA frames of 16 KiB, the last ending the stream.
std::string wholeReply(Protocol protocol, const std::string& body, bool gzip);

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_SCRIPTED_SERVER_H_
