// The exchange run in-process by the tests of exchange_*_test.cc: one
// request against a server on loopback, into a sink in memory, with what
// came out, how long it took and the largest piece the sink was handed.
#ifndef VELQUARN_TESTING_EXCHANGE_HARNESS_H_
#define VELQUARN_TESTING_EXCHANGE_HARNESS_H_

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "error.h"
#include "exchange.h"
#include "settings.h"
#include "testing/certificates.h"
#include "testing/fakes.h"
#include "testing/scripted_server.h"

namespace velquarn::testing {

inline constexpr char kKey[] = "sk-test-0123456789";

/// libcurl counts time in whole milliseconds and may fire a limit a
/// millisecond before our clock says it is due.
inline constexpr std::chrono::milliseconds kClockSlack{5};

/// Production limits, but a stuck test ends within seconds.
inline ExchangeOptions testOptions() {
  ExchangeOptions options;
  options.time_limits.exchange = std::chrono::seconds(10);
  return options;
}

/// Test options with a deadline of `exchange`: a reply that stalls ends
/// there, long before any test's own time limit.
inline ExchangeOptions withDeadline(std::chrono::milliseconds exchange) {
  ExchangeOptions options = testOptions();
  options.time_limits.exchange = exchange;
  return options;
}

inline ExchangeOptions withLimits(std::chrono::milliseconds exchange,
                                  std::chrono::milliseconds connect,
                                  std::chrono::milliseconds tls) {
  ExchangeOptions options = testOptions();
  options.time_limits.exchange = exchange;
  options.time_limits.connect = connect;
  options.time_limits.tls_handshake = tls;
  return options;
}

/// A request to `base_url`, read by the policy as run reads it, with
/// `key`: `models`, or `responses` with `body` when `method` is kPost.
inline ExchangeRequest testRequest(const std::string& base_url,
                                   Method method = Method::kGet,
                                   std::string body = "",
                                   std::string key = kKey) {
  ExchangeRequest request;
  request.command_word = method == Method::kPost ? "responses" : "models";
  EXPECT_TRUE(baseUrlAllowed(base_url, &request.base_url)) << base_url;
  request.access_key = std::move(key);
  request.method = method;
  request.body = std::move(body);
  return request;
}

struct Outcome {
  std::optional<Error> error;
  std::string output;
  std::size_t largest_piece = 0;
  std::chrono::milliseconds elapsed{};
  /// The error's message, or "" for success.
  std::string message() const { return error ? error->message : ""; }
};

inline Outcome runExchange(const ExchangeRequest& request,
                           const ExchangeOptions& options = testOptions()) {
  MemorySink sink;
  auto start = std::chrono::steady_clock::now();
  Outcome run;
  run.error =
      performExchange(request, sink, testing::emptyEnvironment, options);
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.output = sink.text();
  run.largest_piece = sink.largestPiece();
  return run;
}

/// `models` at `base_url` with the test key.
inline Outcome runExchange(const std::string& base_url,
                           const ExchangeOptions& options = testOptions()) {
  return runExchange(testRequest(base_url), options);
}

/// A failure in the client library's own words: none of our fixed
/// messages, no final full stop or line break, and never the key. The
/// words themselves are libcurl's and change with its versions.
inline void expectClientWords(const std::string& message) {
  EXPECT_FALSE(message.empty());
  for (const char* ours :
       {kRequestFailedMessage, kUnexpectedEofMessage, kDeadlineExceededMessage,
        kShortWriteMessage, kOutOfMemoryMessage, kTransferUnfinishedMessage}) {
    EXPECT_NE(message, ours);
  }
  EXPECT_FALSE(message.ends_with(".") || message.ends_with("\n")) << message;
  EXPECT_EQ(message.find(kKey), std::string::npos) << message;
}

/// A directory for the files of the TLS servers, made once per test
/// program, and the authority of testCertificates() in a file there for
/// ExchangeOptions::ca_file.
struct TlsFiles {
  TemporaryDirectory files;
  std::string ca_file = files.write(
      "authority.pem", testCertificates().authority.certificate_pem);
};

inline TlsFiles& tlsFiles() {
  static TlsFiles made;
  return made;
}

/// `options` that trust the authority of tlsFiles().
inline ExchangeOptions trusting(ExchangeOptions options = testOptions()) {
  options.ca_file = tlsFiles().ca_file;
  return options;
}

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_EXCHANGE_HARNESS_H_
