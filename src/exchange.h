// The one HTTP exchange of a run: the request to the service and the copy
// of its reply to the output stream.
#ifndef VELQUARN_EXCHANGE_H_
#define VELQUARN_EXCHANGE_H_

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "request.h"
#include "streams.h"

namespace velquarn {

/// Sends one request to `base_url` (trailing "/" removed) + "/" +
/// `command_word`, with the access key as bearer credential, and copies at
/// most kReplySizeLimit bytes of a 2xx reply's body to `output` as they
/// arrive. `body` is sent with kPost and must be null with kGet. The proxy
/// variables (chooseProxy, proxy.h) are read through `environment` alone.
/// Returns the failure, if any, with one of the fixed messages of error.h,
/// or the failing stream's own words. Never follows a redirect.
[[nodiscard]] std::optional<Error> performExchange(
    std::string_view command_word, std::string_view base_url,
    std::string_view access_key, Method method, const std::string* body,
    ByteSink& output, const EnvironmentLookup& environment);

}  // namespace velquarn

#endif  // VELQUARN_EXCHANGE_H_
