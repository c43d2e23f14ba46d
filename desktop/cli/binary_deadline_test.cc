// The deadline of a run as the process shows it, through the build with the
// short deadline of run_limits.h (velquarn-short-deadline): a reply that
// has all arrived while standard output is blocked still ends at the
// deadline once the reader comes back, with the part written so far.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "run_limits.h"
#include "testing/bodies.h"
#include "testing/http2_server.h"
#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/scripted_server.h"
#include "testing/store_authority.h"

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::ChildOptions;
using testing::ChildResult;

constexpr milliseconds kDeadline = kShortDeadlineTimeLimits.exchange;

/// How the reader of standard output behaves: when it starts, and its
/// pause after each read.
struct Reader {
  const char* name;
  milliseconds start_after;
  milliseconds pause;
  bool late;  // starts after the deadline, which ends the run
};

// The late reader starts well after the deadline, which counts from the
// exchange's first step, after the start of the process (slower under
// Wine). The slow one reads the 4 MiB in pieces of at most 64 KiB.
const Reader kReaders[] = {
    {"a reader that starts after the deadline", kDeadline + 3s, 0ms, true},
    {"a slow reader that is done before the deadline", 300ms, 5ms, false},
};

/// 4 MiB: far more than a pipe, libcurl's buffer and the connection hold
/// between them while standard output is blocked.
std::string largeBody() { return testing::patternedBytes(4 * 1024 * 1024); }

struct TimedResult {
  ChildResult child;
  milliseconds elapsed{};
};

/// The short-deadline program asked for the models at `base_url`, its
/// output read by `reader`.
TimedResult runShortDeadline(const std::string& base_url, const Reader& reader,
                             std::vector<std::string> more_environment = {}) {
  ChildOptions options;
  options.arguments = {"models"};
  options.environment = {"VELQUARN_BASE_URL=" + base_url,
                         "VELQUARN_API_KEY=sk-deadline"};
  options.environment.insert(options.environment.end(),
                             more_environment.begin(), more_environment.end());
  options.output_delay = reader.start_after;
  options.output_pause = reader.pause;
  auto started = std::chrono::steady_clock::now();
  TimedResult run;
  run.child = testing::runChild(testing::shortDeadlineProgramPath(), options);
  run.elapsed = std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - started);
  return run;
}

void expectOutcome(const Reader& reader, const TimedResult& run,
                   const std::string& body) {
  const ChildResult& r = run.child;
  EXPECT_EQ(r.signal, 0);
  if (reader.late) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.error, "context deadline exceeded\n");
    EXPECT_LT(r.output.size(), body.size());
    EXPECT_TRUE(body.starts_with(r.output))
        << r.output.size() << " bytes written";
    // The reader's start let the blocked write return, and the run ended
    // at once instead of copying the rest.
    EXPECT_GE(run.elapsed, reader.start_after);
    EXPECT_LT(run.elapsed, reader.start_after + 1500ms);
  } else {
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.output == body) << r.output.size() << " bytes written";
  }
}

TEST(BinaryDeadline, BlockedOutputMeetsTheDeadlineOverHttp11) {
  const std::string body = largeBody();
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    // The whole reply at once, and a connection that stays open.
    testing::ScriptedServer server(
        {testing::Step::send(testing::replyWithBody(body)),
         testing::Step::hold()});
    TimedResult run = runShortDeadline(server.url("/v1"), reader);
    server.stop();
    expectOutcome(reader, run, body);
  }
}

// nghttpd sends a file as fast as the flow-control windows let it, and
// libcurl opens them far wider than 4 MiB. It serves TLS only, so the
// program must trust the test authority through its store (the fixture).
class BinaryDeadlineTls : public testing::StoreAuthorityTest {};

TEST_F(BinaryDeadlineTls, BlockedOutputMeetsTheDeadlineOverHttp2) {
  ASSERT_TRUE(testing::programAvailable("nghttpd"))
      << "install nghttp2-server (scripts/deps test)";
  const std::string body = largeBody();
  files_->write("deadline/htdocs/v1/models", body);
  testing::Http2Server server =
      testing::startHttp2Server(*files_, "deadline", certificates_->server,
                                files_->path() + "/deadline/htdocs");
  ASSERT_TRUE(testing::waitForListener(server.port, 5s))
      << server.process->log();
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    TimedResult run = runShortDeadline(
        "https://localhost:" + std::to_string(server.port) + "/v1", reader);
    expectOutcome(reader, run, body);
  }
}

}  // namespace
}  // namespace velquarn
