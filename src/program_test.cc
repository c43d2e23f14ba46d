// The built program as a process: exit status, standard error and output.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "prompt.h"
#include "testing/bodies.h"
#include "testing/process.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::programOptions;
using testing::programPath;
using testing::runChild;
using testing::runProgram;

// The words of the help are run_test.cc's; here the process: exit status
// 0 however standard output fares, and lines that end in a bare line feed.
TEST(Program, HelpExitsZeroWithUsageOnStandardOutput) {
  static const struct {
    const char* name;
    std::vector<std::string> arguments;
    ChildOptions::Output output;
  } cases[] = {
      {"--help", {"--help"}, ChildOptions::Output::kCaptured},
      {"no arguments, output closed", {}, ChildOptions::Output::kClosed},
      {"no arguments, output a broken pipe",
       {},
       ChildOptions::Output::kBrokenPipe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions options = programOptions({.arguments = c.arguments});
    options.output = c.output;
    ChildResult r = runChild(programPath(), options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    if (c.output == ChildOptions::Output::kCaptured) {
      EXPECT_TRUE(r.output.starts_with("velquarn models | velquarn responses"));
      EXPECT_EQ(r.output.back(), '\n');
      EXPECT_EQ(r.output.find("\r"), std::string::npos);
    }
  }
}

TEST(Program, FailuresPrintExactlyTheMessageAndExitOne) {
  static const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    const char* error;
  } cases[] = {
      {"unknown word", {"-h"}, {}, "unknown command; use --help\n"},
      {"empty word", {""}, {}, "unknown command; use --help\n"},
      {"rejected base URL",
       {"models"},
       {"VELQUARN_BASE_URL=http://example.com", "VELQUARN_API_KEY=k"},
       "base URL requires HTTPS or loopback HTTP, without credentials or "
       "query\n"},
      {"no key", {"models"}, {}, "set VELQUARN_API_KEY\n"},
      {"empty key",
       {"responses", "hi"},
       {"VELQUARN_API_KEY="},
       "set VELQUARN_API_KEY\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r =
        runProgram({.arguments = c.arguments, .environment = c.environment});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, "");
  }
}

TEST(Program, FailureWithStandardOutputClosedStillReportsOnStandardError) {
  ChildOptions options = programOptions({.arguments = {"nope"}});
  options.output = ChildOptions::Output::kClosed;
  ChildResult r = runChild(programPath(), options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.error, "unknown command; use --help\n");
}

TEST(Program, ModelsPrintsOnlyAWellFormedSuccessByteForByte) {
  const std::string body("{\"data\":[]}\r\n\0\xff\x80 bytes\n", 22);
  // Bytes that are not the reply would follow these heads: a body still
  // gzip coded, and one a reader framing by the close takes whole.
  const std::string gzip_then_chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
      testing::chunked(testing::gzipped(body));
  const std::string blank_before_colon =
      "HTTP/1.1 200 OK\r\nContent-Length : 2\r\nConnection: close\r\n\r\n"
      "OKEXTRA";
  const struct {
    const char* name;
    std::string reply;
    std::string key;
    int exit_status;
    std::string output;
    std::string error;
    int requests;
  } cases[] = {
      {"success", testing::replyWithBody(body), "sk-binary", 0, body, "", 1},
      {"not found", testing::replyWithBody("{}", "", 404), "sk-binary", 1, "",
       "request failed (HTTP 404)\n", 1},
      {"key with a line feed", testing::replyWithBody(body),
       "sk-binary\nX-Injected: yes", 1, "", "request failed\n", 0},
      {"a transfer coding other than chunked", gzip_then_chunked, "sk-binary",
       1, "", "request failed\n", 1},
      {"a blank before a field's colon", blank_before_colon, "sk-binary", 1, "",
       "request failed\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server({testing::Step::send(c.reply)});
    ChildResult r = runProgram({.arguments = {"models", "ignored"},
                                .base_url = server.url("/v1"),
                                .key = c.key});
    server.stop();
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_TRUE(r.output == c.output) << r.output;
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests));
    if (c.requests > 0) {
      EXPECT_TRUE(server.requests()[0].starts_with("GET /v1/models HTTP/1.1"));
    }
  }
}

TEST(Program, ReplyIntoAnUnwritableOutputIsAWriteFailureNotASignal) {
  const struct {
    const char* name;
    ChildOptions::Output output;
    const char* error;
  } cases[] = {
      {"reader gone", ChildOptions::Output::kBrokenPipe,
       "write: Broken pipe\n"},
      {"descriptor closed", ChildOptions::Output::kClosed,
       "write: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server({testing::Step::send(
        testing::replyWithBody(std::string(100000, 'r')))});
    ChildOptions options =
        programOptions({.base_url = server.url("/v1"), .key = "sk-binary"});
    options.output = c.output;
    ChildResult r = runChild(programPath(), options);
    server.stop();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    if (testing::programIsWindows()) {
      // The same line in the system's own words ("write: The pipe is being
      // closed", "write: The handle is invalid"; Wine words them its way).
      EXPECT_TRUE(r.error.starts_with("write: ")) << r.error;
      EXPECT_EQ(r.error.find('\n'), r.error.size() - 1) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A parent may hand over its pipes with O_NONBLOCK set. A read or write
// that would block is then a wait, not a failure: the late prompt is read
// and sent, and the slow reader gets every byte of a reply many times the
// size of the pipe.
TEST(Program, NonblockingStandardStreamsWaitForTheOtherEnd) {
  using std::chrono::milliseconds;
  const std::string large = testing::patternedText(4 * 1024 * 1024);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string prompt;  // on standard input; none for models
    bool nonblocking_input;
    milliseconds input_delay;
    bool nonblocking_output;
    milliseconds output_delay;
    std::string body;
  } cases[] = {
      {"slow reader of a 4 MiB reply",
       {"models"},
       "",
       false,
       milliseconds(0),
       true,
       milliseconds(1000),
       large},
      {"prompt written half a second late",
       {"responses"},
       "a prompt that comes late\n",
       true,
       milliseconds(500),
       false,
       milliseconds(0),
       "{\"ok\":true}"},
      {"both at once",
       {"responses"},
       "late\n",
       true,
       milliseconds(500),
       true,
       milliseconds(1000),
       large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server(
        {testing::Step::send(testing::replyWithBody(c.body))});
    ChildOptions options = programOptions({.arguments = c.arguments,
                                           .base_url = server.url("/v1"),
                                           .key = "sk-binary",
                                           .input = c.prompt});
    options.nonblocking_input = c.nonblocking_input;
    options.input_delay = c.input_delay;
    options.nonblocking_output = c.nonblocking_output;
    options.output_delay = c.output_delay;
    ChildResult r = runChild(programPath(), options);
    server.stop();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output.size(), c.body.size());
    EXPECT_TRUE(r.output == c.body);
    ASSERT_EQ(server.requests().size(), 1u);
    if (!c.prompt.empty()) {
      EXPECT_TRUE(server.requests()[0].ends_with(
          "\r\n\r\n" + encodeResponsesBody(c.prompt, "auto")));
    }
  }
}

// The error line is the only word of a failure; a non-blocking standard
// error whose reader is behind must not lose it.
TEST(Program, ErrorLineWaitsForAFullNonblockingStandardError) {
  ChildOptions options = programOptions({.arguments = {"nope"}});
  options.full_nonblocking_error = true;
  options.error_delay = std::chrono::milliseconds(500);
  ChildResult r = runChild(programPath(), options);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.error, "unknown command; use --help\n");
}

TEST(Program, InterruptEndsAWaitingExchangeAtOnce) {
  testing::ScriptedServer server({testing::Step::hold()});
  ChildOptions options =
      programOptions({.base_url = server.url("/v1"), .key = "sk-binary"});
  options.interrupt_after = std::chrono::seconds(3);
  auto started = std::chrono::steady_clock::now();
  ChildResult r = runChild(programPath(), options);
  auto took = std::chrono::steady_clock::now() - started;
  server.stop();
  // Far sooner than the exchange's own deadline.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, "");
  if (testing::programIsWindows()) {
    // STATUS_CONTROL_C_EXIT, of which Wine hands Linux the low byte.
    EXPECT_EQ(r.exit_status, 0xC000013A & 0xFF);
  } else {
    EXPECT_EQ(r.signal, SIGINT);
  }
}

}  // namespace
}  // namespace velquarn
