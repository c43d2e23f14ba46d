// The built program under a limit on its address space: what it holds is
// bounded by the copy piece and the prompt size limit, never by the size of
// the reply or of the input it is offered.
//
// How the limit is chosen: first the smallest limit (in whole MiB) under
// which the program gets a tiny exchange right is measured, for the same
// command. The real runs then get that plus kHeadroom, 8 MiB. Anything that
// gathered a 16 MiB reply whole would need at least 16 MiB more than the
// tiny exchange (a growing buffer needs more still, old and new side by
// side while it is copied), and anything that read a 64 MiB input whole
// before checking its size would need 64 MiB more; neither fits in 8 MiB.
// What a bounded program adds for a large reply is a few pieces of 32 KiB;
// for a prompt of 1 MiB, the prompt and its body, about 2 MiB.
// Measuring first keeps the test free of guesses about how much address
// space the libraries take on this machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "prompt.h"
#include "run_limits.h"
#include "testing/bodies.h"
#include "testing/process.h"
#include "testing/scripted_server.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELQUARN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define VELQUARN_UNDER_SANITIZER 1
#endif
#endif

namespace velquarn {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::gzipped;
using testing::patternedText;
using testing::programPath;
using testing::replyWithBody;
using testing::ScriptedServer;
using testing::Step;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kHeadroom = 8 * kMiB;
static_assert(kHeadroom * 2 <= kReplySizeLimit,
              "a reply gathered whole must not fit in the headroom");
/// The search gives up above this; the program needs far less.
constexpr std::size_t kSearchCeiling = 2048 * kMiB;

constexpr char kTinyReply[] = "{\"object\":\"list\",\"data\":[]}";

/// The program under an address-space limit of `limit` bytes.
ChildResult runUnder(std::size_t limit, std::vector<std::string> arguments,
                     const std::string& base_url, std::string input = "") {
  ChildOptions options =
      testing::programOptions({.arguments = std::move(arguments),
                               .base_url = base_url,
                               .key = "k",
                               .input = std::move(input)});
  options.address_space_limit = limit;
  return runChild(programPath(), options);
}

// The smallest limit, in whole `unit`s, under which `succeeds` holds; 0
// when it fails even at kSearchCeiling. Assumes that more room never hurts.
std::size_t smallestLimit(const std::function<bool(std::size_t)>& succeeds,
                          std::size_t unit = kMiB) {
  std::size_t low = 0;  // in units; fails (no room at all)
  std::size_t high = kSearchCeiling / unit;
  if (!succeeds(high * unit)) return 0;
  while (high - low > 1) {
    std::size_t middle = low + (high - low) / 2;
    if (succeeds(middle * unit)) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return high * unit;
}

/// The least limit, in whole `step`s, under which the program prints its
/// help; below it the loader and the libraries' own start-up fail, before
/// the program's code runs. 0 when it never does.
std::size_t smallestStartingLimit(std::size_t step) {
  return smallestLimit(
      [](std::size_t limit) {
        ChildResult r = runUnder(limit, {"--help"}, "http://127.0.0.1:1/v1");
        return r.exit_status == 0 && !r.output.empty();
      },
      step);
}

class ProgramMemory : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VELQUARN_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory takes terabytes of "
                    "address space, so no limit can tell anything here";
#endif
    // qemu's user-mode emulator maps a 128 MiB buffer for its translated
    // code, and the guest's image, before the program's first instruction,
    // and then allocates for itself beside the program: under a limit the
    // emulator fails first, or in the program's place.
    if (!testing::programEmulator().empty()) {
      GTEST_SKIP() << "the program runs under " << testing::programEmulator()
                   << ", whose own 128 MiB code buffer and allocations share "
                      "the limit, so no limit bounds the program alone";
    }
  }

  // What `velquarn <command>` needs for a tiny reply (and, for responses,
  // a short prompt on standard input).
  static std::size_t baseline(const std::string& command) {
    ScriptedServer server({Step::send(replyWithBody(kTinyReply))});
    return smallestLimit([&](std::size_t limit) {
      ChildResult r = runUnder(limit, {command}, server.url("/v1"), "hello\n");
      return r.exit_status == 0 && r.output == kTinyReply;
    });
  }
};

TEST_F(ProgramMemory, LargeRepliesStreamThroughASmallAddressSpace) {
  const std::size_t base = baseline("models");
  ASSERT_GT(base, 0u) << "models fails even under a generous limit";
  const std::string limit_body = patternedText(kReplySizeLimit);
  const std::string long_body = patternedText(kReplySizeLimit + 8 * kMiB);
  const std::string decoded_body = patternedText(20 * kMiB);
  const struct {
    const char* name;
    std::string reply;
  } cases[] = {
      {"exactly the reply size limit", replyWithBody(limit_body)},
      {"8 MiB beyond the limit", replyWithBody(long_body)},
      {"gzip decoding to 20 MiB",
       replyWithBody(gzipped(decoded_body), "Content-Encoding: gzip\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(c.reply)});
    ChildResult r = runUnder(base + kHeadroom, {"models"}, server.url("/v1"));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    // Every body starts alike, so the first 16 MiB of each is limit_body.
    ASSERT_EQ(r.output.size(), kReplySizeLimit);
    EXPECT_TRUE(r.output == limit_body);
  }
}

TEST_F(ProgramMemory, PromptInputIsBoundedByThePromptSizeLimit) {
  const std::size_t base = baseline("responses");
  ASSERT_GT(base, 0u) << "responses fails even under a generous limit";

  // The largest prompt that is accepted, sent whole.
  {
    const std::string prompt = patternedText(kPromptSizeLimit);
    ScriptedServer server({Step::send(replyWithBody(kTinyReply))});
    ChildResult r =
        runUnder(base + kHeadroom, {"responses"}, server.url("/v1"), prompt);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, kTinyReply);
    server.stop();
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::size_t head_end = requests[0].find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(requests[0].substr(head_end + 4) ==
                encodeResponsesBody(prompt, "auto"));
  }

  // An input far beyond the limit is refused after the byte beyond it,
  // not read whole.
  {
    ScriptedServer server({Step::send(replyWithBody(kTinyReply))});
    ChildResult r = runUnder(base + kHeadroom, {"responses"}, server.url("/v1"),
                             patternedText(64 * kMiB));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.error, std::string(kPromptUnreadableMessage) + "\n");
    EXPECT_EQ(r.output, "");
    server.stop();
    EXPECT_EQ(server.connections(), 0);
  }
}

// Every limit between the least under which the program starts at all and
// the least under which the run succeeds, in small steps: an allocation
// fails at one step of the run after another (the settings, the prompt,
// the body, the exchange's set-up). Each must end the run as that step's
// failure, with exit status 1, its one line on standard error and nothing
// on standard output; never an uncaught exception and an abort. Small
// allocations that no step claims (the arguments, the settings) end it with
// "out of memory".
TEST_F(ProgramMemory, FailedAllocationEndsTheRunWithTheFailingStepsMessage) {
  if (testing::programIsWindows()) {
    // Wine takes its address space for the Windows program at start-up,
    // so a limit on the Linux process fails Wine itself, not one of the
    // program's allocations; Windows bounds memory with job objects.
    GTEST_SKIP() << "an address-space limit does not reach a Windows "
                    "program's allocations under Wine";
  }
  constexpr std::size_t kStep = 64 * 1024;
  const std::string prompt_message =
      std::string(kPromptUnreadableMessage) + "\n";
  const std::string request_message = std::string(kRequestFailedMessage) + "\n";
  const std::string memory_message = std::string(kOutOfMemoryMessage) + "\n";
  ScriptedServer server({Step::send(replyWithBody(kTinyReply))});
  const std::size_t starts = smallestStartingLimit(kStep);
  ASSERT_GT(starts, 0u);

  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    // Failures that must turn up somewhere in the sweep.
    std::vector<std::string> failures_seen;
  } cases[] = {
      {"models", {"models"}, "", {request_message}},
      {"responses with a short prompt",
       {"responses"},
       "hello\n",
       {request_message}},
      // The prompt's buffer, then its 1 MiB body, then the exchange.
      {"responses with a 1 MiB prompt",
       {"responses"},
       patternedText(kPromptSizeLimit),
       {prompt_message, request_message}},
      // A body of 6 MiB: every byte becomes "\ufffd".
      {"responses with a 1 MiB prompt of 0xFF bytes",
       {"responses"},
       std::string(kPromptSizeLimit, '\xFF'),
       {prompt_message, request_message}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto succeeds = [&](std::size_t limit) {
      ChildResult r = runUnder(limit, c.arguments, server.url("/v1"), c.input);
      return r.exit_status == 0 && r.output == kTinyReply;
    };
    const std::size_t enough = smallestLimit(succeeds, kStep);
    ASSERT_GT(enough, starts);
    std::vector<std::string> seen;
    for (std::size_t limit = starts; limit < enough; limit += kStep) {
      SCOPED_TRACE(std::to_string(limit / 1024) + " KiB");
      ChildResult r = runUnder(limit, c.arguments, server.url("/v1"), c.input);
      EXPECT_EQ(r.signal, 0) << r.error;
      if (r.exit_status == 0) {
        EXPECT_EQ(r.output, kTinyReply);
        continue;
      }
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.output, "");
      EXPECT_TRUE(r.error == prompt_message || r.error == request_message ||
                  r.error == memory_message)
          << r.error;
      seen.push_back(r.error);
    }
    for (const std::string& failure : c.failures_seen) {
      EXPECT_NE(std::find(seen.begin(), seen.end(), failure), seen.end())
          << "never failed with " << failure;
    }
  }
}

// Just above the least room under which the program starts, the C++
// runtime has had no room for the memory it sets aside for exceptions, so
// a failed allocation cannot even be thrown unless the program keeps room
// of its own for it. Finely stepped, since that band is narrow.
TEST_F(ProgramMemory, FailedAllocationRightAfterStartIsReportedNotAnAbort) {
  if (testing::programIsWindows()) {
    // Wine takes its address space for the Windows program at start-up,
    // so a limit on the Linux process fails Wine itself, not one of the
    // program's allocations; Windows bounds memory with job objects.
    GTEST_SKIP() << "an address-space limit does not reach a Windows "
                    "program's allocations under Wine";
  }
  constexpr std::size_t kStep = 8 * 1024;
  const std::string request_message = std::string(kRequestFailedMessage) + "\n";
  const std::string memory_message = std::string(kOutOfMemoryMessage) + "\n";
  ScriptedServer server({Step::send(replyWithBody(kTinyReply))});
  const std::size_t starts = smallestStartingLimit(kStep);
  ASSERT_GT(starts, 0u);
  int failures = 0;
  for (std::size_t limit = starts; limit < starts + kMiB; limit += kStep) {
    SCOPED_TRACE(std::to_string(limit / 1024) + " KiB");
    ChildResult r = runUnder(limit, {"models"}, server.url("/v1"));
    EXPECT_EQ(r.signal, 0) << r.error;
    if (r.exit_status == 0) {
      EXPECT_EQ(r.output, kTinyReply);
      continue;
    }
    ++failures;
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(r.error == request_message || r.error == memory_message)
        << r.error;
  }
  EXPECT_GT(failures, 0) << "no limit made models fail";
}

}  // namespace
}  // namespace velquarn
