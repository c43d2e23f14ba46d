/*
 * Writes an identity's certificate chain and key to files, picks a free loopback port and launches
 * nghttpd on it as a child process that logs beside them.
 */
#include "http2_server.h"

#include "loopback.h"

namespace velquarn::testing {

Http2Server startHttp2Server(TemporaryDirectory& files, const std::string& name,
                             const Identity& identity,
                             const std::string& document_root,
                             const std::vector<std::string>& flags) {
  const std::string chain =
      files.write(name + "/chain.pem", identity.certificate_pem);
  const std::string key = files.write(name + "/key.pem", identity.key_pem);
  Http2Server server;
  server.port = freeLoopbackPort();
  std::vector<std::string> arguments{"nghttpd"};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  // The port, key and chain are positional for nghttpd, so they follow the options in this order.
  arguments.insert(arguments.end(), {"-a", "127.0.0.1", "-d", document_root,
                                     std::to_string(server.port), key, chain});
  server.process = std::make_unique<PeerProcess>(
      arguments, files.path() + "/" + name + "/log");
  return server;
}

}  // namespace velquarn::testing
