// The connection phases as events come in: which phase follows, and when
// each runs out of time.
#include "connection_phase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace velquarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = ConnectionPhases::Clock;
using enum ConnectionEvent;

// Limits that all differ, so that a phase timed by another's limit shows.
constexpr ExchangeTimeLimits kLimits{.exchange = 10'000ms,
                                     .connect = 300ms,
                                     .tls_handshake = 100ms,
                                     .proxy_connect = 600ms};
// An hour past the clock's zero, so that a limit counted from zero rather than from the start
// misses its row by an hour.
const Clock::time_point kStart = Clock::time_point{} + 1h;

// One call of take. The times all count from the start of the exchange, not from the step before,
// so a row lists them in rising order.
struct Step {
  ConnectionEvent event;
  milliseconds at;  // after the start
  // False covers both an event the phase ignores and one that comes at or after the limit; the
  // row's final phase and limit show that neither moved anything.
  bool taken;       // what take returns
};

// Each row plays its steps on a fresh object and then checks where it stands. The rows cover
// moves, ignored events, late events and the final phase; the one at exactly 120 ms pins the limit
// itself as already too late.
TEST(ConnectionPhases, EventsMoveThePhaseOnAndEachPhaseHasItsLimit) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    Phase phase;
    // Counted from the start even where the phase is timed from its own beginning. A tunnel
    // entered at 20 ms with 600 ms allowed gives 620; a second CONNECT at 500 ms restarts it and
    // gives 1100; a tunnel opened at 400 ms leaves the handshake's 100 ms to end at 500.
    std::optional<milliseconds> limit;  // after the start; none when ready
  } cases[] = {
      {"nothing sent yet", {}, Phase::kConnect, 300ms},
      {"plain request", {{kRequestHeadOut, 20ms, true}}, Phase::kReady, {}},
      {"first TLS record starts the handshake",
       {{kTlsDataOut, 20ms, true}},
       Phase::kTls,
       120ms},
      {"later TLS records change nothing",
       {{kTlsDataOut, 20ms, true}, {kTlsDataOut, 90ms, false}},
       Phase::kTls,
       120ms},
      {"handshake done",
       {{kTlsDataOut, 20ms, true}, {kHandshakeDone, 40ms, true}},
       Phase::kReady,
       {}},
      {"handshake done before any TLS changes nothing",
       {{kHandshakeDone, 20ms, false}},
       Phase::kConnect,
       300ms},
      {"CONNECT starts the tunnel",
       {{kConnectHeadOut, 20ms, true}},
       Phase::kTunnel,
       620ms},
      {"another CONNECT starts it again",
       {{kConnectHeadOut, 20ms, true}, {kConnectHeadOut, 500ms, true}},
       Phase::kTunnel,
       1100ms},
      {"no TLS record ends the tunnel",
       {{kConnectHeadOut, 20ms, true}, {kTlsDataOut, 30ms, false}},
       Phase::kTunnel,
       620ms},
      {"open tunnel starts the handshake",
       {{kConnectHeadOut, 20ms, true}, {kTunnelOpen, 400ms, true}},
       Phase::kTls,
       500ms},
      {"through an HTTPS proxy",
       {{kTlsDataOut, 10ms, true},
        {kConnectHeadOut, 50ms, true},
        {kTunnelOpen, 200ms, true},
        {kTlsDataOut, 210ms, false},
        {kHandshakeDone, 250ms, true}},
       Phase::kReady,
       {}},
      // A phase that held the client past its limit (a step inside one
      // call of libcurl's) stays, its limit passed, whatever comes next.
      {"handshake done after its limit",
       {{kTlsDataOut, 20ms, true}, {kHandshakeDone, 130ms, false}},
       Phase::kTls,
       120ms},
      {"handshake done at its limit",
       {{kTlsDataOut, 20ms, true}, {kHandshakeDone, 120ms, false}},
       Phase::kTls,
       120ms},
      {"request head after the handshake's limit",
       {{kTlsDataOut, 20ms, true}, {kRequestHeadOut, 150ms, false}},
       Phase::kTls,
       120ms},
      {"first TLS record after the connect limit",
       {{kTlsDataOut, 310ms, false}},
       Phase::kConnect,
       300ms},
      {"open tunnel after the proxy's limit",
       {{kConnectHeadOut, 20ms, true}, {kTunnelOpen, 700ms, false}},
       Phase::kTunnel,
       620ms},
      {"ready is final",
       {{kRequestHeadOut, 20ms, true},
        {kConnectHeadOut, 30ms, false},
        {kTunnelOpen, 40ms, false},
        {kTlsDataOut, 50ms, false},
        {kHandshakeDone, 60ms, false}},
       Phase::kReady,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionPhases phases(kLimits, kStart);
    for (const Step& step : c.steps) {
      // A scoped enum has no stream output, so a failure prints the event's position in
      // ConnectionEvent, from 0: kHandshakeDone shows as 4. A wrong result does not stop the row,
      // so the later steps still run.
      EXPECT_EQ(phases.take(step.event, kStart + step.at), step.taken)
          << "event " << static_cast<int>(step.event) << " at "
          << step.at.count() << " ms";
    }
    EXPECT_EQ(phases.phase(), c.phase);
    std::optional<Clock::time_point> limit = phases.limit();
    // Must stop here on a mismatch, since reading an empty optional below is undefined. It ends
    // the whole test, so the rows after it do not run.
    ASSERT_EQ(limit.has_value(), c.limit.has_value());
    if (limit) {
      EXPECT_EQ(*limit - kStart, *c.limit);
    }
  }
}

}  // namespace
}  // namespace velquarn
