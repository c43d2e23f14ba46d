#include "exchange.h"

namespace velquarn {

// Replaced by the libcurl exchange; until then a valid command ends here.
std::optional<Error> performExchange(std::string_view, std::string_view,
                                     std::string_view, Method, const std::string*,
                                     ByteSink&) {
  return Error{"exchange not built yet"};
}

}  // namespace velquarn
