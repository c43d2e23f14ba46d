// The process on Windows: standard handles through ReadFile/WriteFile, and
// arguments and environment through the wide-character API, as UTF-8.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// shellapi.h needs the types that windows.h declares: keep the order.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <algorithm>
#include <cwchar>

#include "platform.h"

namespace velquarn {
namespace {

// The most handed to one ReadFile or WriteFile. Older consoles fail a large
// write outright instead of taking part of it.
constexpr DWORD kLargestTransfer = 32 * 1024;

// A parent may hand over a pipe in PIPE_NOWAIT mode. Such a pipe refuses
// instead of waiting: a write into a full one takes fewer bytes than asked,
// or none, without an error, and a read from an empty one fails with
// ERROR_NO_DATA. The streams then wait and try again, as they would on a
// blocking pipe, with pauses from 1 ms growing to this.
constexpr DWORD kLongestRetryPause = 50;

class RetryPause {
 public:
  void wait() {
    Sleep(pause_);
    pause_ = std::min(pause_ * 2, kLongestRetryPause);
  }
  void reset() { pause_ = 1; }

 private:
  DWORD pause_ = 1;
};

std::string toUtf8(const wchar_t* text, int length) {
  if (length <= 0) return "";
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr,
                                 nullptr);
  if (size <= 0) return "";
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, result.data(), size, nullptr,
                      nullptr);
  return result;
}

std::wstring fromUtf8(const std::string& text) {
  if (text.empty()) return L"";
  int length = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return L"";
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
  return result;
}

// "<operation>: <the system's words>", on one line and without the final
// full stop that Windows puts after its messages.
Error systemError(const char* operation, DWORD code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  if (length > 0 && text != nullptr) {
    words = toUtf8(text, static_cast<int>(length));
  }
  if (text != nullptr) LocalFree(text);
  std::replace(words.begin(), words.end(), '\r', ' ');
  std::replace(words.begin(), words.end(), '\n', ' ');
  while (!words.empty() && (words.back() == ' ' || words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) words = "error " + std::to_string(code);
  return Error{std::string(operation) + ": " + words};
}

// A process may be started without a standard handle; GetStdHandle then
// gives null. Every transfer on it fails instead of reaching the C runtime,
// whose handler for a bad descriptor ends the process.
bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

class HandleSource : public ByteSource {
 public:
  explicit HandleSource(HANDLE handle) : handle_(handle) {}
  std::optional<Error> read(char* buffer, std::size_t capacity,
                            std::size_t* count) override {
    *count = 0;
    if (!usable(handle_)) return systemError("read", ERROR_INVALID_HANDLE);
    DWORD asked =
        static_cast<DWORD>(std::min<std::size_t>(capacity, kLargestTransfer));
    RetryPause pause;
    for (;;) {
      DWORD taken = 0;
      if (ReadFile(handle_, buffer, asked, &taken, nullptr)) {
        *count = taken;
        return std::nullopt;
      }
      DWORD code = GetLastError();
      // A pipe whose writer has gone reports its end this way.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
        return std::nullopt;
      }
      // An empty pipe in PIPE_NOWAIT mode.
      if (code != ERROR_NO_DATA) return systemError("read", code);
      pause.wait();
    }
  }

 private:
  HANDLE handle_;
};

class HandleSink : public ByteSink {
 public:
  explicit HandleSink(HANDLE handle) : handle_(handle) {}
  // Keeps writing until all is taken. A write that takes nothing comes
  // from a full PIPE_NOWAIT pipe: it is tried again after a pause rather
  // than at once, so the wait does not spin.
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    *written = 0;
    if (size > 0 && !usable(handle_)) {
      return systemError("write", ERROR_INVALID_HANDLE);
    }
    RetryPause pause;
    while (*written < size) {
      DWORD asked = static_cast<DWORD>(
          std::min<std::size_t>(size - *written, kLargestTransfer));
      DWORD taken = 0;
      if (!WriteFile(handle_, data + *written, asked, &taken, nullptr)) {
        return systemError("write", GetLastError());
      }
      if (taken == 0) {
        pause.wait();
        continue;
      }
      pause.reset();
      *written += taken;
    }
    return std::nullopt;
  }

 private:
  HANDLE handle_;
};

// Ctrl-C and Ctrl-Break end the program at once with the status that the
// console gives an interrupted program (STATUS_CONTROL_C_EXIT, which cmd
// shows as -1073741510). The console's own handler would call ExitProcess,
// which runs the libraries' clean-up while the main thread was stopped in
// the middle of a transfer, possibly holding their locks; TerminateProcess
// runs nothing. A program started with Ctrl-C ignored never sees the event.
BOOL WINAPI onConsoleInterrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  }
  return FALSE;
}

// The C runtime's handler for a bad argument, such as a descriptor that was
// never opened, ends the process; this one lets the call fail instead.
void ignoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*,
                            unsigned int, uintptr_t) {}

}  // namespace

void preparePlatform() {
  // The program's own streams use the standard handles directly (a missing
  // handle fails every transfer, and a pipe whose reader has gone makes
  // WriteFile fail, as there are no signals). Libraries may still reach the
  // C runtime's descriptors: those are switched to binary mode where they
  // are open, and a closed one is an error there, not an abort.
  _set_invalid_parameter_handler(ignoreInvalidParameter);
  for (int fd = 0; fd <= 2; ++fd) {
    if (_get_osfhandle(fd) != -1) _setmode(fd, _O_BINARY);
  }
  SetConsoleCtrlHandler(onConsoleInterrupt, TRUE);
  // A failure is a message on standard error, never a dialog box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
               SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> processArguments(int argc, char** argv) {
  // The narrow argv is in the ANSI code page, which cannot hold every
  // character of a command line; the wide one can.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    arguments.push_back(toUtf8(wide[i], static_cast<int>(wcslen(wide[i]))));
  }
  LocalFree(wide);
  return arguments;
}

// Windows compares variable names without regard to case, and so does
// GetEnvironmentVariableW: HTTPS_PROXY and https_proxy name one variable
// there, found by either spelling, and the fallback from the upper-case
// name to the lower-case one finds nothing new.
std::string processEnvironment(const std::string& name) {
  std::wstring wide_name = fromUtf8(name);
  if (wide_name.empty()) return "";
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                           static_cast<DWORD>(value.size()));
    if (length == 0) return "";  // absent, or set to nothing
    // Too small a buffer gives the size needed, terminator included.
    if (length < value.size()) {
      return toUtf8(value.data(), static_cast<int>(length));
    }
    value.resize(length);
  }
}

std::unique_ptr<ByteSource> standardInput() {
  return std::make_unique<HandleSource>(GetStdHandle(STD_INPUT_HANDLE));
}

std::unique_ptr<ByteSink> standardOutput() {
  return std::make_unique<HandleSink>(GetStdHandle(STD_OUTPUT_HANDLE));
}

void writeStandardError(std::string_view text) {
  HandleSink sink(GetStdHandle(STD_ERROR_HANDLE));
  std::size_t written = 0;
  (void)sink.write(text.data(), text.size(), &written);
}

}  // namespace velquarn
