// The process around run, shared by the program's `main` and that of its
// test build with a short deadline.
#ifndef VELQUARN_REAL_MAIN_H_
#define VELQUARN_REAL_MAIN_H_

#include "exchange_options.h"

namespace velquarn {

/// Runs the process: prepares the platform, hands the arguments (without
/// the program name), the standard streams and the environment to run
/// with `options`, writes its failure as one line to standard error, and
/// returns the exit status, 0 or 1. A failed allocation that no step claims
/// ends it with the out-of-memory line.
int realMain(int argc, char** argv, const ExchangeOptions& options);

}  // namespace velquarn

#endif  // VELQUARN_REAL_MAIN_H_
