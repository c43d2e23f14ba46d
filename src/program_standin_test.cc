// The built program against the local stand-in of the service, end to end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/standin.h"

namespace velquarn {
namespace {

using testing::ChildResult;
using testing::runProgram;
using testing::Standin;

// The program against the stand-in: what a newcomer sees in scripts/demo.
class ProgramAgainstStandin : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a base
  // URL without a real port.
  void SetUp() override { ASSERT_GT(standin_.port(), 0); }

  Standin standin_;
};

TEST_F(ProgramAgainstStandin, ModelsPrintsTheList) {
  ChildResult r =
      runProgram({.base_url = standin_.baseUrl(), .key = "demo-key"});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exit_status, 0);
  // Only the start of an id is matched, so the list may change its models without breaking this
  // test.
  EXPECT_NE(r.output.find("\"id\": \"velquarn-"), std::string::npos)
      << r.output;
  EXPECT_TRUE(r.output.starts_with("{")) << r.output;
}

TEST_F(ProgramAgainstStandin, WrongKeyIsAnHttp401WithNothingOnOutput) {
  // The prompt is passed to both commands; models takes no notice of the extra word.
  for (const char* command : {"models", "responses"}) {
    SCOPED_TRACE(command);
    ChildResult r = runProgram({.arguments = {command, "Say hello"},
                                .base_url = standin_.baseUrl(),
                                .key = "wrong-key"});
    EXPECT_EQ(r.error, "request failed (HTTP 401)\n");
    EXPECT_EQ(r.exit_status, 1);
    // The body of an error reply must not reach standard output, where a caller would take it for
    // a result.
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(ProgramAgainstStandin, ResponsesEchoesThePromptThatArrived) {
  static const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::vector<std::string> environment;
    std::string text;   // the output text, as JSON
    std::string model;  // the model the reply names
  } cases[] = {
      {"words",
       {"responses", "Say", "hello"},
       "",
       {},
       "\"Hello! You said: Say hello\"",
       "velquarn-large"},
      {"one argument",
       {"responses", "Say hello"},
       "",
       {},
       "\"Hello! You said: Say hello\"",
       "velquarn-large"},
      {"standard input, final line feed kept",
       {"responses"},
       "Summarise this line\n",
       {},
       "\"You said: Summarise this line\\n\"",
       "velquarn-large"},
      {"characters the body escapes",
       {"responses", "<b>\"caf\xc3\xa9\"</b> & \xf0\x9f\x98\x80\x1b"},
       "",
       {},
       "\"You said: <b>\\\"caf\xc3\xa9\\\"</b> & \xf0\x9f\x98\x80\\u001b\"",
       "velquarn-large"},
      {"model setting",
       {"responses", "x"},
       "",
       {"VELQUARN_MODEL=velquarn-mini"},
       "\"You said: x\"",
       "velquarn-mini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runProgram({.arguments = c.arguments,
                                .base_url = standin_.baseUrl(),
                                .key = "demo-key",
                                .environment = c.environment,
                                .input = c.input});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.exit_status, 0);
    // The quotes in c.text close the match at both ends, so a prompt that was cut short or had
    // something added fails: for "x" the reply must hold "You said: x" and then the closing quote.
    EXPECT_NE(r.output.find("\"text\": " + c.text), std::string::npos)
        << r.output;
    // The cases that leave VELQUARN_MODEL unset expect velquarn-large, which makes that the
    // default; the last case shows that the setting replaces it.
    EXPECT_NE(r.output.find("\"model\": \"" + c.model + "\""),
              std::string::npos)
        << r.output;
  }
}

TEST_F(ProgramAgainstStandin, UnknownModelIsAnHttp400) {
  // The HTTP status in the error line shows that the program sent the unknown name on and left it
  // to the service to refuse it.
  ChildResult r = runProgram({.arguments = {"responses", "x"},
                              .base_url = standin_.baseUrl(),
                              .key = "demo-key",
                              .environment = {"VELQUARN_MODEL=no-such-model"}});
  EXPECT_EQ(r.error, "request failed (HTTP 400)\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.output, "");
}

}  // namespace
}  // namespace velquarn
