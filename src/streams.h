// The byte streams and the environment lookup that the core is handed.
// Production wraps the process's standard streams and environment
// (platform.h); tests use the in-memory fakes in testing/fakes.h.
#ifndef VELQUARN_STREAMS_H_
#define VELQUARN_STREAMS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace velquarn {

/// A readable byte stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads at most `capacity` bytes into `buffer` and sets `*count` to the
  /// number read. A count of 0 without an error is the end of the input.
  /// On an error `*count` is 0 and the error carries the stream's own words.
  [[nodiscard]] virtual std::optional<Error> read(char* buffer,
                                                  std::size_t capacity,
                                                  std::size_t* count) = 0;
};

/// A writable byte stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Writes at most `size` bytes of `data` and sets `*written` to the number
  /// taken. Fewer than `size` without an error is a short write; the caller
  /// decides what that means.
  [[nodiscard]] virtual std::optional<Error> write(const char* data,
                                                   std::size_t size,
                                                   std::size_t* written) = 0;
};

/// Maps a variable name to its value; an absent variable gives "".
using EnvironmentLookup = std::function<std::string(const std::string& name)>;

}  // namespace velquarn

#endif  // VELQUARN_STREAMS_H_
