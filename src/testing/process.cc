/*
 * Runs programs as child processes in two ways. runChild() forks, feeds input and collects output
 * and error through three pipes in one poll loop, then reaps the child, so the caller blocks until
 * it has ended; runProgram() does this with options built from a ProgramRun. PeerProcess instead
 * leaves a helper running beside the test with its output in a log file, which waitForLog()
 * rereads. Its running() and stop() share a record of whether the child was reaped, so that
 * happens once.
 */
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

namespace velquarn::testing {
namespace {

void closeIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  // The -1 marks the stream as finished for the poll loop and makes a second call harmless.
  fd = -1;
}

// The flag belongs to the open file, not the descriptor, so it still holds after the child's
// dup2().
void setNonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) std::abort();
}

/// `program` and `arguments` as exec takes them; the strings must outlive
/// the vector.
std::vector<char*> argumentVector(const std::string& program,
                                  std::span<const std::string> arguments) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  // exec finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  return argv;
}

/// Waits for `pid` to end and returns its exit status, or -1 when a
/// signal ended it; `signal` gets that signal, or 0.
int reap(pid_t pid, int* signal = nullptr) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

#ifndef VELQUARN_PROGRAM_PATH
// Used when the build defines no path. runChild() calls execve(), which does not search PATH, so a
// bare name is looked up in the working directory.
#define VELQUARN_PROGRAM_PATH "velquarn"
#endif
#ifndef VELQUARN_SHORT_DEADLINE_PROGRAM_PATH
#define VELQUARN_SHORT_DEADLINE_PROGRAM_PATH "velquarn-short-deadline"
#endif
#ifndef VELQUARN_STANDIN_PATH
#define VELQUARN_STANDIN_PATH "velquarn-standin"
#endif

// The environment variable wins over the built-in path, even when it is set but empty.
std::string programPath() {
  const char* path = std::getenv("VELQUARN_PROGRAM");
  return path != nullptr ? path : VELQUARN_PROGRAM_PATH;
}

std::string programFile() {
  const char* file = std::getenv("VELQUARN_PROGRAM_FILE");
  return file != nullptr ? file : programPath();
}

std::string shortDeadlineProgramPath() {
  const char* path = std::getenv("VELQUARN_SHORT_DEADLINE_PROGRAM");
  return path != nullptr ? path : VELQUARN_SHORT_DEADLINE_PROGRAM_PATH;
}

std::string standinPath() {
  const char* path = std::getenv("VELQUARN_STANDIN");
  return path != nullptr ? path : VELQUARN_STANDIN_PATH;
}

bool programIsWindows() {
  const char* os = std::getenv("VELQUARN_PROGRAM_OS");
  return os != nullptr && std::string(os) == "windows";
}

std::string programEmulator() {
  const char* emulator = std::getenv("VELQUARN_PROGRAM_EMULATOR");
  return emulator != nullptr ? emulator : "";
}

ChildResult runChild(const std::string& program, const ChildOptions& options) {
  // Writing to a child that has closed its input must fail with EPIPE, not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back the end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  // On the child's ends: the parent's own ends are open files of their own.
  if (options.nonblocking_input) setNonblocking(in[0]);
  if (options.nonblocking_output) setNonblocking(out[1]);
  std::size_t error_filling = 0;
  if (options.full_nonblocking_error) {
    setNonblocking(err[1]);
    // Fills the pipe until a write fails, so the child's first write to its error stream finds no
    // room. A pipe of 65536 bytes takes 16 such writes. The count lets the dots be cut from the
    // result later.
    const std::string filling(4096, '.');
    for (;;) {
      ssize_t w = write(err[1], filling.data(), filling.size());
      if (w <= 0) break;
      error_filling += static_cast<std::size_t>(w);
    }
  }
  // Closed before the fork, so that the child's very first write already
  // meets a pipe without a reader.
  if (options.output == ChildOptions::Output::kBrokenPipe) closeIfOpen(out[0]);
  // Made before the fork: the child of a parent with threads (the scripted
  // servers) must not allocate, since another thread may have held the
  // allocator's lock at the fork, and the child would wait on it forever.
  std::vector<char*> argv = argumentVector(program, options.arguments);
  // The child gets just these variables and inherits nothing from the parent's environment.
  std::vector<char*> envp;
  for (const auto& e : options.environment) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2() lose close-on-exec, so they survive execve() while the original
    // pipe ends close.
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
    // An ignored signal stays ignored across exec, so the parent's SIG_IGN has to be undone here.
    signal(SIGPIPE, SIG_DFL);
    if (options.address_space_limit != 0) {
      rlimit limit{};
      // Reads the hard limit so that only the soft one changes.
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = options.address_space_limit;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve() failed. _exit() skips the exit handlers and buffers copied from
    // the parent.
    _exit(127);
  }
  // While the parent held a write end itself, read() would never report the end of output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (options.output == ChildOptions::Output::kClosed) closeIfOpen(out[0]);
  int input_fd = in[1];
  // A blocking write of a large input could deadlock: the child stuck on a full output pipe, the
  // parent stuck here instead of draining it.
  fcntl(input_fd, F_SETFL, O_NONBLOCK);
  std::size_t input_sent = 0;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const Clock::time_point input_start = started + options.input_delay;
  const Clock::time_point output_start = started + options.output_delay;
  const Clock::time_point error_start = started + options.error_delay;

  ChildResult result;
  int output_fd = out[0], error_fd = err[0];
  char buffer[65536];
  const Clock::time_point interrupt_at = started + options.interrupt_after;
  bool interrupt_pending = options.interrupt_after.count() > 0;
  // Runs until both output streams have ended; unsent input does not keep it going.
  while (output_fd >= 0 || error_fd >= 0) {
    const Clock::time_point now = Clock::now();
    if (options.input.empty() && now >= input_start) closeIfOpen(input_fd);
    if (interrupt_pending && now >= interrupt_at) {
      kill(pid, SIGINT);
      interrupt_pending = false;
    }
    // Until the next delay or the interrupt is due, or without end when
    // none is pending.
    int timeout_ms = -1;
    for (Clock::time_point start : {input_start, output_start, error_start,
                                    interrupt_pending ? interrupt_at : now}) {
      if (start <= now) continue;
      // Rounded up, since a remainder of 0.4 ms cut to 0 would make poll() spin until the time is
      // due. With delays of 50 and 200 ms ahead, the timeout is 50.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(start - now);
      int ms = static_cast<int>(left.count());
      if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = ms;
    }
    pollfd fds[3];
    int n = 0;
    // A stream whose delay has not passed is left out, so its pipe can fill up. With no stream
    // due, poll() just sleeps until the timeout.
    if (output_fd >= 0 && now >= output_start) {
      fds[n++] = {output_fd, POLLIN, 0};
    }
    if (error_fd >= 0 && now >= error_start) fds[n++] = {error_fd, POLLIN, 0};
    if (input_fd >= 0 && now >= input_start) {
      fds[n++] = {input_fd, POLLOUT, 0};
    }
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
        // EAGAIN means the pipe is full and the rest goes later. Another error, such as EPIPE from
        // a child that stopped reading, drops the rest of the input.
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
      if (fds[i].fd == output_fd) {
        result.output.append(buffer, static_cast<std::size_t>(r));
        // Plays a slow reader; this one thread also serves input and errors, so they wait too.
        std::this_thread::sleep_for(options.output_pause);
      } else {
        result.error.append(buffer, static_cast<std::size_t>(r));
      }
    }
  }
  closeIfOpen(input_fd);
  // Cuts the filling only when the text starts with at least that many dots: after 65536 dots and
  // "error", the first other character is at 65536, and "error" remains. With nothing but dots,
  // npos passes the test as well.
  if (result.error.size() >= error_filling &&
      result.error.find_first_not_of('.') >= error_filling) {
    result.error.erase(0, error_filling);
  }
  // Reaped only after the pipes are drained, as a child blocked on a full pipe would never exit.
  result.exit_status = reap(pid, &result.signal);
  return result;
}

ChildOptions programOptions(const ProgramRun& run) {
  ChildOptions options;
  options.arguments = run.arguments;
  // An empty URL or key leaves its variable unset rather than set to nothing.
  if (!run.base_url.empty()) {
    options.environment.push_back("VELQUARN_BASE_URL=" + run.base_url);
  }
  if (!run.key.empty()) {
    options.environment.push_back("VELQUARN_API_KEY=" + run.key);
  }
  options.environment.insert(options.environment.end(), run.environment.begin(),
                             run.environment.end());
  options.input = run.input;
  return options;
}

ChildResult runProgram(const ProgramRun& run) {
  return runChild(programPath(), programOptions(run));
}

bool programAvailable(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    if (access((directory + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

PeerProcess::PeerProcess(const std::vector<std::string>& arguments,
                         const std::string& log_path,
                         const std::string& error_log_path)
    : log_path_(log_path) {
  if (arguments.empty()) return;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int log_fd = open(log_path.c_str(), flags, 0600);
  // Sharing one descriptor gives both streams one file offset, so they interleave instead of
  // overwriting each other.
  int error_fd = error_log_path.empty()
                     ? log_fd
                     : open(error_log_path.c_str(), flags, 0600);
  if (log_fd >= 0 && error_fd >= 0) {
    std::vector<char*> argv =
        argumentVector(arguments.front(), std::span(arguments).subspan(1));
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      dup2(log_fd, 1);
      dup2(error_fd, 2);
      signal(SIGPIPE, SIG_DFL);
      // Unlike runChild(), this searches PATH and passes on the parent's environment. A program
      // that cannot be run shows up as exit status 127.
      execvp(argv[0], argv.data());
      _exit(127);
    }
    pid_ = pid;
  }
  if (error_fd >= 0 && error_fd != log_fd) close(error_fd);
  if (log_fd >= 0) close(log_fd);
}

PeerProcess::~PeerProcess() { stop(SIGTERM); }

std::string PeerProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool PeerProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child runs. Once it returns the pid, the child is
  // reaped and its status must be kept here.
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ended_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

bool PeerProcess::waitForLog(const std::string& text,
                             std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (log().find(text) == std::string::npos) {
    // What it wrote before it ended is in the log already.
    if (!running()) return log().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Blocks until the child ends. A child already reaped gets no signal, because its pid may belong
// to another process by now. The result is -1 both when nothing was started and when a signal
// ended it.
int PeerProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    kill(pid_, signal);
    exit_status_ = reap(pid_);
    ended_ = true;
  }
  return exit_status_;
}

}  // namespace velquarn::testing
