// The core operation of the program, free of the process.
#ifndef VELQUARN_RUN_H_
#define VELQUARN_RUN_H_

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "exchange_options.h"
#include "streams.h"

namespace velquarn {

/// The two lines of help, without a final line feed.
std::string usageText();

/// Runs one command line (without the program name): help, or `models` /
/// `responses` with the settings and the proxy variables from `lookup`,
/// the exchange run with `options`. Reads `input` only for a `responses`
/// prompt, writes only the usage text or the reply body to `output`.
/// Never prints an error and never ends the process: the failure is
/// returned.
[[nodiscard]] std::optional<Error> run(
    const std::vector<std::string>& arguments, ByteSource& input,
    ByteSink& output, const EnvironmentLookup& lookup,
    const ExchangeOptions& options = {});

}  // namespace velquarn

#endif  // VELQUARN_RUN_H_
