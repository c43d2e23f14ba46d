// Peers of the tests of proxies: a TLS service for the made-up name
// service.test, which resolves nowhere in the tests' network namespace, and
// tinyproxy in a mount namespace whose /etc/hosts names it, so that a
// request to it that succeeds went through the proxy.
#ifndef VELQUARN_TESTING_PROXY_PEERS_H_
#define VELQUARN_TESTING_PROXY_PEERS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bodies.h"
#include "certificates.h"
#include "loopback.h"
#include "process.h"
#include "scripted_server.h"

namespace velquarn::testing {

inline constexpr char kServiceReply[] = R"({"object":"list","data":[]})";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// How often `needle` occurs in `text`.
inline int occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos;
       at += needle.size()) {
    ++count;
  }
  return count;
}

inline std::string serviceUrl(const char* host, const ScriptedServer& service) {
  return "https://" + std::string(host) + ":" + std::to_string(service.port()) +
         "/v1";
}

/// A TLS service for made-up names, its authority in a file, and the
/// third-party proxies that run where only they can resolve those names.
class ProxyPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_.emplace();
    const Identity& authority = testCertificates().authority;
    ca_file_ = files_->write("authority.pem", authority.certificate_pem);
    service_identity_ = issueServerIdentity(
        authority, "DNS:service.test,DNS:service.localhost");
    hosts_file_ =
        files_->write("hosts", "127.0.0.1 localhost\n127.0.0.1 service.test\n");
  }
  static void TearDownTestSuite() { files_.reset(); }

  /// A TLS server for service.test and service.localhost that answers
  /// every request with kServiceReply.
  static std::unique_ptr<ScriptedServer> startService() {
    ServerOptions options;
    options.script = {Step::send(replyWithBody(kServiceReply))};
    options.tls = service_identity_;
    return std::make_unique<ScriptedServer>(options);
  }

  /// Starts `command` (a shell command line) in a mount namespace of its
  /// own in which /etc/hosts names service.test.
  static std::unique_ptr<PeerProcess> startResolvingPeer(
      const std::string& command, const std::string& log_name) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{
            "unshare", "-m", "--", "sh", "-c",
            "mount --bind " + hosts_file_ + " /etc/hosts && exec " + command},
        files_->path() + "/" + log_name);
  }

  struct Tinyproxy {
    std::uint16_t port;
    std::string log;  // tinyproxy's own log file
    std::unique_ptr<PeerProcess> process;
    int tunnels_asked = 0;
  };

  /// Starts tinyproxy on a free port, in the foreground, allowing CONNECT
  /// to `connect_port` only, with `auth_line` added to its configuration.
  static Tinyproxy startTinyproxy(const std::string& name,
                                  std::uint16_t connect_port,
                                  const std::string& auth_line) {
    Tinyproxy proxy{freeLoopbackPort(), files_->path() + "/" + name + ".log",
                    nullptr, 0};
    std::string config = files_->write(
        name + ".conf", "Port " + std::to_string(proxy.port) + "\n" +
                            "Listen 127.0.0.1\n"
                            "Timeout 10\n"
                            "Allow 127.0.0.1\n"
                            "MaxClients 8\n"
                            "LogFile \"" +
                            proxy.log + "\"\n" +
                            "LogLevel Connect\n"
                            "DisableViaHeader Yes\n"
                            "ConnectPort " +
                            std::to_string(connect_port) + "\n" + auth_line);
    proxy.process =
        startResolvingPeer("tinyproxy -d -c " + config, name + ".out");
    return proxy;
  }

  static inline std::optional<TemporaryDirectory> files_;
  static inline std::string ca_file_;
  static inline Identity service_identity_;
  static inline std::string hosts_file_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_PROXY_PEERS_H_
