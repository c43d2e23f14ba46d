// The stages of getting a connection ready, each with a time limit of its
// own, followed from what the client sends. Pure: the events and the time
// are handed in.
#ifndef VELQUARN_CONNECTION_PHASE_H_
#define VELQUARN_CONNECTION_PHASE_H_

#include <chrono>
#include <optional>

#include "run_limits.h"

namespace velquarn {

enum class Phase {
  kConnect,  // name resolution, TCP, a SOCKS handshake
  kTunnel,   // an HTTP proxy's answer to CONNECT
  kTls,      // the TLS handshake
  kReady,    // the request is on its way; only the deadline applies
};

/// What the client did or saw that moves a connection on.
enum class ConnectionEvent {
  kTlsDataOut,      // a TLS record went out: the first is the ClientHello
  kConnectHeadOut,  // a CONNECT request went out to an HTTP proxy
  kTunnelOpen,      // the proxy accepted the CONNECT
  kRequestHeadOut,  // the request head went out
  kHandshakeDone,   // the TLS handshake with the service is complete
};

/// The phase of one connection and when it runs out of time.
class ConnectionPhases {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts in kConnect at `start`, the start of the exchange.
  ConnectionPhases(const ExchangeTimeLimits& limits, Clock::time_point start);

  Phase phase() const { return phase_; }

  /// Moves on for `event`, which happened at `now`: kTlsDataOut ends
  /// kConnect (in any other phase it is one record more); kConnectHeadOut
  /// starts kTunnel; kTunnelOpen starts kTls; kHandshakeDone ends kTls;
  /// kRequestHeadOut ends them all. kReady is final. An event after the
  /// current phase's limit changes nothing: the phase stays, its limit
  /// passed. Returns false when the event changes nothing.
  bool take(ConnectionEvent event, Clock::time_point now);

  /// When the current phase runs out of time: kConnect counts from the
  /// start of the exchange, kTunnel and kTls from their own start. None in
  /// kReady.
  std::optional<Clock::time_point> limit() const;

 private:
  void enter(Phase next, Clock::time_point now);

  const ExchangeTimeLimits limits_;
  const Clock::time_point start_;
  Phase phase_ = Phase::kConnect;
  Clock::time_point phase_start_;
};

}  // namespace velquarn

#endif  // VELQUARN_CONNECTION_PHASE_H_
