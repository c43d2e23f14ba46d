// The local stand-in of the service (standin/) as a child process on
// loopback, for the tests that speak to it and those that run the program
// against it.
#ifndef VELQUARN_TESTING_STANDIN_H_
#define VELQUARN_TESTING_STANDIN_H_

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "certificates.h"
#include "process.h"

namespace velquarn::testing {

/// The stand-in as a child process, stopped with SIGTERM at the latest
/// when this object goes.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& arguments = {})
      : process_(withProgram(arguments), files_.path() + "/output",
                 files_.path() + "/error") {
    // The first line is the base URL; wait for it, but not forever, and
    // not past the stand-in's end.
    if (process_.waitForLog("\n", std::chrono::seconds(10))) {
      const std::string output = process_.log();
      base_url_ = output.substr(0, output.find('\n'));
    }
  }

  /// "http://127.0.0.1:PORT/v1", or empty if the stand-in did not start.
  const std::string& baseUrl() const { return base_url_; }

  /// The port of the base URL, or 0.
  int port() const {
    std::size_t colon = base_url_.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(&base_url_[colon + 1]);
  }

  /// Sends `signal` and waits. Returns the exit status, or -1 when a
  /// signal ended the process.
  int stop(int signal) { return process_.stop(signal); }

 private:
  static std::vector<std::string> withProgram(
      const std::vector<std::string>& arguments) {
    std::vector<std::string> words{standinPath()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }

  TemporaryDirectory files_;
  PeerProcess process_;
  std::string base_url_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_STANDIN_H_
