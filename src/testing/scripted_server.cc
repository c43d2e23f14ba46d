/*
 * Accepts loopback connections through a LoopbackListener, collects what the client sends and
 * plays scripted steps back at it. The constructor prepares any TLS context and starts the
 * listener last; from then on accepted descriptors reach handle(), which wraps them in a
 * Connection, does the handshake if there is a context, reads a request (raw, HTTP/2 or HTTP/1.1)
 * and walks the script. Connection reports a close, an error and a server stop alike, as a read of
 * 0 bytes, so the loops above it need one exit test. Requests are stored under mutex_, because
 * they are read from other threads. The reply builders at the end make bytes for send steps and
 * share the frame helpers with the reading side.
 */
#include "scripted_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bodies.h"

namespace velquarn::testing {
namespace {

// Bounds the memory that one request can take (67,108,864 bytes). The readers stop collecting
// there and return what they have.
constexpr std::size_t kRequestLimit = 64 * 1024 * 1024;

/// Picks "h2" when the client offers it; otherwise no protocol, and the
/// client falls back to HTTP/1.1.
int selectHttp2(SSL*, const unsigned char** selected,
                unsigned char* selected_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
  // ALPN lists put a length byte before each name, hence the 2. The array is static because the
  // chosen name may point into it after this function has returned.
  static const unsigned char kH2[] = {2, 'h', '2'};
  unsigned char* choice = nullptr;
  if (SSL_select_next_proto(&choice, selected_length, kH2, sizeof kH2, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    // Without a match OpenSSL still sets a fallback in `choice`, so it is not passed on. NOACK
    // lets the handshake go on without ALPN, where a fatal alert would end it.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *selected = choice;
  return SSL_TLSEXT_ERR_OK;
}

// The caller owns the returned context and frees it with SSL_CTX_free. An identity that does not
// parse, or whose key does not fit its certificate, aborts the whole test program.
SSL_CTX* newTlsContext(const Identity& identity, bool http2) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) std::abort();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The server takes whatever key a test hands it, a weak one included:
  // what is under test is whether the client accepts it.
  SSL_CTX_set_security_level(context, 0);
  if (http2) SSL_CTX_set_alpn_select_cb(context, selectHttp2, nullptr);
  BIO* certificate_bio =
      BIO_new_mem_buf(identity.certificate_pem.data(),
                      static_cast<int>(identity.certificate_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(),
                                 static_cast<int>(identity.key_pem.size()));
  // Reads the first certificate in the PEM text, which must be the leaf. The BIO then stands at
  // the next one, where the loop below goes on.
  X509* certificate =
      PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (certificate == nullptr || key == nullptr ||
      SSL_CTX_use_certificate(context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1) {
    std::abort();
  }
  X509_free(certificate);
  // Intermediates after the leaf go out with it.
  while (X509* intermediate =
             PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr)) {
    // On success add0 takes over the reference, so the intermediate must not be freed here. The
    // leaf and the key are different: the context takes its own references to them, and ours are
    // released.
    if (SSL_CTX_add0_chain_cert(context, intermediate) != 1) std::abort();
  }
  // The loop ends on a read that fails for want of another certificate, which leaves an error in
  // this thread's OpenSSL queue. Left there, it could be taken for the failure of a later call.
  ERR_clear_error();
  EVP_PKEY_free(key);
  BIO_free(certificate_bio);
  BIO_free(key_bio);
  return context;
}

/// One accepted connection, plain or TLS, with reads that give way when
/// the server stops.
class Connection {
 public:
  // Takes ownership of the descriptor but only refers to the listener, which must outlive the
  // connection.
  Connection(ScopedFd fd, const LoopbackListener& listener)
      : fd_(std::move(fd)), listener_(listener) {}
  ~Connection() {
    // Runs before fd_ is destroyed, so the descriptor outlasts the SSL object that uses it.
    // SSL_set_fd does not hand over ownership, so SSL_free leaves the closing to fd_.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool startTls(SSL_CTX* context) {
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_.get());
    // Waiting here first lets a server stop end a connection whose client never says anything,
    // which SSL_accept on its own would sit through.
    if (!waitReadable()) return false;
    return SSL_accept(ssl_) == 1;
  }

  /// Blocks until the connection has data or is closed (true), or the
  /// server stops (false).
  bool waitReadable() {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable. Without this
    // test the wait could block while data lies ready.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    return listener_.waitReadable(fd_.get());
  }

  /// Reads what is there; 0 at the end or on an error or a stop.
  std::size_t read(char* buffer, std::size_t capacity) {
    if (!waitReadable()) return 0;
    if (ssl_ != nullptr) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(capacity));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ssize_t n = ::recv(fd_.get(), buffer, capacity, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  bool writeAll(const std::string& bytes) {
    if (ssl_ == nullptr) return sendAll(fd_.get(), bytes);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // SSL_write takes its length as an int, so long replies go out in pieces of at most 1 MiB.
      std::size_t piece = std::min<std::size_t>(bytes.size() - done, 1 << 20);
      int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(piece));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  /// Waits `pause`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds pause) { return listener_.pause(pause); }

  void closeInOrder() {
    // Sends the TLS close_notify ahead of the FIN, so that the client can tell a finished stream
    // from a truncated one. The descriptor itself is closed when the Connection is destroyed.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_.get(), SHUT_WR);
  }

  void reset() {
    // Lingering switched on with a timeout of 0 makes the close send a RST and drop unsent data,
    // where a plain close would send a FIN.
    linger hard = {1, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd_.reset();
  }

 private:
  ScopedFd fd_;
  const LoopbackListener& listener_;
  SSL* ssl_ = nullptr;
};

// Looks only after a "\r\n", so the request line is never matched. The name is compared without
// regard to case, the first match wins, and a head without the field gives 0, meaning no body.
std::size_t contentLengthOf(const std::string& head) {
  std::size_t position = 0;
  while ((position = head.find("\r\n", position)) != std::string::npos) {
    position += 2;
    static const char kName[] = "content-length:";
    // Keeps the comparison inside the string. Later lines have even fewer bytes left, so the
    // search can end here.
    if (head.size() - position < sizeof kName - 1) break;
    if (strncasecmp(head.data() + position, kName, sizeof kName - 1) == 0) {
      return std::strtoull(head.c_str() + position + sizeof kName - 1, nullptr,
                           10);
    }
  }
  return 0;
}

/// The request head and the body its Content-Length announces, or what
/// arrived of them before the client closed.
std::string readRequest(Connection& connection) {
  std::string request;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = kRequestLimit;
  while (request.size() < wanted) {
    std::size_t n = connection.read(buffer, sizeof buffer);
    if (n == 0) break;
    request.append(buffer, n);
    if (head_end == std::string::npos) {
      // Searches from the start each time, so a blank line split between two reads is still found.
      head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // With the blank line found at 100 and a Content-Length of 50, 100 + 4 + 50 = 154 bytes
        // are wanted. The `+ 2` keeps the line end of the last field in the head. Bytes beyond the
        // total that came in the same read stay in the result.
        wanted = std::min(
            kRequestLimit,
            head_end + 4 + contentLengthOf(request.substr(0, head_end + 2)));
      }
    }
  }
  return request;
}

// HTTP/2 frame types and flags (RFC 9113, section 6).
constexpr std::uint8_t kDataFrame = 0x0;
constexpr std::uint8_t kHeadersFrame = 0x1;
constexpr std::uint8_t kResetFrame = 0x3;
constexpr std::uint8_t kSettingsFrame = 0x4;
constexpr std::uint8_t kContinuationFrame = 0x9;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint8_t kEndHeaders = 0x4;
/// The largest frame payload a peer takes unless it says otherwise.
constexpr std::size_t kDefaultFrameSize = 16384;
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Lays out the 9-byte header, high bytes first, then the payload: 16,384 bytes give the length 00
// 40 00. The length has 24 bits, so a payload must be shorter than 16 MiB. The mask clears the
// reserved bit above the 31-bit stream number.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  const std::size_t size = payload.size();
  std::string bytes = {
      static_cast<char>(size >> 16),   static_cast<char>(size >> 8),
      static_cast<char>(size),         static_cast<char>(type),
      static_cast<char>(flags),        static_cast<char>((stream >> 24) & 0x7f),
      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
      static_cast<char>(stream)};
  bytes.append(payload);
  return bytes;
}

/// An HPACK integer with a `prefix_bits` prefix (RFC 7541, section 5.1);
/// the bits above the prefix in the first byte are left 0.
void appendHpackInteger(std::string& out, std::size_t value, int prefix_bits) {
  const std::size_t limit = (std::size_t{1} << prefix_bits) - 1;
  if (value < limit) {
    out += static_cast<char>(value);
    return;
  }
  // A full prefix says that more bytes follow, seven bits each, lowest first. With 7 prefix bits,
  // 300 leaves 173 after 127 and becomes 127, 0x80 | 45, 1; exactly 127 becomes 127, 0.
  out += static_cast<char>(limit);
  for (value -= limit; value >= 128; value /= 128) {
    out += static_cast<char>(0x80 | (value % 128));
  }
  out += static_cast<char>(value);
}

/// "Literal Header Field without Indexing -- New Name", no Huffman coding.
void appendLiteralField(std::string& out, std::string_view name,
                        std::string_view value) {
  out += '\0';
  // A 7-bit prefix leaves the top bit, the Huffman flag, at 0, so the text is read as it stands.
  appendHpackInteger(out, name.size(), 7);
  out.append(name);
  appendHpackInteger(out, value.size(), 7);
  out.append(value);
}

/// The client preface and frames up to the end of the client's first
/// stream, or what arrived before the client closed. Every SETTINGS frame
/// of the client is acknowledged on the way.
std::string readHttp2Request(Connection& connection) {
  std::string request;
  std::size_t parsed = 0;  // up to the start of the next frame
  char buffer[65536];
  for (;;) {
    // `parsed` stays 0 until the whole preface is in, which keeps the frame loop below from
    // running. The preface is skipped by its length, 24 bytes.
    if (parsed == 0 && request.size() >= kClientPreface.size()) {
      parsed = kClientPreface.size();
    }
    while (parsed > 0 && request.size() - parsed >= kFrameHeaderSize) {
      const auto* header =
          reinterpret_cast<const unsigned char*>(request.data() + parsed);
      const std::size_t size = (std::size_t{header[0]} << 16) |
                               (std::size_t{header[1]} << 8) | header[2];
      // An incomplete frame leaves `parsed` at its start, so its header is read again after more
      // bytes arrive. `header` is taken afresh each time because append() may move the buffer.
      if (request.size() - parsed < kFrameHeaderSize + size) break;
      const std::uint8_t type = header[3];
      const std::uint8_t flags = header[4];
      parsed += kFrameHeaderSize + size;
      // Only the client's own settings are answered; its acknowledgement of ours must not be
      // acknowledged in turn.
      if (type == kSettingsFrame && (flags & kAck) == 0 &&
          !connection.writeAll(frame(kSettingsFrame, kAck, 0, ""))) {
        return request;
      }
      // The type has to be tested too: END_STREAM and the SETTINGS ACK are the same bit, 0x1.
      if ((type == kHeadersFrame || type == kDataFrame) &&
          (flags & kEndStream) != 0) {
        return request;
      }
    }
    std::size_t n = connection.read(buffer, sizeof buffer);
    if (n == 0 || request.size() > kRequestLimit) return request;
    request.append(buffer, n);
  }
}

}  // namespace

ScriptedServer::ScriptedServer(Script script)
    : ScriptedServer(ServerOptions{std::move(script), {}, false, 0}) {}

ScriptedServer::ScriptedServer(ServerOptions options)
    : options_(std::move(options)), listener_(options_.port) {
  // Leaves tls_context_ null and no thread started; the destructor copes with both.
  if (!listener_.listening()) return;
  if (options_.tls) {
    tls_context_ = newTlsContext(*options_.tls, options_.http2);
  }
  // Comes last because handle() runs on the listener's side and reads tls_context_ without a lock.
  listener_.start([this](ScopedFd fd) { handle(std::move(fd)); });
}

ScriptedServer::~ScriptedServer() {
  // Must come first: handle() uses the TLS context, the mutex and the recorded requests, and the
  // latter two are destroyed before listener_, being declared after it.
  stop();
  if (tls_context_ != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
  }
}

std::string ScriptedServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port()) + path;
}

void ScriptedServer::stop() { listener_.stop(); }

int ScriptedServer::connections() const { return listener_.connections(); }

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Every return closes the connection, since the Connection owns the descriptor and is local.
void ScriptedServer::handle(ScopedFd fd) {
  Connection connection(std::move(fd), listener_);
  if (options_.stall_before_tls) {
    // Swallow the ClientHello and answer nothing.
    char buffer[4096];
    while (connection.read(buffer, sizeof buffer) > 0) {
    }
    return;
  }
  if (tls_context_ != nullptr &&
      !connection.startTls(static_cast<SSL_CTX*>(tls_context_))) {
    return;
  }
  std::string request;
  if (options_.raw_request) {
    char buffer[65536];
    request.assign(buffer, connection.read(buffer, sizeof buffer));
  } else if (options_.http2) {
    // The server's SETTINGS come first, before it has read anything.
    if (!connection.writeAll(frame(kSettingsFrame, 0, 0, ""))) return;
    // May be partial or empty if the client closed early; the script is played all the same.
    request = readHttp2Request(connection);
  } else {
    request = readRequest(connection);
  }
  // Where this connection's request is kept, once something arrived.
  std::optional<std::size_t> recorded;
  // Bytes of one connection share one entry, created by the first that arrive. An index is kept,
  // not a reference, because requests_ may reallocate as it grows.
  auto record = [this, &recorded](std::string_view bytes) {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    if (!recorded) {
      recorded = requests_.size();
      requests_.emplace_back();
    }
    requests_[*recorded].append(bytes);
  };
  record(request);
  for (const Step& step : options_.script) {
    switch (step.kind) {
      case Step::Kind::kSend:
        if (!connection.writeAll(step.bytes)) return;
        break;
      case Step::Kind::kPause:
        if (!connection.pause(step.pause)) return;
        break;
      case Step::Kind::kClose:
        connection.closeInOrder();
        return;
      case Step::Kind::kReset:
        connection.reset();
        return;
      case Step::Kind::kHold: {
        char buffer[4096];
        // What the client sends during a hold is drained and not recorded, unlike in kReceive.
        while (connection.read(buffer, sizeof buffer) > 0) {
        }
        return;
      }
      case Step::Kind::kReceive: {
        char buffer[65536];
        // Takes a single read, so a message that arrives in two parts needs two such steps.
        std::size_t n = connection.read(buffer, sizeof buffer);
        if (n == 0) return;
        record(std::string_view(buffer, n));
        break;
      }
    }
  }
  // A script that runs out ends as if by kClose.
  connection.closeInOrder();
}

// The reason phrase is "Scripted" for any status. `headers` must bring its own line ends, as the
// "\r\n" after it is the blank line: body "hi" gives "Content-Length: 2", an empty line, then
// "hi".
std::string replyWithBody(const std::string& body, const std::string& headers,
                          int status) {
  return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "\r\n" + body;
}

std::string h2ReplyHead(int status, const H2Fields& fields, bool end_stream) {
  std::string block;
  // Pseudo-fields have to come before the ordinary ones.
  appendLiteralField(block, ":status", std::to_string(status));
  for (const auto& [name, value] : fields) {
    appendLiteralField(block, name, value);
  }
  std::string frames;
  std::string_view rest = block;
  bool first = true;
  do {
    std::string_view piece = rest.substr(0, kDefaultFrameSize);
    rest.remove_prefix(piece.size());
    // Only the last piece carries END_HEADERS. A block of 40,000 bytes becomes a HEADERS frame of
    // 16,384, then CONTINUATION frames of 16,384 and 7,232.
    std::uint8_t flags = rest.empty() ? kEndHeaders : 0;
    // END_STREAM belongs on the HEADERS frame even when CONTINUATION frames follow, since those do
    // not define it.
    if (first && end_stream) flags |= kEndStream;
    frames +=
        frame(first ? kHeadersFrame : kContinuationFrame, flags, 1, piece);
    first = false;
  } while (!rest.empty());
  return frames;
}

std::string h2Data(std::string_view bytes, bool end_stream) {
  return frame(kDataFrame, end_stream ? kEndStream : 0, 1, bytes);
}

std::string h2Reset(std::uint32_t error_code) {
  // The code goes out as four bytes, highest first: 8 becomes 00 00 00 08.
  const std::string payload = {
      static_cast<char>(error_code >> 24), static_cast<char>(error_code >> 16),
      static_cast<char>(error_code >> 8), static_cast<char>(error_code)};
  return frame(kResetFrame, 0, 1, payload);
}

std::string wholeReply(Protocol protocol, const std::string& body, bool gzip) {
  const std::string sent = gzip ? gzipped(body) : body;
  if (protocol == Protocol::kHttp11) {
    return replyWithBody(sent, gzip ? "Content-Encoding: gzip\r\n" : "");
  }
  // Both protocols announce the length of the bytes sent, so with gzip it is the compressed size.
  H2Fields fields = {{"content-length", std::to_string(sent.size())}};
  if (gzip) fields.emplace_back("content-encoding", "gzip");
  std::string frames = h2ReplyHead(200, fields, false);
  for (std::size_t at = 0; at < sent.size(); at += 16 * 1024) {
    std::string_view piece = std::string_view(sent).substr(at, 16 * 1024);
    // A body of 40,000 bytes goes out as 16,384, 16,384 and 7,232; only the third piece reaches
    // the end and sets END_STREAM.
    frames += h2Data(piece, at + piece.size() == sent.size());
  }
  return frames;
}

}  // namespace velquarn::testing
