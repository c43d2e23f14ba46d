// Other programs beside the tests: the built program run to its end, for
// what only a process shows (the exit status, the standard-error line, the
// raw output), and servers left running while a test talks to them (the
// stand-in, an HTTP/2 server, a proxy), each stopped with its object.
#ifndef VELQUARN_TESTING_PROCESS_H_
#define VELQUARN_TESTING_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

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
  /// O_NONBLOCK set on the child's end of the input or output pipe, as a
  /// parent may hand it over (only with Output::kCaptured for the output).
  bool nonblocking_input = false;
  bool nonblocking_output = false;
  /// How long after the start the parent begins to write the input, and to
  /// read the output: a late writer, a slow reader.
  std::chrono::milliseconds input_delay{0};
  std::chrono::milliseconds output_delay{0};
  /// The reader's pause after each read of the output: a slow reader.
  std::chrono::milliseconds output_pause{0};
  /// Standard error as a non-blocking pipe that the parent fills before the
  /// start and drains only after `error_delay`: a reader that is behind.
  /// The filling is left out of the result.
  bool full_nonblocking_error = false;
  std::chrono::milliseconds error_delay{0};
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

/// What the program under test is given in one run: its command, the
/// service it talks to, the rest of its environment and its input. Nothing
/// of the test's own environment reaches it. (Every field has an
/// initializer, so that GCC does not warn of one that a designated
/// initializer leaves out.)
struct ProgramRun {
  /// Arguments after the program name.
  std::vector<std::string> arguments = {"models"};
  /// VELQUARN_BASE_URL and VELQUARN_API_KEY; each left unset when empty.
  std::string base_url{};
  std::string key{};
  /// Further "NAME=value" entries, after those two.
  std::vector<std::string> environment{};
  /// Bytes offered on standard input.
  std::string input{};
};

/// The options of a child that runs the program as `run` says. The other
/// fields (how the output is read, delays, limits) keep their defaults for
/// the caller to change before runChild or one of the runners that mount a
/// store (system_store.h).
ChildOptions programOptions(const ProgramRun& run);

/// Runs the program under test (programPath()) with programOptions(run).
ChildResult runProgram(const ProgramRun& run);

/// The path of the program under test: $VELQUARN_PROGRAM when set (for a
/// Windows build, a launcher that runs velquarn.exe under Wine; for a build
/// for another processor, one that runs it under qemu), else the program
/// of this build.
std::string programPath();

/// The executable file of the program under test: $VELQUARN_PROGRAM_FILE
/// when programPath() is a launcher that runs it under an emulator, else
/// programPath() itself.
std::string programFile();

/// The path of the program built with the short deadline of
/// testing/short_deadline.h:
/// $VELQUARN_SHORT_DEADLINE_PROGRAM when set (a launcher, as for
/// VELQUARN_PROGRAM), else the one of this build.
std::string shortDeadlineProgramPath();

/// The path of the stand-in of the service: $VELQUARN_STANDIN when set,
/// else the one of this build.
std::string standinPath();

/// True when the program under test is a Windows build
/// (VELQUARN_PROGRAM_OS=windows), whose system errors use Windows' words.
bool programIsWindows();

/// The emulator that the program under test runs in, as
/// $VELQUARN_PROGRAM_EMULATOR names it (qemu-aarch64 for linux-aarch64),
/// or "" when it runs on this machine's processor.
std::string programEmulator();

/// True when `program` is found in PATH.
bool programAvailable(const std::string& program);

/// A program started with `arguments` (the first is looked up in PATH
/// unless it holds a slash) and left running, its standard input empty
/// and its standard output and error going to `log_path`, or its standard
/// error to `error_log_path` when that is not empty. The destructor stops
/// it with SIGTERM if it still runs.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& arguments,
              const std::string& log_path,
              const std::string& error_log_path = "");
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// Everything the program has written to `log_path` so far.
  std::string log() const;
  /// Waits until the log holds `text`; false after `timeout`, or at once
  /// when the program has ended without writing it.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout);
  /// Sends `signal` unless the program has ended already, and waits for
  /// it. Returns its exit status, or -1 when a signal ended it or it never
  /// started. Later calls return the same.
  int stop(int signal = SIGTERM);

 private:
  /// True while the program runs; records its end once it has.
  bool running();

  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_status_ = -1;
  std::string log_path_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_PROCESS_H_
