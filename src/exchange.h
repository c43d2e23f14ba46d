// The one HTTP exchange of a run: the request to the service and the copy
// of its reply to the output stream.
#ifndef VELQUARN_EXCHANGE_H_
#define VELQUARN_EXCHANGE_H_

#include <optional>

#include "error.h"
#include "exchange_options.h"
#include "streams.h"

namespace velquarn {

/// Sends `request` to its base URL (trailing "/" removed) + "/" + its
/// command word, with the access key as bearer credential, and copies at
/// most kReplySizeLimit bytes of a 2xx reply's body to `output` as they
/// arrive; the body is sent with kPost only. The proxy variables
/// (chooseProxy, proxy.h) are read through `environment` alone. Returns
/// the failure, if any, with one of the fixed messages of error.h, or the
/// failing stream's own words. Never follows a redirect.
[[nodiscard]] std::optional<Error> performExchange(
    const ExchangeRequest& request, ByteSink& output,
    const EnvironmentLookup& environment, const ExchangeOptions& options = {});

}  // namespace velquarn

#endif  // VELQUARN_EXCHANGE_H_
