// What the test servers of our own share: descriptors that close
// themselves, the loopback address, and a listener on 127.0.0.1 whose
// thread hands each connection to its owner until it is stopped.
#ifndef VELQUARN_TESTING_LOOPBACK_H_
#define VELQUARN_TESTING_LOOPBACK_H_

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace velquarn::testing {

/// A file descriptor, closed when this object goes; -1 holds none.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// 127.0.0.1 at `port` (0: any free port, for bind).
sockaddr_in loopbackAddress(std::uint16_t port);
/// [::1] at `port`.
sockaddr_in6 loopbackAddress6(std::uint16_t port);

/// A TCP connection to 127.0.0.1:`port` ([::1] with `ipv6`), or an
/// invalid descriptor when nothing accepts there.
ScopedFd connectLoopback(std::uint16_t port, bool ipv6 = false);

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

/// Waits until something accepts connections on 127.0.0.1:`port`; false
/// after `timeout`.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout);

/// Sends all of `bytes`, never raising SIGPIPE; false when the peer is
/// gone or the socket fails.
bool sendAll(int fd, std::string_view bytes);

/// A TCP listener on 127.0.0.1 with a thread of its own that accepts one
/// connection at a time and hands it to the handler. stop() wakes every
/// wait made through waitReadable() and pause(), so that a handler that
/// holds a connection gives way.
class LoopbackListener {
 public:
  using Handler = std::function<void(ScopedFd connection)>;

  /// Listens on `port` (0 picks a free one); see listening().
  explicit LoopbackListener(std::uint16_t port = 0);
  /// Stops if stop() was not called.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  /// False when the port could not be bound (then start() does nothing).
  bool listening() const { return listen_fd_.valid(); }
  std::uint16_t port() const { return port_; }

  /// Starts the thread that accepts connections and runs `handler` on
  /// each, one after the other. Call it once.
  void start(Handler handler);
  /// Wakes the handler's waits, waits for the thread, and counts the
  /// connections still waiting to be accepted. Later calls do nothing.
  void stop();
  /// Every TCP connection the listener saw, accepted or left queued.
  int connections() const;

  /// Blocks until `fd` has data or is closed (true), or stop() is called
  /// (false).
  bool waitReadable(int fd) const;
  /// Waits `pause`; false when stop() is called meanwhile.
  bool pause(std::chrono::milliseconds pause) const;
  /// Becomes readable when stop() is called: for a handler's own poll of
  /// several descriptors.
  int stopFd() const { return stop_read_.get(); }

 private:
  void serve(const Handler& handler);

  ScopedFd listen_fd_;
  ScopedFd stop_read_;
  ScopedFd stop_write_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool stopped_ = false;

  mutable std::mutex mutex_;
  int connections_ = 0;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_LOOPBACK_H_
