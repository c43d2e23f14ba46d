// Runs the built program as a child process, for what only a process
// shows: the exit status, the standard-error line and the raw output.
#ifndef VELQUARN_TESTING_CHILD_PROCESS_H_
#define VELQUARN_TESTING_CHILD_PROCESS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velquarn::testing {

struct ChildOptions {
  /// Arguments after the program name.
  std::vector<std::string> arguments;
  /// The child's whole environment, as "NAME=value" entries.
  std::vector<std::string> environment;
  /// Bytes offered on standard input; the pipe is closed after them.
  std::string input;
  /// How standard output reaches the child.
  enum class Output {
    kCaptured,    // a pipe that the parent drains
    kClosed,      // descriptor 1 closed before exec
    kBrokenPipe,  // a pipe whose reading end is already closed
  } output = Output::kCaptured;
  /// When not 0, the child's soft limit on its address space (RLIMIT_AS),
  /// in bytes, set before exec.
  std::size_t address_space_limit = 0;
  /// When not 0, SIGINT is sent to the child this long after it started,
  /// as a terminal does on Ctrl-C (Wine turns it into CTRL_C_EVENT).
  std::chrono::milliseconds interrupt_after{0};
};

struct ChildResult {
  int exit_status = -1;  // -1 when the child died by a signal
  int signal = 0;        // the signal that ended it, else 0
  std::string output;
  std::string error;
};

/// Starts `program` with `options`, waits for it and returns what it did.
ChildResult runChild(const std::string& program, const ChildOptions& options);

/// The path of the program under test: $VELQUARN_PROGRAM when set (for a
/// Windows build, a launcher that runs velquarn.exe under Wine), else the
/// program of this build.
std::string programPath();

/// True when the program under test is a Windows build
/// (VELQUARN_PROGRAM_OS=windows), whose system errors use Windows' words.
bool programIsWindows();

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_CHILD_PROCESS_H_
