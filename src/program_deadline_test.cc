// The deadline of a run as the process shows it, through the build with a
// short deadline (velquarn-short-deadline, testing/short_deadline.h): a
// reply that has all arrived while standard output is blocked still ends
// at the deadline once the reader comes back, with the part written so far.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/bodies.h"
#include "testing/process.h"
#include "testing/scripted_server.h"
#include "testing/short_deadline.h"
#include "testing/store_authority.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ChildOptions;
using testing::ChildResult;
using testing::Protocol;

constexpr milliseconds kDeadline = testing::kShortDeadline;

/// How the reader of standard output behaves (when it starts, and its
/// pause after each read), and how the reply is coded.
struct Case {
  const char* name;
  milliseconds start_after;
  milliseconds pause;
  bool late;  // starts after the deadline, which ends the run
  bool gzip;
};

// The late reader starts well after the deadline, which counts from the
// exchange's first step, after the start of the process (slower under
// Wine). The slow one reads the 4 MiB in pieces of at most 64 KiB. Over
// HTTP/2 libcurl meets its own deadline between its reads of a plain
// body; a gzip-coded one comes in a few reads, and one of them decodes to
// thousands of pieces.
const Case kCases[] = {
    {"a reader that starts after the deadline", kDeadline + 3s, 0ms, true,
     false},
    {"the same, the reply gzip-coded", kDeadline + 3s, 0ms, true, true},
    {"a slow reader that is done before the deadline", 300ms, 5ms, false,
     false},
    {"the same, the reply gzip-coded", 300ms, 5ms, false, true},
};

/// 4 MiB: far more than a pipe, libcurl's buffer and the connection hold
/// between them while standard output is blocked. The gzip-coded one is
/// text that packs well.
std::string largeBody(bool gzip) {
  return gzip ? testing::patternedText(4 * 1024 * 1024)
              : testing::patternedBytes(4 * 1024 * 1024);
}

struct TimedResult {
  ChildResult child;
  milliseconds elapsed{};
};

/// Starts `program` with `options` and waits for it: runChild, or a runner
/// that gives the program a trust store.
using Launch = ChildResult (*)(const std::string& program,
                               const ChildOptions& options);

/// The short-deadline program asked for the models at `base_url`, its
/// output read as `c` says, run by `launch`.
TimedResult runShortDeadline(const std::string& base_url, const Case& c,
                             Launch launch) {
  ChildOptions options =
      testing::programOptions({.base_url = base_url, .key = "sk-deadline"});
  options.output_delay = c.start_after;
  options.output_pause = c.pause;
  auto started = std::chrono::steady_clock::now();
  TimedResult run;
  run.child = launch(testing::shortDeadlineProgramPath(), options);
  run.elapsed = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - started);
  return run;
}

void expectOutcome(const Case& c, const TimedResult& run,
                   const std::string& body) {
  const ChildResult& r = run.child;
  EXPECT_EQ(r.signal, 0);
  if (c.late) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.error, "context deadline exceeded\n");
    EXPECT_LT(r.output.size(), body.size());
    EXPECT_TRUE(body.starts_with(r.output))
        << r.output.size() << " bytes written";
    // The reader's start let the blocked write return, and the run ended
    // at once instead of copying the rest.
    EXPECT_GE(run.elapsed, c.start_after);
    EXPECT_LT(run.elapsed, c.start_after + 1500ms);
  } else {
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.output == body) << r.output.size() << " bytes written";
  }
}

// The scripted server speaks HTTP/2 over TLS only, so the program must
// trust the test authority through its store (the fixture).
class ProgramDeadline : public testing::StoreAuthorityTest {};

TEST_F(ProgramDeadline, BlockedOutputMeetsTheDeadline) {
  for (Protocol protocol : {Protocol::kHttp11, Protocol::kHttp2}) {
    SCOPED_TRACE(testing::protocolName(protocol));
    const bool http2 = protocol == Protocol::kHttp2;
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string body = largeBody(c.gzip);
      // The whole reply at once, and a connection that stays open.
      testing::ServerOptions options;
      options.script = {
          testing::Step::send(testing::wholeReply(protocol, body, c.gzip)),
          testing::Step::hold()};
      if (http2) {
        options.tls = testing::testCertificates().server;
        options.http2 = true;
      }
      testing::ScriptedServer server(options);
      TimedResult run =
          http2 ? runShortDeadline("https://localhost:" +
                                       std::to_string(server.port()) + "/v1",
                                   c,
                                   [](const std::string& program,
                                      const ChildOptions& options) {
                                     return runTrusted(program, options);
                                   })
                : runShortDeadline(server.url("/v1"), c, testing::runChild);
      server.stop();
      expectOutcome(c, run, body);
      if (http2) {
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(server.requests()[0].starts_with("PRI * HTTP/2.0\r\n"));
      }
    }
  }
}

}  // namespace
}  // namespace velquarn
