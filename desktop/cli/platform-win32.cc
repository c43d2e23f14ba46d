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

#include <algorithm>
#include <cwchar>

#include "platform.h"

namespace velquarn {
namespace {

// The most handed to one ReadFile or WriteFile. Older consoles fail a large
// write outright instead of taking part of it.
constexpr DWORD kLargestTransfer = 32 * 1024;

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
    DWORD taken = 0;
    if (!ReadFile(handle_, buffer, asked, &taken, nullptr)) {
      DWORD code = GetLastError();
      // A pipe whose writer has gone reports its end this way.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
        return std::nullopt;
      }
      return systemError("read", code);
    }
    *count = taken;
    return std::nullopt;
  }

 private:
  HANDLE handle_;
};

class HandleSink : public ByteSink {
 public:
  explicit HandleSink(HANDLE handle) : handle_(handle) {}
  // Keeps writing until all is taken; a write that takes nothing ends the
  // loop as a short write rather than spinning.
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    *written = 0;
    if (size > 0 && !usable(handle_)) {
      return systemError("write", ERROR_INVALID_HANDLE);
    }
    while (*written < size) {
      DWORD asked = static_cast<DWORD>(
          std::min<std::size_t>(size - *written, kLargestTransfer));
      DWORD taken = 0;
      if (!WriteFile(handle_, data + *written, asked, &taken, nullptr)) {
        return systemError("write", GetLastError());
      }
      if (taken == 0) break;
      *written += taken;
    }
    return std::nullopt;
  }

 private:
  HANDLE handle_;
};

}  // namespace

void preparePlatform() {
  // Nothing to do: the streams below use the standard handles directly, so
  // there is no text mode to switch off and no descriptor table whose holes
  // a socket could fill; a missing handle fails every transfer; and a pipe
  // whose reader has gone makes WriteFile fail, as there are no signals.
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
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!usable(handle)) return;
  DWORD taken = 0;
  WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &taken,
            nullptr);
}

}  // namespace velquarn
