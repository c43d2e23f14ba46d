#include "run.h"

#include <new>
#include <span>

#include "exchange.h"
#include "prompt.h"
#include "settings.h"

namespace velquarn {
namespace {

// The prompt and its request body. The prompt lives only until the body is
// made of it, so the exchange runs with the body alone in memory.
std::optional<Error> prepareBody(std::span<const std::string> operands,
                                 ByteSource& input,
                                 const EnvironmentLookup& lookup,
                                 std::string* body) {
  std::string prompt;
  if (auto error = obtainPrompt(operands, input, &prompt)) return error;
  try {
    std::string model = readModel(lookup);
    *body = encodeResponsesBody(prompt, model);
  } catch (const std::bad_alloc&) {
    // No room for the body: the request cannot be sent.
    return Error{kRequestFailedMessage};
  }
  return std::nullopt;
}

}  // namespace

std::string usageText() {
  return std::string("velquarn models | velquarn responses [prompt]\n") +
         "Set VELQUARN_API_KEY. Optional VELQUARN_BASE_URL defaults to " +
         kDefaultBaseUrl +
         "; VELQUARN_MODEL defaults to auto. Omit prompt to read stdin.";
}

std::optional<Error> run(const std::vector<std::string>& arguments,
                         ByteSource& input, ByteSink& output,
                         const EnvironmentLookup& lookup,
                         const ExchangeOptions& options) {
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

  ExchangeRequest request;
  request.command_word = command;
  if (auto error = readBaseUrl(lookup, &request.base_url)) return error;
  if (auto error = readAccessKey(lookup, &request.access_key)) return error;

  if (command == "responses") {
    // The prompt is read before the exchange starts its deadline: waiting
    // for standard input has no time limit.
    request.method = Method::kPost;
    if (auto error = prepareBody(std::span(arguments).subspan(1), input, lookup,
                                 &request.body)) {
      return error;
    }
  }
  return performExchange(request, output, lookup, options);
}

}  // namespace velquarn
