// The process entry and the core operation `run`. Only `main` touches the
// process; `run` is driven by tests with in-memory streams and a table.
#include <cstring>
#include <new>
#include <span>
#include <string_view>

#include "exchange.h"
#include "prompt.h"
#include "run.h"
#include "settings.h"
#ifdef VELQUARN_SHORT_DEADLINE
#include "exchange_options.h"
#endif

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

// The exchange at the production time limits, or at the short ones of the
// test build velquarn-short-deadline.
std::optional<Error> exchange(std::string_view command,
                              std::string_view base_url,
                              std::string_view access_key, Method method,
                              const std::string* body, ByteSink& output,
                              const EnvironmentLookup& lookup) {
#ifdef VELQUARN_SHORT_DEADLINE
  ExchangeOptions options;
  options.time_limits = kShortDeadlineTimeLimits;
  return performExchange(command, base_url, access_key, method, body, output,
                         lookup, options);
#else
  return performExchange(command, base_url, access_key, method, body, output,
                         lookup);
#endif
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
    return exchange(command, base_url, access_key, Method::kGet, nullptr,
                    output, lookup);
  }

  // The prompt is read before the exchange starts its deadline: waiting for
  // standard input has no time limit.
  std::string body;
  if (auto error =
          prepareBody(std::span(arguments).subspan(1), input, lookup, &body)) {
    return error;
  }
  return exchange(command, base_url, access_key, Method::kPost, &body, output,
                  lookup);
}

}  // namespace velquarn

#ifndef VELQUARN_WITHOUT_MAIN
#include <cstdlib>

#include "platform.h"

namespace {

// Throwing std::bad_alloc takes memory of its own, for the exception.
// The C++ runtime sets some aside at start-up, but a process that starts
// with almost no room gets none, and then the throw ends in an abort. This
// reserve is given back at the first failed allocation, just before the
// throw, and leaves room for the exception and the error line after it.
constexpr std::size_t kAllocationReserveSize = 16 * 1024;
void* allocation_reserve = nullptr;

void onFailedAllocation() {
  std::free(allocation_reserve);
  allocation_reserve = nullptr;
  throw std::bad_alloc();
}

// The line for a failed allocation that no step claims; allocates nothing.
void reportOutOfMemory() {
  constexpr std::size_t kLength = sizeof velquarn::kOutOfMemoryMessage - 1;
  char line[kLength + 1];
  std::memcpy(line, velquarn::kOutOfMemoryMessage, kLength);
  line[kLength] = '\n';
  velquarn::writeStandardError(std::string_view(line, sizeof line));
}

}  // namespace

int main(int argc, char** argv) {
  velquarn::preparePlatform();
  allocation_reserve = std::malloc(kAllocationReserveSize);
  if (allocation_reserve == nullptr) {
    reportOutOfMemory();
    return 1;
  }
  std::set_new_handler(onFailedAllocation);
  try {
    std::vector<std::string> arguments = velquarn::processArguments(argc, argv);
    // A process may be started without even a program name; it then runs
    // as with no arguments at all.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    auto input = velquarn::standardInput();
    auto output = velquarn::standardOutput();
    auto error =
        velquarn::run(arguments, *input, *output, velquarn::processEnvironment);
    if (!error) return 0;
    velquarn::writeStandardError(error->message + "\n");
    return 1;
  } catch (...) {
    // Nothing of ours throws, but the standard library does when memory
    // runs out. The steps that allocate much turn that into their own
    // failure; this is for the small allocations around them (arguments,
    // settings, the error line itself).
    reportOutOfMemory();
    return 1;
  }
}
#endif  // VELQUARN_WITHOUT_MAIN
