// An HTTP proxy of our own for CONNECT, for fault injection: on 127.0.0.1,
// on a thread of its own, one connection at a time, it records the raw
// head of every request and answers as its script says.
#ifndef VELQUARN_TESTING_CONNECT_PROXY_H_
#define VELQUARN_TESTING_CONNECT_PROXY_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "loopback.h"

namespace velquarn::testing {

/// How the proxy answers, after it has read the head of a request and
/// waited `delay`.
struct ProxyScript {
  /// Sent as the answer; then whatever the client sends next is recorded.
  /// Empty (and no relay): the proxy never answers.
  std::string answer;
  std::chrono::milliseconds delay{0};
  /// When not 0: answer 200 and relay the tunnel to 127.0.0.1 at this
  /// port, whatever host the request names, as if the proxy had resolved
  /// it there.
  std::uint16_t relay_port = 0;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ProxyScript script);
  /// Stops the proxy if stop() was not called.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  /// False when no port could be bound (then nothing else works).
  bool listening() const { return listener_.listening(); }
  std::uint16_t port() const { return listener_.port(); }
  /// "http://127.0.0.1:<port>".
  std::string url() const;

  /// Ends the connections it holds and waits for its thread; counts the
  /// connections still queued. Call it before reading what it saw.
  void stop();
  int connections() const;
  /// The head of each request, up to and including its blank line.
  std::vector<std::string> heads() const;
  /// What clients sent after a scripted answer, all connections together.
  std::string sentAfterAnswer() const;

 private:
  std::size_t readSome(int fd, char* buffer, std::size_t capacity) const;
  void handle(ScopedFd client);
  void relay(int client, const std::string& early);

  ProxyScript script_;
  LoopbackListener listener_;

  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::string after_answer_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_CONNECT_PROXY_H_
