// nghttpd, the HTTP/2 server of nghttp2, beside the tests: it speaks
// HTTP/2 over TLS and nothing else, so a reply at all shows that ALPN chose
// HTTP/2.
#ifndef VELQUARN_TESTING_HTTP2_SERVER_H_
#define VELQUARN_TESTING_HTTP2_SERVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "certificates.h"
#include "process.h"

namespace velquarn::testing {

struct Http2Server {
  std::uint16_t port = 0;
  std::unique_ptr<PeerProcess> process;
};

/// Starts nghttpd on 127.0.0.1 at a port that was free, serving the files
/// below `document_root` with `identity` (its certificate followed by any
/// intermediates), which is written to the directory `name` of `files`
/// together with the server's log. `flags` go before the rest ("-v",
/// "--echo-upload"). It may not listen yet: see waitForListener().
Http2Server startHttp2Server(TemporaryDirectory& files, const std::string& name,
                             const Identity& identity,
                             const std::string& document_root,
                             const std::vector<std::string>& flags = {});

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_HTTP2_SERVER_H_
