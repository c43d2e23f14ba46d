// The Windows process streams and environment, in-process: pipes in the
// modes a parent may hand over, handles that are missing or closed, and
// names and values outside ASCII.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include "platform.h"
#include "testing/bodies.h"

namespace velquarn {
namespace {

// The bytes a pipe end hands over until its writer closes, read on a
// thread after `delay`, so that the other end first meets a full or an
// empty pipe.
class DelayedReader {
 public:
  // The loop ends when ReadFile fails because the last write handle is closed, so that handle has
  // to be closed before join() or the join never returns.
  DelayedReader(HANDLE handle, DWORD delay)
      : thread_([this, handle, delay] {
          Sleep(delay);
          char buffer[4096];
          DWORD taken = 0;
          while (ReadFile(handle, buffer, sizeof buffer, &taken, nullptr) &&
                 taken > 0) {
            bytes_.append(buffer, taken);
            // Slowly, so the writer finds the pipe full again and again.
            Sleep(1);
          }
        }) {}
  // Must be called once, before destruction: destroying a thread that is still joinable ends the
  // process. bytes_ has no lock, so it is read only after the thread has finished.
  std::string join() {
    thread_.join();
    return bytes_;
  }

 private:
  // Declared before thread_, and so constructed before the thread that appends to it can start.
  std::string bytes_;
  std::thread thread_;
};

// The mode is set on this end alone; the other end keeps blocking, which DelayedReader's loop
// relies on.
void setNoWait(HANDLE handle) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  ASSERT_TRUE(SetNamedPipeHandleState(handle, &mode, nullptr, nullptr))
      << GetLastError();
}

// Swaps a standard handle for the length of a test.
class StandardHandle {
 public:
  // standardInput() and standardOutput() fetch the handle when they are called, so the replacement
  // must be in place before the stream is made.
  StandardHandle(DWORD which, HANDLE replacement)
      : which_(which), saved_(GetStdHandle(which)) {
    SetStdHandle(which_, replacement);
  }
  ~StandardHandle() { SetStdHandle(which_, saved_); }
  // A copy would restore the saved handle a second time, possibly in the middle of another swap.
  StandardHandle(const StandardHandle&) = delete;
  StandardHandle& operator=(const StandardHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

TEST(PlatformWin32, OutputIntoAFullNoWaitPipeWaitsAndWritesEverything) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
  setNoWait(write_end);
  // 307200 bytes against a 4096-byte pipe; at 32 KiB at most per WriteFile, this takes at least
  // ten transfers.
  const std::string data = testing::patternedBytes(300 * 1024);
  DelayedReader reader(read_end, 200);
  std::size_t written = 0;
  std::optional<Error> error;
  {
    StandardHandle output(STD_OUTPUT_HANDLE, write_end);
    error = standardOutput()->write(data.data(), data.size(), &written);
  }
  // Closed after the swap has been undone and before the join, which waits for this end of data.
  CloseHandle(write_end);
  std::string arrived = reader.join();
  CloseHandle(read_end);
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(written, data.size());
  // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing 300 KiB.
  EXPECT_TRUE(arrived == data) << arrived.size() << " bytes arrived";
}

TEST(PlatformWin32, InputFromAnEmptyNoWaitPipeWaitsForTheBytes) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  setNoWait(read_end);
  std::thread writer([write_end] {
    // Meanwhile read() meets ERROR_NO_DATA and pauses for 1, 2, 4, 8, 16, 32 and then 50 ms at a
    // time.
    Sleep(200);
    DWORD taken = 0;
    // Text mode would drop the carriage return and take 0x1A as end of file; both must arrive
    // among the seven bytes.
    WriteFile(write_end, "late\r\n\x1a", 7, &taken, nullptr);
    CloseHandle(write_end);
  });
  std::string arrived;
  std::optional<Error> error;
  {
    StandardHandle input(STD_INPUT_HANDLE, read_end);
    auto source = standardInput();
    char buffer[64];
    std::size_t count = 0;
    // The closed writer shows as a count of 0 without an error. A failed read also leaves count at
    // 0, so the append then adds nothing.
    do {
      error = source->read(buffer, sizeof buffer, &count);
      arrived.append(buffer, count);
    } while (!error && count > 0);
  }
  writer.join();
  CloseHandle(read_end);
  EXPECT_FALSE(error) << error->message;
  EXPECT_EQ(arrived, "late\r\n\x1a");
}

TEST(PlatformWin32, MissingOrClosedStandardHandlesFailEachTransfer) {
  HANDLE closed = nullptr, other_end = nullptr;
  ASSERT_TRUE(CreatePipe(&closed, &other_end, nullptr, 0));
  // The stale value is neither null nor INVALID_HANDLE_VALUE, so it passes usable() and the
  // failure comes from ReadFile or WriteFile itself.
  CloseHandle(closed);
  CloseHandle(other_end);
  const struct {
    const char* name;
    HANDLE handle;
  } cases[] = {
      {"null", nullptr},
      {"invalid", INVALID_HANDLE_VALUE},
      {"closed", closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandardHandle input(STD_INPUT_HANDLE, c.handle);
    StandardHandle output(STD_OUTPUT_HANDLE, c.handle);
    StandardHandle error_output(STD_ERROR_HANDLE, c.handle);
    // Starts at 1 so that the check for 0 shows that read() reset it.
    std::size_t count = 1;
    char buffer[8];
    auto read_error = standardInput()->read(buffer, sizeof buffer, &count);
    ASSERT_TRUE(read_error);
    EXPECT_TRUE(read_error->message.starts_with("read: "));
    EXPECT_EQ(count, 0u);
    auto write_error = standardOutput()->write("x", 1, &count);
    ASSERT_TRUE(write_error);
    EXPECT_TRUE(write_error->message.starts_with("write: "));
    // Nowhere to go, and no crash on the way.
    writeStandardError("lost\n");
  }
}

TEST(PlatformWin32, EnvironmentIsUtf8AndNamesIgnoreCase) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELQUARN_T\u00c9ST_PROXY",
                                      L"caf\u00e9 \U0001F600"));
  // Longer than the first buffer of 256: the first call returns 5001, terminator included, and the
  // second, with that much room, returns 5000.
  const std::wstring long_value(5000, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELQUARN_LONG", long_value.c_str()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELQUARN_EMPTY", L""));
  // The second row differs from the first in the case of the accented letter too (C3 A9 against C3
  // 89), so case is ignored beyond ASCII.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"VELQUARN_T\xc3\x89ST_PROXY", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"velquarn_t\xc3\xa9st_proxy", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"VELQUARN_LONG", std::string(5000, 'v')},
      {"VELQUARN_EMPTY", ""},
      {"VELQUARN_ABSENT", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processEnvironment(c.name), c.value);
  }
  // A null value deletes the variable, which would otherwise stay set for later tests in this
  // process.
  SetEnvironmentVariableW(L"VELQUARN_T\u00c9ST_PROXY", nullptr);
  SetEnvironmentVariableW(L"VELQUARN_LONG", nullptr);
  SetEnvironmentVariableW(L"VELQUARN_EMPTY", nullptr);
}

}  // namespace
}  // namespace velquarn
