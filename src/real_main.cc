#include "real_main.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform.h"
#include "run.h"

namespace velquarn {
namespace {

// Given back at the first failed allocation, just before the throw. Why:
// docs/design.md, A run.
constexpr std::size_t kAllocationReserveSize = 16 * 1024;
void* allocation_reserve = nullptr;

void onFailedAllocation() {
  std::free(allocation_reserve);
  allocation_reserve = nullptr;
  throw std::bad_alloc();
}

// The line for a failed allocation that no step claims, built without
// allocating.
void reportOutOfMemory() {
  constexpr std::size_t kLength = sizeof kOutOfMemoryMessage - 1;
  char line[kLength + 1];
  std::memcpy(line, kOutOfMemoryMessage, kLength);
  line[kLength] = '\n';
  writeStandardError(std::string_view(line, sizeof line));
}

}  // namespace

int realMain(int argc, char** argv, const ExchangeOptions& options) {
  preparePlatform();
  allocation_reserve = std::malloc(kAllocationReserveSize);
  if (allocation_reserve == nullptr) {
    reportOutOfMemory();
    return 1;
  }
  std::set_new_handler(onFailedAllocation);
  try {
    std::vector<std::string> arguments = processArguments(argc, argv);
    // A process may be started without even a program name; it then runs
    // as with no arguments at all.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    auto input = standardInput();
    auto output = standardOutput();
    auto error = run(arguments, *input, *output, processEnvironment, options);
    if (!error) return 0;
    writeStandardError(error->message + "\n");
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

}  // namespace velquarn
