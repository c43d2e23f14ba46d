// velquarn-short-deadline: the program with the exchange deadline of
// short_deadline.h and every other limit as it is.
#include "exchange_options.h"
#include "real_main.h"
#include "testing/short_deadline.h"

int main(int argc, char** argv) {
  velquarn::ExchangeOptions options;
  options.time_limits.exchange = velquarn::testing::kShortDeadline;
  return velquarn::realMain(argc, argv, options);
}
