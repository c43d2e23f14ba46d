/*
 * Gives tests loopback sockets and a listener that serves one connection at a time. The
 * constructor already listens, so clients can queue before start() runs the accept thread. That
 * thread, and a handler that uses waitReadable() or pause(), also watches a pipe; stop() writes
 * one byte to it, joins the thread and then counts what is still queued. The mutex guards the
 * connection count.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velquarn::testing {

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then hold none.
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void ScopedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

sockaddr_in6 loopbackAddress6(std::uint16_t port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  return address;
}

ScopedFd connectLoopback(std::uint16_t port, bool ipv6) {
  ScopedFd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  const sockaddr_in address = loopbackAddress(port);
  const sockaddr_in6 address6 = loopbackAddress6(port);
  const int connected =
      ipv6 ? connect(fd.get(), reinterpret_cast<const sockaddr*>(&address6),
                     sizeof address6)
           : connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address);
  if (connected != 0) fd.reset();
  return fd;
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket
// closes on return, so another process can take the port before the caller does.
std::uint16_t freeLoopbackPort() {
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (!fd.valid() ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    std::abort();
  }
  return ntohs(address.sin_port);
}

bool waitForListener(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Each successful probe is a real connection, closed at once; a LoopbackListener on that port
  // would count it.
  while (!connectLoopback(port).valid()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may take only part: if 3 of 10 bytes went out, the next round sends the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LoopbackListener::LoopbackListener(std::uint16_t port) {
  // A client that hangs up mid-reply must end a write, not the test.
  signal(SIGPIPE, SIG_IGN);
  ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  sockaddr_in address = loopbackAddress(port);
  socklen_t length = sizeof address;
  int stop_pipe[2];
  if (!fd.valid() ||
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(fd.get(), 16) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      pipe2(stop_pipe, O_CLOEXEC) != 0) {
    // Marked as stopped so that stop() returns early and never touches descriptors that were not
    // set.
    stopped_ = true;
    return;
  }
  stop_read_.reset(stop_pipe[0]);
  stop_write_.reset(stop_pipe[1]);
  listen_fd_ = std::move(fd);
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::start(Handler handler) {
  if (!listening() || thread_.joinable()) return;
  thread_ =
      std::thread([this, handler = std::move(handler)] { serve(handler); });
}

// Must not be called from the handler, which runs on the thread joined here.
void LoopbackListener::stop() {
  if (stopped_) return;
  // The byte written next is not read back, so the pipe stays readable and later waits end at once
  // too.
  stopped_ = true;
  (void)!::write(stop_write_.get(), "x", 1);
  if (thread_.joinable()) thread_.join();
  // Connections the thread never took are connections all the same.
  fcntl(listen_fd_.get(), F_SETFL, O_NONBLOCK);
  // The thread is gone, so nothing else accepts now. Being non-blocking, accept() fails once the
  // queue is empty, which ends the loop.
  for (int fd; (fd = accept(listen_fd_.get(), nullptr, nullptr)) >= 0;) {
    ::close(fd);
    std::lock_guard lock(mutex_);
    ++connections_;
  }
}

int LoopbackListener::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool LoopbackListener::waitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins even when `fd` is ready as well.
    return n >= 0 && fds[1].revents == 0;
  }
}

bool LoopbackListener::pause(std::chrono::milliseconds pause) const {
  pollfd fd = {stop_read_.get(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(pause.count())) == 0;
}

void LoopbackListener::serve(const Handler& handler) {
  for (;;) {
    if (!waitReadable(listen_fd_.get())) return;
    ScopedFd connection(
        accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    {
      // Counted before the handler runs, so connections() includes the one being served.
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    handler(std::move(connection));
  }
}

}  // namespace velquarn::testing
