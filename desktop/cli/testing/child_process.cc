#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace velquarn::testing {
namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string programPath() {
  const char* path = std::getenv("VELQUARN_PROGRAM");
#ifdef VELQUARN_PROGRAM_PATH
  if (path == nullptr) path = VELQUARN_PROGRAM_PATH;
#endif
  return path ? path : "velquarn";
}

bool programIsWindows() {
  const char* os = std::getenv("VELQUARN_PROGRAM_OS");
  return os != nullptr && std::string(os) == "windows";
}

ChildResult runChild(const std::string& program, const ChildOptions& options) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  // Closed before the fork, so that the child's very first write already
  // meets a pipe without a reader.
  if (options.output == ChildOptions::Output::kBrokenPipe) closeIfOpen(out[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(err[1], 2);
    switch (options.output) {
      case ChildOptions::Output::kCaptured:
        dup2(out[1], 1);
        break;
      case ChildOptions::Output::kClosed:
        close(1);
        break;
      case ChildOptions::Output::kBrokenPipe:
        dup2(out[1], 1);
        break;
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : options.arguments) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : options.environment) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (options.address_space_limit != 0) {
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = options.address_space_limit;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (options.output == ChildOptions::Output::kClosed) closeIfOpen(out[0]);
  int input_fd = in[1];
  fcntl(input_fd, F_SETFL, O_NONBLOCK);
  std::size_t input_sent = 0;
  if (options.input.empty()) closeIfOpen(input_fd);

  ChildResult result;
  int output_fd = out[0], error_fd = err[0];
  char buffer[65536];
  auto interrupt_at =
      std::chrono::steady_clock::now() + options.interrupt_after;
  bool interrupt_pending = options.interrupt_after.count() > 0;
  while (output_fd >= 0 || error_fd >= 0) {
    int timeout_ms = -1;
    if (interrupt_pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          interrupt_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGINT);
        interrupt_pending = false;
      } else {
        timeout_ms = static_cast<int>(left.count()) + 1;
      }
    }
    pollfd fds[3];
    int n = 0;
    if (output_fd >= 0) fds[n++] = {output_fd, POLLIN, 0};
    if (error_fd >= 0) fds[n++] = {error_fd, POLLIN, 0};
    if (input_fd >= 0) fds[n++] = {input_fd, POLLOUT, 0};
    if (poll(fds, n, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input_fd) {
        ssize_t w = write(input_fd, options.input.data() + input_sent,
                          options.input.size() - input_sent);
        if (w > 0) input_sent += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) closeIfOpen(input_fd);
        if (input_sent == options.input.size()) closeIfOpen(input_fd);
        continue;
      }
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r <= 0) {
        if (fds[i].fd == output_fd) {
          closeIfOpen(output_fd);
        } else {
          closeIfOpen(error_fd);
        }
        continue;
      }
      (fds[i].fd == output_fd ? result.output : result.error)
          .append(buffer, static_cast<std::size_t>(r));
    }
  }
  closeIfOpen(input_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace velquarn::testing
