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

const std::string kUsageLine =
    "velquarn models | velquarn responses [prompt]\n"
    "Set VELQUARN_API_KEY. Optional VELQUARN_BASE_URL defaults to "
    "https://api.velquarn.com/v1; VELQUARN_MODEL defaults to auto. Omit "
    "prompt to read stdin.\n";

TEST(Run, HelpPrintsUsageInOneWriteAndReadsNothing) {
  static const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"no arguments", {}},
      {"--help", {"--help"}},
      {"help", {"help"}},
      {"help then a command", {"help", "models"}},
      {"--help then more words", {"--help", "responses", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableEnvironment env({{kAccessKeyVariable, "k"}});
    MemorySource input("unread");
    MemorySink output;
    EXPECT_FALSE(run(c.arguments, input, output, env.lookup()));
    EXPECT_EQ(output.text(), kUsageLine);
    EXPECT_EQ(output.writes(), 1);
    EXPECT_EQ(input.reads(), 0);
    EXPECT_TRUE(env.asked().empty());
  }
}

TEST(Run, HelpSucceedsEvenWhenTheWriteFails) {
  TableEnvironment env;
  MemorySource input;
  FailingSink output;
  EXPECT_FALSE(run({"help"}, input, output, env.lookup()));
  EXPECT_EQ(output.writes(), 1);
}

TEST(Run, UnknownWordsAreRejectedBeforeAnySettingIsRead) {
  static const char* const words[] = {
      "-h",       "HELP",      "Help",      "--HELP", "Models",
      "MODELS",   "Responses", "RESPONSES", "",       "model",
      "response", "models ",   "--models",  "x"};
  for (const char* word : words) {
    SCOPED_TRACE(std::string("word: '") + word + "'");
    TableEnvironment env;
    MemorySource input("data");
    MemorySink output;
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

// Port 1 on loopback: nothing listens there, so a request that does get
// sent fails at once and nothing real is contacted.
const TableEnvironment::Values kClosedPortSettings = {
    {kBaseUrlVariable, "http://127.0.0.1:1"},
    {kAccessKeyVariable, "k"},
    {kModelVariable, "m"}};

TEST(Run, ResponsesTakesThePromptBeforeItAsksForTheModel) {
  const struct {
    const char* name;
    std::vector<std::string> arguments = {};
    std::string input = "";
    bool input_fails = false;
    const char* message = nullptr;  // nullptr: the prompt passes
    std::size_t delivered = 0;      // bytes taken from the input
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
      {.name = "prompt from operands",
       .arguments = {"responses", "hi", "x"},
       .input = "unread"},
      {.name = "prompt from input",
       .arguments = {"responses"},
       .input = "hello\n",
       .delivered = 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableEnvironment env(kClosedPortSettings);
    MemorySource input = c.input_fails ? MemorySource::failingAfter(c.input)
                                       : MemorySource(c.input);
    MemorySink output;
    auto error = run(c.arguments, input, output, env.lookup());
    ASSERT_TRUE(error);
    if (c.message) {
      EXPECT_EQ(error->message, c.message);
      EXPECT_EQ(env.asked(), (Names{kBaseUrlVariable, kAccessKeyVariable}));
    } else {
      // The exchange with the closed port fails; what matters is that the
      // model was asked for last.
      EXPECT_NE(error->message, kPromptMissingMessage);
      EXPECT_NE(error->message, kPromptUnreadableMessage);
      EXPECT_EQ(env.asked(),
                (Names{kBaseUrlVariable, kAccessKeyVariable, kModelVariable}));
    }
    EXPECT_EQ(input.delivered(), c.delivered);
    if (c.arguments.size() > 1 && !c.arguments[1].empty()) {
      EXPECT_EQ(input.reads(), 0);
    }
    EXPECT_TRUE(output.text().empty());
  }
}

TEST(Run, ModelsNeverReadsTheInputNorAsksForTheModel) {
  static const std::vector<std::string> command_lines[] = {
      {"models"},
      {"models", ""},
      {"models", "a prompt"},
      {"models", "responses", "hi"},
  };
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    TableEnvironment env(kClosedPortSettings);
    MemorySource input("would be a prompt");
    MemorySink output;
    EXPECT_TRUE(run(arguments, input, output, env.lookup()));
    EXPECT_EQ(input.reads(), 0);
    EXPECT_EQ(env.asked(), (Names{kBaseUrlVariable, kAccessKeyVariable}));
  }
}

TEST(Run, UsageNamesTheDefaultBaseUrl) {
  EXPECT_NE(usageText().find(std::string(" ") + kDefaultBaseUrl + ";"),
            std::string::npos);
  EXPECT_EQ(usageText().back(), '.');
}

}  // namespace
}  // namespace velquarn
