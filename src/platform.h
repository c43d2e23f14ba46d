// What the program needs of the process, behind one small interface with
// one implementation per platform (platform-posix.cc, platform-win32.cc).
#ifndef VELQUARN_PLATFORM_H_
#define VELQUARN_PLATFORM_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "streams.h"

namespace velquarn {

/// Readies the process before anything else runs: the standard descriptors
/// are open (a closed one is filled with a stand-in on which reads and
/// writes still fail), a broken pipe is a write error rather than a signal,
/// and the standard streams carry bytes unchanged.
void preparePlatform();

/// The command-line arguments as UTF-8 byte strings, program name first.
std::vector<std::string> processArguments(int argc, char** argv);

/// The process environment: the value of `name`, or "" when absent.
std::string processEnvironment(const std::string& name);

/// Standard input and standard output as raw byte streams.
std::unique_ptr<ByteSource> standardInput();
std::unique_ptr<ByteSink> standardOutput();

/// Writes `text` to standard error, waiting as standard output does when
/// the descriptor is non-blocking and full. Ignores failures. Allocates
/// nothing on POSIX; on Windows only when a write fails (the system's
/// message for it, then dropped).
void writeStandardError(std::string_view text);

}  // namespace velquarn

#endif  // VELQUARN_PLATFORM_H_
