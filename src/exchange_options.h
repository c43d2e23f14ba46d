// What one exchange is asked for and how it runs: the request, which run
// makes from the settings and the prompt, and the options, whose default is
// what the program uses. No environment variable, argument or file reaches
// the options; in-process tests and the test build velquarn-short-deadline
// pass their own, to shorten the time limits and to trust the throwaway
// certificate authority of a local TLS server.
#ifndef VELQUARN_EXCHANGE_OPTIONS_H_
#define VELQUARN_EXCHANGE_OPTIONS_H_

#include <string>

#include "request.h"
#include "run_limits.h"
#include "url.h"

namespace velquarn {

/// The one request of a run.
struct ExchangeRequest {
  /// The last segment of the request URL: "models" or "responses".
  std::string command_word;
  /// The API root as the policy read it (readBaseUrl, settings.h).
  BaseUrl base_url;
  /// Sent as the bearer credential; never shown in a message.
  std::string access_key;
  Method method = Method::kGet;
  /// Sent with kPost, whole; unused with kGet.
  std::string body;
};

/// How one exchange runs. A default-constructed value is what the program
/// uses; a field added later must default to that behaviour too.
struct ExchangeOptions {
  /// The overall deadline and the limits of the connection phases.
  ExchangeTimeLimits time_limits = kExchangeTimeLimits;
  /// A PEM file of trust anchors that replaces the system's trust store,
  /// for the service and an HTTPS proxy alike. Empty: the system's trust
  /// store, as in the program.
  std::string ca_file;
};

}  // namespace velquarn

#endif  // VELQUARN_EXCHANGE_OPTIONS_H_
