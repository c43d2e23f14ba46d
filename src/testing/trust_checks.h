// What the program tests of trust expect of a run: a server whose
// certificate was trusted gets the request and the program prints the
// reply; one refused in the handshake never sees the request, nor the key
// in it.
#ifndef VELQUARN_TESTING_TRUST_CHECKS_H_
#define VELQUARN_TESTING_TRUST_CHECKS_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "process.h"
#include "scripted_server.h"

namespace velquarn::testing {

/// `run` asked `server` for the models: with `trusted`, it printed `body`
/// and exited 0 after one request; else it failed in the handshake.
inline void expectModelsOnlyWhenTrusted(const ChildResult& run,
                                        const ScriptedServer& server,
                                        const std::string& body, bool trusted) {
  EXPECT_EQ(run.error, trusted ? "" : "request failed\n");
  EXPECT_EQ(run.exit_status, trusted ? 0 : 1);
  EXPECT_EQ(run.output, trusted ? body : "");
  EXPECT_EQ(server.requests().size(), trusted ? 1u : 0u);
}

/// An https proxy as `identity` that answers CONNECT and then closes, so
/// every run through it ends in "request failed"; whether the CONNECT
/// reached it shows whether its certificate was trusted.
inline ServerOptions httpsProxyThatCloses(const Identity& identity) {
  return tlsServer(identity,
                   {Step::send("HTTP/1.1 200 Connection established\r\n\r\n"),
                    Step::close()});
}

/// The CONNECT to service.test reached `proxy` exactly when `trusted`.
inline void expectConnectOnlyWhenTrusted(const ScriptedServer& proxy,
                                         bool trusted) {
  std::vector<std::string> requests = proxy.requests();
  if (trusted) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("CONNECT service.test:443 HTTP/1.1\r\n", 0), 0u)
        << requests[0];
  } else {
    EXPECT_TRUE(requests.empty());
  }
}

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_TRUST_CHECKS_H_
