#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform.h"

namespace velquarn {
namespace {

Error systemError(const char* operation, int error_number) {
  return Error{std::string(operation) + ": " + strerror(error_number)};
}

// The parent may hand over a descriptor with O_NONBLOCK set; the flag
// belongs to the open file, which the parent shares, so it is left as it
// is. Instead a read or write that would block waits here until the
// descriptor is ready, with no time limit, as a blocking one would.
bool wouldBlock(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK;
}

// Waits until `fd` is ready for `events`, or reports, or has an error,
// which the next read or write then gives. Returns errno when the wait
// itself fails, else 0.
int waitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  for (;;) {
    if (poll(&ready, 1, -1) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

class DescriptorSource : public ByteSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  std::optional<Error> read(char* buffer, std::size_t capacity,
                            std::size_t* count) override {
    *count = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, capacity);
      if (n >= 0) {
        *count = static_cast<std::size_t>(n);
        return std::nullopt;
      }
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return systemError("read", errno);
      if (int failure = waitUntilReady(fd_, POLLIN)) {
        return systemError("poll", failure);
      }
    }
  }

 private:
  int fd_;
};

class DescriptorSink : public ByteSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  // Keeps writing until all is taken: a pipe may take less than asked.
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    *written = 0;
    while (*written < size) {
      ssize_t n = ::write(fd_, data + *written, size - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (!wouldBlock(errno)) return systemError("write", errno);
        if (int failure = waitUntilReady(fd_, POLLOUT)) {
          return systemError("poll", failure);
        }
        continue;
      }
      *written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

}  // namespace

void preparePlatform() {
  // A closed standard descriptor would be handed to the next socket, and
  // the reply would be written into the connection. Fill it with /dev/null
  // opened the wrong way round, so that I/O on it still fails.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) _exit(1);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> processArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::string processEnvironment(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value ? value : "";
}

std::unique_ptr<ByteSource> standardInput() {
  return std::make_unique<DescriptorSource>(STDIN_FILENO);
}

std::unique_ptr<ByteSink> standardOutput() {
  return std::make_unique<DescriptorSink>(STDOUT_FILENO);
}

void writeStandardError(std::string_view text) {
  // Allocates nothing: this also reports that memory ran out.
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n =
        ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && !wouldBlock(errno)) ||
               (wouldBlock(errno) &&
                waitUntilReady(STDERR_FILENO, POLLOUT) != 0)) {
      return;
    }
  }
}

}  // namespace velquarn
