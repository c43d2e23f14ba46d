// The exchange's time limits: the deadline during the head, the body and a
// blocked output, and the connect and TLS limits, each ending its phase.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "testing/bodies.h"
#include "testing/exchange_harness.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::kClockSlack;
using testing::Outcome;
using testing::patternedBytes;
using testing::Protocol;
using testing::replyWithBody;
using testing::runExchange;
using testing::Script;
using testing::ScriptedServer;
using testing::ServerOptions;
using testing::Step;
using testing::testCertificates;
using testing::testRequest;
using testing::tlsServer;
using testing::trusting;
using testing::withDeadline;
using testing::withLimits;

TEST(ExchangeTime, DeadlineDuringTheBodyKeepsWhatWasWritten) {
  Script trickle = {
      Step::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")};
  for (int i = 0; i < 200; ++i) {
    trickle.push_back(Step::send("0123456789"));
    trickle.push_back(Step::wait(20ms));
  }
  ScriptedServer server(trickle);
  Outcome run = runExchange(server.url("/v1"), withLimits(500ms, 30s, 10s));
  EXPECT_EQ(run.message(), kDeadlineExceededMessage);
  EXPECT_GE(run.output.size(), 10u);
  std::string trickled;
  for (int i = 0; i < 200; ++i) trickled += "0123456789";
  EXPECT_TRUE(trickled.starts_with(run.output));
  EXPECT_GE(run.elapsed, 500ms - kClockSlack);
  EXPECT_LT(run.elapsed, 2s);
}

/// The writing end of a pipe as the output: a write blocks while the pipe
/// is full, as standard output does when its reader is behind. Remembers
/// when each write began and how much it was given.
class PipeSink : public ByteSink {
 public:
  explicit PipeSink(int fd) : fd_(fd) {}
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    writes_.push_back({std::chrono::steady_clock::now(), size});
    *written = 0;
    while (*written < size) {
      ssize_t n = ::write(fd_, data + *written, size - *written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{std::string("write: ") + std::strerror(errno)};
      *written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }
  /// The bytes of the writes that began after `moment`.
  std::size_t bytesOfWritesBegunAfter(
      std::chrono::steady_clock::time_point moment) const {
    std::size_t bytes = 0;
    for (const auto& [begun, size] : writes_) {
      if (begun > moment) bytes += size;
    }
    return bytes;
  }

 private:
  int fd_;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>>
      writes_;
};

/// How a reader of the output behaves: when it starts, and the pause it
/// takes after each read of at most 64 KiB.
struct Reader {
  milliseconds start_after{0};
  milliseconds pause{0};
};

struct PipedOutcome {
  std::string message;
  std::string output;
  /// The bytes handed to writes that began after the deadline.
  std::size_t written_after_deadline = 0;
  /// From the reader's first read to the end of the exchange.
  milliseconds ended_after_reader_started{};
};

/// Runs the exchange into a pipe that `reader` drains on a thread of its
/// own.
PipedOutcome exchangeIntoPipe(const std::string& base_url, Reader reader,
                              const ExchangeOptions& options) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
  PipedOutcome run;
  std::chrono::steady_clock::time_point reader_started;
  std::thread draining([&run, &reader_started, reader, fd = ends[0]] {
    std::this_thread::sleep_for(reader.start_after);
    reader_started = std::chrono::steady_clock::now();
    char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(reader.pause);
    }
    close(fd);
  });
  PipeSink sink(ends[1]);
  auto started = std::chrono::steady_clock::now();
  auto error = performExchange(testRequest(base_url), sink,
                               testing::emptyEnvironment, options);
  auto ended = std::chrono::steady_clock::now();
  close(ends[1]);
  draining.join();
  run.message = error ? error->message : "";
  // The exchange's own clock starts a moment after `started`; the margin
  // covers that and a thread that is preempted between its check of the
  // deadline and its write.
  run.written_after_deadline = sink.bytesOfWritesBegunAfter(
      started + options.time_limits.exchange + 50ms);
  run.ended_after_reader_started =
      std::chrono::duration_cast<milliseconds>(ended - reader_started);
  return run;
}

/// What a copy into a blocked output must do, over HTTP/1.1 or HTTP/2:
/// once a write returns after the deadline, the copy ends at once, even
/// though the rest of the reply is already there to be read.
struct BlockedOutputCase {
  const char* name;
  milliseconds deadline;
  Reader reader;
  bool gzip;
  std::string message;
  bool whole;  // the whole body written; else a part of it, not all
};

const BlockedOutputCase kBlockedOutputCases[] = {
    {"a reader that starts after the deadline",
     1s,
     {2s, 0ms},
     false,
     kDeadlineExceededMessage,
     false},
    // The whole reply comes in a few reads of the connection, and one of
    // them decodes to thousands of pieces.
    {"the same, the reply gzip-coded",
     1s,
     {2s, 0ms},
     true,
     kDeadlineExceededMessage,
     false},
    {"a slow reader that is done before the deadline",
     5s,
     {300ms, 5ms},
     false,
     "",
     true},
    {"the same, the reply gzip-coded", 5s, {300ms, 5ms}, true, "", true},
};

/// 4 MiB: far more than a pipe, libcurl's buffer and the connection hold
/// between them while the output is blocked, so some is left unread. The
/// gzip-coded one is text that packs well.
std::string blockedOutputBody(bool gzip) {
  return gzip ? testing::patternedText(4 * 1024 * 1024)
              : patternedBytes(4 * 1024 * 1024);
}

void expectBlockedOutputOutcome(const BlockedOutputCase& c,
                                const PipedOutcome& run,
                                const std::string& body) {
  EXPECT_EQ(run.message, c.message);
  if (c.whole) {
    EXPECT_TRUE(run.output == body) << run.output.size() << " bytes written";
  } else {
    EXPECT_LT(run.output.size(), body.size());
    EXPECT_TRUE(body.starts_with(run.output))
        << run.output.size() << " bytes written";
    // The reader's start let the blocked write return, and the copy took
    // nothing more.
    EXPECT_EQ(run.written_after_deadline, 0u);
    EXPECT_LT(run.ended_after_reader_started, 1s);
  }
}

/// A server that sends the whole reply to `body` at once over `protocol`,
/// gzip-coded with `gzip`, and keeps the connection open.
ServerOptions blockedOutputServer(Protocol protocol, const std::string& body,
                                  bool gzip) {
  ServerOptions options;
  options.script = {Step::send(testing::wholeReply(protocol, body, gzip)),
                    Step::hold()};
  if (protocol == Protocol::kHttp2) {
    options.tls = testCertificates().server;
    options.http2 = true;
  }
  return options;
}

TEST(ExchangeTime, DeadlineEndsTheCopyOnceABlockedWriteReturns) {
  for (Protocol protocol : {Protocol::kHttp11, Protocol::kHttp2}) {
    SCOPED_TRACE(testing::protocolName(protocol));
    for (const auto& c : kBlockedOutputCases) {
      SCOPED_TRACE(c.name);
      const std::string body = blockedOutputBody(c.gzip);
      ScriptedServer server(blockedOutputServer(protocol, body, c.gzip));
      ExchangeOptions limits = withDeadline(c.deadline);
      if (protocol == Protocol::kHttp2) limits = trusting(limits);
      PipedOutcome run = exchangeIntoPipe(server.url("/v1"), c.reader, limits);
      server.stop();
      expectBlockedOutputOutcome(c, run, body);
      if (protocol == Protocol::kHttp2) {
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(server.requests()[0].starts_with("PRI * HTTP/2.0\r\n"));
      }
    }
  }
}

TEST(ExchangeTime, DeadlineBeforeTheReplyHeadIsRequestFailed) {
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"silent server", {Step::hold()}},
      {"status line only", {Step::send("HTTP/1.1 200 OK\r\n"), Step::hold()}},
      {"interim reply only",
       {Step::send("HTTP/1.1 100 Continue\r\n\r\n"), Step::hold()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Outcome run = runExchange(server.url("/v1"), withLimits(400ms, 30s, 10s));
    server.stop();
    EXPECT_EQ(run.message(), kRequestFailedMessage);
    EXPECT_EQ(run.output, "");
    EXPECT_GE(run.elapsed, 400ms - kClockSlack);
    EXPECT_LT(run.elapsed, 2s);
    // The request itself had arrived whole.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].ends_with("\r\n\r\n"));
  }
}

TEST(ExchangeTime, ConnectLimitEndsAConnectionThatNeverOpens) {
  // A listener whose queue is full drops further connection attempts.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  const std::string base_url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";
  Outcome run = runExchange(base_url, withLimits(10s, 400ms, 10s));
  EXPECT_EQ(run.message(), kRequestFailedMessage);
  EXPECT_GE(run.elapsed, 400ms - kClockSlack);
  EXPECT_LT(run.elapsed, 3s);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(ExchangeTime, PhaseLimitsEndWithTheirPhase) {
  // A reply that takes longer than the connect limit is no connect
  // failure, nor one that takes longer than the TLS limit a TLS failure.
  const struct {
    const char* name;
    bool tls;
    milliseconds wait;
    std::string reply;
  } cases[] = {
      {"in the clear", false, 700ms, "late but fine"},
      {"over TLS", true, 800ms, "slow but fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.script = {Step::wait(c.wait), Step::send(replyWithBody(c.reply))};
    if (c.tls) options.tls = testCertificates().server;
    ScriptedServer server(options);
    ExchangeOptions limits = withLimits(10s, 300ms, 300ms);
    if (c.tls) limits = trusting(limits);
    Outcome run = runExchange(server.url("/v1"), limits);
    EXPECT_EQ(run.message(), "");
    EXPECT_EQ(run.output, c.reply);
  }
}

TEST(ExchangeTime, HandshakeThatNeverCompletesEndsAtTheTlsLimit) {
  ServerOptions options = tlsServer(testCertificates().server, {});
  options.stall_before_tls = true;
  ScriptedServer server(options);
  Outcome run =
      runExchange(server.url("/v1"), trusting(withLimits(10s, 30s, 400ms)));
  server.stop();
  EXPECT_EQ(run.message(), kRequestFailedMessage);
  EXPECT_GE(run.elapsed, 400ms - kClockSlack);
  EXPECT_LT(run.elapsed, 3s);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace velquarn
