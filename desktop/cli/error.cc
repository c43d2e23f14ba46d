#include "error.h"

namespace velquarn {

std::string statusFailureMessage(long status) {
  return std::string(kRequestFailedMessage) + " (HTTP " +
         std::to_string(status) + ")";
}

}  // namespace velquarn
