// The process entry and the core operation `run`. Only `main` touches the
// process; `run` is driven by tests with in-memory streams and a table.
#include "exchange.h"
#include "prompt.h"
#include "run.h"
#include "settings.h"

namespace velquarn {

std::string usageText() {
  return std::string("velquarn models | velquarn responses [prompt]\n") +
         "Set VELQUARN_API_KEY. Optional VELQUARN_BASE_URL defaults to " +
         kDefaultBaseUrl +
         "; VELQUARN_MODEL defaults to auto. Omit prompt to read stdin.";
}

std::optional<Error> run(const std::vector<std::string>& arguments,
                         ByteSource& input, ByteSink& output,
                         const EnvironmentLookup& lookup) {
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "help") {
    std::string text = usageText() + "\n";
    std::size_t written = 0;
    (void)output.write(text.data(), text.size(), &written);
    return std::nullopt;
  }
  const std::string& command = arguments[0];
  if (command != "models" && command != "responses") {
    return Error{kUnknownCommandMessage};
  }

  std::string base_url;
  if (auto error = readBaseUrl(lookup, &base_url)) return error;
  std::string access_key;
  if (auto error = readAccessKey(lookup, &access_key)) return error;

  if (command == "models") {
    return performExchange(command, base_url, access_key, Method::kGet, nullptr,
                           output);
  }

  // The prompt is read before the exchange starts its deadline: waiting for
  // standard input has no time limit.
  std::vector<std::string> operands(arguments.begin() + 1, arguments.end());
  std::string prompt;
  if (auto error = obtainPrompt(operands, input, &prompt)) return error;
  std::string model = readModel(lookup);
  std::string body = encodeResponsesBody(prompt, model);
  return performExchange(command, base_url, access_key, Method::kPost, &body,
                         output);
}

}  // namespace velquarn

#ifndef VELQUARN_WITHOUT_MAIN
#include "platform.h"

int main(int argc, char** argv) {
  velquarn::preparePlatform();
  std::vector<std::string> arguments = velquarn::processArguments(argc, argv);
  // A process may be started without even a program name; it then runs as
  // with no arguments at all.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  auto input = velquarn::standardInput();
  auto output = velquarn::standardOutput();
  auto error =
      velquarn::run(arguments, *input, *output, velquarn::processEnvironment);
  if (!error) return 0;
  velquarn::writeStandardError(error->message + "\n");
  return 1;
}
#endif  // VELQUARN_WITHOUT_MAIN
