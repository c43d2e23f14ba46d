/*
 * Calls run with fakes for the input, the output and the environment, then checks both the result
 * and how far the run got. The fakes count reads and writes and record the names looked up, so a
 * test can show that a step never happened. Together the tests fix an order: command word, base
 * URL, access key, prompt, model. The first failure decides the message, and the steps after it
 * must leave no trace.
 */
#include "run.h"

#include <gtest/gtest.h>

#include "run_limits.h"
#include "settings.h"
#include "testing/fakes.h"

namespace velquarn {
namespace {

using testing::FailingSink;
using testing::MemorySink;
using testing::MemorySource;
using testing::TableEnvironment;
using Names = std::vector<std::string>;

// The help names the default base URL that the settings fall back to.
const std::string kUsageLine =
    "velquarn models | velquarn responses [prompt]\n"
    "Set VELQUARN_API_KEY. Optional VELQUARN_BASE_URL defaults to " +
    std::string(kDefaultBaseUrl) +
    "; VELQUARN_MODEL defaults to auto. Omit prompt to read stdin.\n";

// Help is one write that may fail without failing the run: there is no
// one left to tell.
TEST(Run, HelpPrintsUsageInOneWriteAndReadsNothing) {
  static const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool output_fails = false;
  } cases[] = {
      {"no arguments", {}},
      {"--help", {"--help"}},
      {"help", {"help"}},
      {"help then a command", {"help", "models"}},
      {"--help then more words", {"--help", "responses", "x", "y"}},
      {"help into an output that fails", {"help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableEnvironment env({{kAccessKeyVariable, "k"}});
    MemorySource input("unread");
    MemorySink memory_output;
    FailingSink failing_output;
    // The cast gives the conditional the type ByteSink, so output refers to the chosen sink itself
    // and its counters can be read after the run.
    ByteSink& output =
        c.output_fails ? static_cast<ByteSink&>(failing_output) : memory_output;
    EXPECT_FALSE(run(c.arguments, input, output, env.lookup()));
    if (c.output_fails) {
      // The count stays at one: a write that failed is not tried again.
      EXPECT_EQ(failing_output.writes(), 1);
    } else {
      EXPECT_EQ(memory_output.text(), kUsageLine);
      EXPECT_EQ(memory_output.writes(), 1);
    }
    EXPECT_EQ(input.reads(), 0);
    EXPECT_TRUE(env.asked().empty());
  }
}

// Command words match exactly, so a change of letter case, a trailing blank or a missing letter
// makes a word unknown. An empty word is rejected too, unlike an empty argument list, which prints
// the help.
TEST(Run, UnknownWordsAreRejectedBeforeAnySettingIsRead) {
  static const char* const words[] = {
      "-h",       "HELP",      "Help",      "--HELP", "Models",
      "MODELS",   "Responses", "RESPONSES", "",       "model",
      "response", "models ",   "--models",  "x"};
  for (const char* word : words) {
    SCOPED_TRACE(std::string("word: '") + word + "'");
    // No key is set here. Were the settings read first, the missing key would be reported instead
    // of the unknown command.
    TableEnvironment env;
    MemorySource input("data");
    MemorySink output;
    // The valid command in second place must not rescue the bad first word.
    auto error = run({word, "models"}, input, output, env.lookup());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, kUnknownCommandMessage);
    EXPECT_TRUE(output.text().empty());
    EXPECT_EQ(input.reads(), 0);
    EXPECT_TRUE(env.asked().empty());
  }
}

TEST(Run, SettingsFailuresComeInOrderAndStopTheLookups) {
  static const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    const char* message;
    // The exact lookups in order. A bad base URL ends the list after one name, so a missing key
    // behind it is neither looked up nor reported.
    Names asked;
  } cases[] = {
      {"bad base URL and no key: the base URL message",
       {"models"},
       {{kBaseUrlVariable, "http://example.com"}},
       kBaseUrlRejectedMessage,
       {kBaseUrlVariable}},
      {"bad base URL for responses",
       {"responses", "hi"},
       {{kBaseUrlVariable, "https://u@h"}, {kAccessKeyVariable, "k"}},
       kBaseUrlRejectedMessage,
       {kBaseUrlVariable}},
      {"no key for models",
       {"models"},
       {},
       kMissingKeyMessage,
       {kBaseUrlVariable, kAccessKeyVariable}},
      {"no key for responses with stdin pending",
       {"responses"},
       {{kBaseUrlVariable, "http://127.0.0.1:1"}},
       kMissingKeyMessage,
       {kBaseUrlVariable, kAccessKeyVariable}},
      {"no key for responses with a prompt",
       {"responses", "hello"},
       {},
       kMissingKeyMessage,
       {kBaseUrlVariable, kAccessKeyVariable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableEnvironment env(c.environment);
    // A prompt is waiting, so zero reads means that the run stopped before the input, not that
    // there was nothing to read.
    MemorySource input("a prompt on stdin");
    MemorySink output;
    auto error = run(c.arguments, input, output, env.lookup());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(env.asked(), c.asked);
    EXPECT_EQ(input.reads(), 0);
    EXPECT_TRUE(output.text().empty());
  }
}

// A prompt that fails stops the run before the model is asked for; those
// that pass go on to an exchange (run_exchange_test.cc).
TEST(Run, PromptFailuresComeBeforeTheModelIsAskedFor) {
  // Rows name only what differs; members left out keep their defaults. "empty input", for example,
  // runs with an empty source and expects 0 bytes delivered.
  const struct {
    const char* name;
    std::vector<std::string> arguments = {};
    std::string input = "";
    bool input_fails = false;
    const char* message = nullptr;
    std::size_t delivered = 0;  // bytes taken from the input
  } cases[] = {
      {.name = "blank operand",
       .arguments = {"responses", " "},
       .input = "unread",
       .message = kPromptMissingMessage},
      {.name = "two empty operands",
       .arguments = {"responses", "", ""},
       .input = "unread",
       .message = kPromptMissingMessage},
      {.name = "empty input",
       .arguments = {"responses"},
       .message = kPromptMissingMessage},
      {.name = "blank input",
       .arguments = {"responses", ""},
       .input = " \n",
       .message = kPromptMissingMessage,
       .delivered = 2},
      {.name = "failing input",
       .arguments = {"responses"},
       .input = "abc",
       .input_fails = true,
       .message = kPromptUnreadableMessage,
       .delivered = 3},
      {.name = "oversized input",
       .arguments = {"responses"},
       .input = std::string(kPromptSizeLimit + 1, 'a'),
       .message = kPromptUnreadableMessage,
       .delivered = kPromptSizeLimit + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Key and model are both set and the base URL falls back to its default, which leaves the
    // prompt as the only thing that can fail.
    TableEnvironment env({{kAccessKeyVariable, "k"}, {kModelVariable, "m"}});
    MemorySource input = c.input_fails ? MemorySource::failingAfter(c.input)
                                       : MemorySource(c.input);
    MemorySink output;
    auto error = run(c.arguments, input, output, env.lookup());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(env.asked(), (Names{kBaseUrlVariable, kAccessKeyVariable}));
    EXPECT_EQ(input.delivered(), c.delivered);
    // A first operand that is not empty is the prompt itself, even when it is a single blank, so
    // the input stays untouched. An empty one falls back to the input: "blank input" takes 2 bytes
    // from it. The row with two empty operands skips this check and relies on its delivered count
    // of 0.
    if (c.arguments.size() > 1 && !c.arguments[1].empty()) {
      EXPECT_EQ(input.reads(), 0);
    }
    EXPECT_TRUE(output.text().empty());
  }
}

}  // namespace
}  // namespace velquarn
