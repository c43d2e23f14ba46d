// The in-process seam of the exchange: performExchange with options of its
// own. The program runs with the production defaults below (the build
// velquarn-short-deadline with kShortDeadlineTimeLimits); no environment
// variable, argument or file reaches these options. In-process tests use
// them to shorten the time limits and to trust the throwaway certificate
// authority of a local TLS server.
#ifndef VELQUARN_EXCHANGE_OPTIONS_H_
#define VELQUARN_EXCHANGE_OPTIONS_H_

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "exchange.h"
#include "run_limits.h"
#include "streams.h"

namespace velquarn {

/// How one exchange runs. A default-constructed value is what production
/// uses; a field added later must default to production behaviour too.
struct ExchangeOptions {
  /// The overall deadline and the limits of the connection phases.
  ExchangeTimeLimits time_limits = kExchangeTimeLimits;
  /// A PEM file of trust anchors that replaces the system's trust store,
  /// for the service and an HTTPS proxy alike. Empty: the system's trust
  /// store, as in production.
  std::string ca_file;
};

[[nodiscard]] std::optional<Error> performExchange(
    std::string_view command_word, std::string_view base_url,
    std::string_view access_key, Method method, const std::string* body,
    ByteSink& output, const EnvironmentLookup& environment,
    const ExchangeOptions& options);

}  // namespace velquarn

#endif  // VELQUARN_EXCHANGE_OPTIONS_H_
