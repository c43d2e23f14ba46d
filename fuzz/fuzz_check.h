// The check that every fuzz target uses for its properties: a violation
// names the property and traps, so libFuzzer keeps the input that broke it.
#ifndef VELQUARN_FUZZ_FUZZ_CHECK_H_
#define VELQUARN_FUZZ_FUZZ_CHECK_H_

#include <cstdio>

#define FUZZ_CHECK(condition)                                          \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, \
                   __LINE__, #condition);                              \
      __builtin_trap();                                                \
    }                                                                  \
  } while (false)

#endif  // VELQUARN_FUZZ_FUZZ_CHECK_H_
