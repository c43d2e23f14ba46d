// run() in-process through to a real exchange with a scripted server on
// loopback: the order of the steps once the settings and the prompt pass,
// and the proxy variables read through run's own lookup.
#include <gtest/gtest.h>

#include "prompt.h"
#include "proxy.h"
#include "run.h"
#include "settings.h"
#include "testing/fakes.h"
#include "testing/scripted_server.h"

namespace velquarn {
namespace {

using testing::MemorySink;
using testing::MemorySource;
using testing::replyWithBody;
using testing::ScriptedServer;
using testing::Step;
using testing::TableEnvironment;
using Names = std::vector<std::string>;

// Runs the whole command against a server of its own for each case, scripted with one reply. The
// settings table points the base URL at that server, and run() gets its input, output and lookup
// as in-memory fakes. After the run the server is stopped, and then the names looked up, the use
// of the input, the output and the recorded request are compared.
constexpr char kReply[] = R"({"object":"list","data":[]})";

// Call it once the server listens, as its URL goes into the table. The "/v1" path returns in the
// request lines checked below.
TableEnvironment::Values settingsFor(const ScriptedServer& server) {
  return {{kBaseUrlVariable, server.url("/v1")},
          {kAccessKeyVariable, "k"},
          {kModelVariable, "m"}};
}

TEST(RunExchange, ResponsesTakesThePromptBeforeItAsksForTheModel) {
  // Operands are joined with one space, "hi" and "x" giving "hi x". The prompt from input keeps
  // its line feed, hence 6 bytes for "hello\n".
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::string prompt;     // what the request body carries
    std::size_t delivered;  // bytes taken from the input
  } cases[] = {
      {"prompt from operands", {"responses", "hi", "x"}, "unread", "hi x", 0},
      {"prompt from input", {"responses"}, "hello\n", "hello\n", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({Step::send(replyWithBody(kReply))});
    ASSERT_TRUE(server.listening());
    TableEnvironment env(settingsFor(server));
    MemorySource input(c.input);
    MemorySink output;
    std::optional<Error> error = run(c.arguments, input, output, env.lookup());
    server.stop();
    // The message is evaluated only when the check fails, so an empty optional is not dereferenced
    // here.
    EXPECT_FALSE(error) << error->message;
    // The order is part of the check: run() reads the base URL and the key before it prepares the
    // body, which needs the model, and the proxy names follow in the exchange.
    EXPECT_EQ(env.asked(),
              (Names{kBaseUrlVariable, kAccessKeyVariable, kModelVariable,
                     kHttpProxyVariable, kHttpProxyLowerVariable}));
    EXPECT_EQ(input.delivered(), c.delivered);
    if (c.arguments.size() > 1) {
      EXPECT_EQ(input.reads(), 0);
    }
    EXPECT_EQ(output.text(), kReply);
    // An ASSERT, since the lines below index the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("POST /v1/responses "));
    // The blank line that ends the head is included, so extra bytes before or after the encoded
    // body fail too.
    EXPECT_TRUE(server.requests()[0].ends_with(
        "\r\n\r\n" + encodeResponsesBody(c.prompt, "m")));
  }
}

TEST(RunExchange, ModelsNeverReadsTheInputNorAsksForTheModel) {
  // run() looks only at the first argument here, so the words after "models", even "responses",
  // change nothing.
  static const std::vector<std::string> command_lines[] = {
      {"models"},
      {"models", ""},
      {"models", "a prompt"},
      {"models", "responses", "hi"},
  };
  for (const auto& arguments : command_lines) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    ScriptedServer server({Step::send(replyWithBody(kReply))});
    ASSERT_TRUE(server.listening());
    TableEnvironment env(settingsFor(server));
    MemorySource input("would be a prompt");
    MemorySink output;
    std::optional<Error> error = run(arguments, input, output, env.lookup());
    server.stop();
    EXPECT_FALSE(error) << error->message;
    EXPECT_EQ(input.reads(), 0);
    // The model is in the table, yet its name must not appear between the key and the proxy names.
    EXPECT_EQ(env.asked(),
              (Names{kBaseUrlVariable, kAccessKeyVariable, kHttpProxyVariable,
                     kHttpProxyLowerVariable}));
    EXPECT_EQ(output.text(), kReply);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(server.requests()[0].starts_with("GET /v1/models "));
  }
}

}  // namespace
}  // namespace velquarn
