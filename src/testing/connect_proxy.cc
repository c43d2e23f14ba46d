/*
 * Plays an HTTP proxy on the loopback interface as its script says. The listener hands each
 * connection to handle(), which reads and records the request head, waits for the scripted delay,
 * then either tunnels to relay_port or sends the fixed answer and collects what the client sends
 * next. The records are shared with the test, so mutex_ guards them.
 */
#include "connect_proxy.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <string_view>

namespace velquarn::testing {

ConnectProxy::ConnectProxy(ProxyScript script) : script_(std::move(script)) {
  // script_ is already set here, before a connection can reach handle().
  listener_.start([this](ScopedFd client) { handle(std::move(client)); });
}

ConnectProxy::~ConnectProxy() { stop(); }

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void ConnectProxy::stop() { listener_.stop(); }

int ConnectProxy::connections() const { return listener_.connections(); }

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::string ConnectProxy::sentAfterAnswer() const {
  std::lock_guard lock(mutex_);
  return after_answer_;
}

/// Reads what `fd` has: the count, or 0 at its end, on an error or when
/// the proxy stops.
std::size_t ConnectProxy::readSome(int fd, char* buffer,
                                   std::size_t capacity) const {
  if (!listener_.waitReadable(fd)) return 0;
  ssize_t n = recv(fd, buffer, capacity, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void ConnectProxy::handle(ScopedFd client) {
  std::string received;
  char buffer[16384];
  std::size_t head_end;
  // Searching all of `received` again finds a blank line split between two reads.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    std::size_t n = readSome(client.get(), buffer, sizeof buffer);
    if (n == 0) break;
    received.append(buffer, n);
  }
  std::string head = received.substr(0, head_end + 4);
  std::string rest =
      head_end == std::string::npos ? "" : received.substr(head_end + 4);
  {
    // Recorded before the delay and the answer, so a client that has its answer can already find
    // its head in heads().
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  if (head_end == std::string::npos) return;
  if (!listener_.pause(script_.delay)) return;

  if (script_.relay_port != 0) {
    relay(client.get(), rest);
    return;
  }
  if (!script_.answer.empty() && !sendAll(client.get(), script_.answer)) {
    return;
  }
  // Reads on until the client closes or the proxy stops; only then does sentAfterAnswer() show
  // these bytes.
  for (std::size_t n;
       (n = readSome(client.get(), buffer, sizeof buffer)) > 0;) {
    rest.append(buffer, n);
  }
  std::lock_guard lock(mutex_);
  after_answer_ += rest;
}

void ConnectProxy::relay(int client, const std::string& early) {
  ScopedFd target = connectLoopback(script_.relay_port);
  if (!target.valid()) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // `early` arrived together with the head, so it must reach the target before anything the loop
  // reads.
  if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
      !sendAll(target.get(), early)) {
    return;
  }
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0},
                     {target.get(), POLLIN, 0},
                     {listener_.stopFd(), POLLIN, 0}};
    // There is no timeout: the listener's stop descriptor is what wakes an idle tunnel.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    // One side is served per turn, the client first; poll reports the other again at once. A
    // hang-up also sets revents, and recv then ends the relay.
    int from = fds[0].revents != 0 ? client : target.get();
    int to = from == client ? target.get() : client;
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 ||
        !sendAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return;
    }
  }
}

}  // namespace velquarn::testing
