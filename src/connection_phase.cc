#include "connection_phase.h"

namespace velquarn {

ConnectionPhases::ConnectionPhases(const ExchangeTimeLimits& limits,
                                   Clock::time_point start)
    : limits_(limits), start_(start), phase_start_(start) {}

bool ConnectionPhases::take(ConnectionEvent event, Clock::time_point now) {
  if (phase_ == Phase::kReady) return false;
  // A phase that outran its limit ends in failure, not in the next phase:
  // a step that holds the caller past it (the trust store loaded inside
  // the handshake) is caught as soon as the caller looks at the limit.
  if (std::optional<Clock::time_point> end = limit(); end && now >= *end) {
    return false;
  }
  switch (event) {
    case ConnectionEvent::kTlsDataOut:
      if (phase_ != Phase::kConnect) return false;
      enter(Phase::kTls, now);
      return true;
    case ConnectionEvent::kConnectHeadOut:
      enter(Phase::kTunnel, now);
      return true;
    case ConnectionEvent::kTunnelOpen:
      enter(Phase::kTls, now);
      return true;
    case ConnectionEvent::kHandshakeDone:
      if (phase_ != Phase::kTls) return false;
      enter(Phase::kReady, now);
      return true;
    case ConnectionEvent::kRequestHeadOut:
      enter(Phase::kReady, now);
      return true;
  }
  return false;
}

std::optional<ConnectionPhases::Clock::time_point> ConnectionPhases::limit()
    const {
  switch (phase_) {
    case Phase::kConnect:
      return start_ + limits_.connect;
    case Phase::kTunnel:
      return phase_start_ + limits_.proxy_connect;
    case Phase::kTls:
      return phase_start_ + limits_.tls_handshake;
    case Phase::kReady:
      break;
  }
  return std::nullopt;
}

void ConnectionPhases::enter(Phase next, Clock::time_point now) {
  phase_ = next;
  phase_start_ = now;
}

}  // namespace velquarn
