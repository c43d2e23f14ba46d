// Third-party servers that tests run beside our own (an HTTP/2 server, a
// TLS server that speaks only old versions), each ended with its object.
#ifndef VELQUARN_TESTING_PEER_PROCESS_H_
#define VELQUARN_TESTING_PEER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velquarn::testing {

/// A program started with `arguments` (the first is looked up in PATH),
/// its standard output and error going to `log_path`. The destructor sends
/// it SIGTERM and waits for it.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& arguments,
              const std::string& log_path);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// Everything the program has written so far.
  std::string log() const;
  /// Waits until the log holds `text`; false after `timeout`.
  bool waitForLog(const std::string& text,
                  std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

/// Waits until something accepts connections on 127.0.0.1:`port`; false
/// after `timeout`.
bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout);

/// True when `program` is found in PATH.
bool programAvailable(const std::string& program);

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_PEER_PROCESS_H_
