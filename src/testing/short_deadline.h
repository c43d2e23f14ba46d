// The exchange deadline of velquarn-short-deadline, a build of the program
// that only its process tests run, so that they see the deadline end a run
// without waiting minutes. It is never installed nor packed.
#ifndef VELQUARN_TESTING_SHORT_DEADLINE_H_
#define VELQUARN_TESTING_SHORT_DEADLINE_H_

#include <chrono>

namespace velquarn::testing {

inline constexpr std::chrono::milliseconds kShortDeadline{2'000};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_SHORT_DEADLINE_H_
