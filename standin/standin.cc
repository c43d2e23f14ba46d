// velquarn-standin: a local stand-in of the velquarn model service, for
// trying the tool without a key or a network (scripts/demo) and for the
// integration tests.
//
//   velquarn-standin [--key KEY] [--ipv6] [--log] [PORT]
//
// Listens on 127.0.0.1 (or [::1] with --ipv6) on PORT (0, the default,
// picks a free one), prints the base URL "http://HOST:PORT/v1" as one
// line on standard output once it accepts connections, then serves until
// SIGTERM or SIGINT ends it with status 0. The API root is always "/v1":
//
//   GET  /v1/models      the list of models
//   POST /v1/responses   {"input":"...","model":"...","stream":false}; the
//                        answer echoes the prompt
//
// Every request needs "Authorization: Bearer KEY" (KEY defaults to
// "demo-key"). Replies are HTTP/1.1 with Content-Length and
// "Connection: close"; failures carry a JSON error object. The received key
// is never shown anywhere. With --log, one line per request goes to
// standard error: method, target and status, never a header.
//
// This file is the HTTP side, on cpp-httplib: the command line, the
// listening socket, the requests it refuses before their body is read, and
// the log. The answers themselves are service.cc's.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "httplib.h"
#include "service.h"

namespace velquarn::standin {
namespace {

constexpr char kDefaultKey[] = "demo-key";
/// A request body. A 1 MiB prompt of control characters escapes to 6 MiB.
constexpr std::size_t kBodySizeLimit = 8 * 1024 * 1024;
/// Silence on a connection before the stand-in gives up on it.
constexpr time_t kConnectionIdleSeconds = 10;

struct Options {
  std::string key = kDefaultKey;
  bool ipv6 = false;
  bool log = false;
  unsigned port = 0;
};

void send(const Reply& reply, httplib::Response& response) {
  response.status = reply.status;
  if (!reply.allow.empty()) response.set_header("Allow", reply.allow);
  response.set_content(reply.body, "application/json");
}

/// The refusal of a body the stand-in will not read: one in a transfer
/// coding, or with a Content-Length that is not one number or is over
/// kBodySizeLimit. Runs before the body is read.
std::optional<Reply> refuseBody(const httplib::Request& request) {
  if (request.has_header("Transfer-Encoding")) {
    return errorReply(411,
                      "Transfer codings are not accepted; send the body with "
                      "Content-Length.",
                      "length_required");
  }
  std::size_t count = request.get_header_value_count("Content-Length");
  if (count == 0) return std::nullopt;
  std::string length = request.get_header_value("Content-Length");
  for (std::size_t i = 1; i < count; ++i) {
    if (request.get_header_value("Content-Length", i) != length) {
      return errorReply(400, "Conflicting Content-Length headers.",
                        "bad_request");
    }
  }
  if (length.empty() ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    return errorReply(400, "Malformed Content-Length.", "bad_request");
  }
  // Eighteen digits cannot overflow; more are too large in any case.
  if (length.size() > 18 || std::stoull(length) > kBodySizeLimit) {
    return errorReply(413,
                      "The request body exceeds " +
                          std::to_string(kBodySizeLimit) + " bytes.",
                      "request_too_large");
  }
  return std::nullopt;
}

Request serviceRequest(const httplib::Request& request) {
  Request out{request.method, request.path, request.target, {}, request.body};
  auto [first, last] = request.headers.equal_range("Authorization");
  for (auto it = first; it != last; ++it) {
    out.authorizations.push_back(it->second);
  }
  return out;
}

/// The error replies of requests the library refused itself, which carry
/// no body yet: a malformed head, or a protocol other than HTTP/1.x.
httplib::Server::HandlerResponse sendRefusal(const httplib::Request& request,
                                             httplib::Response& response) {
  if (!response.body.empty()) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  if (request.version.starts_with("HTTP/") && request.version != "HTTP/1.1" &&
      request.version != "HTTP/1.0") {
    send(errorReply(505, "Only HTTP/1.1 is served here.",
                    "http_version_not_supported"),
         response);
  } else {
    send(errorReply(response.status, "Malformed HTTP request.", "bad_request"),
         response);
  }
  return httplib::Server::HandlerResponse::Handled;
}

/// At most 200 bytes of `text`, with control bytes and bytes above ASCII
/// written as \xNN, for a log line that stays one line.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 200)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

void configure(httplib::Server& server, const Options& options,
               Service& service) {
  // One request per connection, like the program makes, and no
  // SO_REUSEPORT: a second stand-in on a port in use must fail to start.
  server.set_keep_alive_max_count(1);
  server.set_keep_alive_timeout(kConnectionIdleSeconds);
  server.set_read_timeout(kConnectionIdleSeconds);
  server.set_write_timeout(kConnectionIdleSeconds);
  server.set_socket_options([](int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });

  server.set_pre_routing_handler(
      [](const httplib::Request& request, httplib::Response& response) {
        std::optional<Reply> refusal = refuseBody(request);
        if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
        send(*refusal, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  auto handler = [&service](const httplib::Request& request,
                            httplib::Response& response) {
    send(service.answer(serviceRequest(request)), response);
  };
  // Every path and method goes to the service, which tells 404 from 405.
  const std::string kEverything = ".*";
  server.Get(kEverything, handler);
  server.Post(kEverything, handler);
  server.Put(kEverything, handler);
  server.Patch(kEverything, handler);
  server.Delete(kEverything, handler);
  server.Options(kEverything, handler);
  server.set_error_handler(httplib::Server::HandlerWithResponse(sendRefusal));
  if (options.log) {
    server.set_logger(
        [](const httplib::Request& request, const httplib::Response& response) {
          std::fprintf(stderr, "%s %s %d\n", printable(request.method).c_str(),
                       printable(request.target).c_str(), response.status);
        });
  }
}

constexpr char kUsage[] =
    "usage: velquarn-standin [--key KEY] [--ipv6] [--log] [PORT]\n"
    "Serves GET /v1/models and POST /v1/responses on loopback, port PORT\n"
    "(default 0: any free port), and prints the base URL as its first line.\n"
    "KEY defaults to demo-key. --log writes one line per request to stderr.\n";

/// Reads the command line into `options`. Returns false on a word it does
/// not know.
bool parseArguments(int argc, char** argv, Options* options) {
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (word == "--key" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options->key = argv[++i];
    } else if (word == "--ipv6") {
      options->ipv6 = true;
    } else if (word == "--log") {
      options->log = true;
    } else if (!have_port && !word.empty() && word.size() <= 5 &&
               word.find_first_not_of("0123456789") == std::string_view::npos &&
               std::stoul(argv[i]) <= 65535) {
      options->port = static_cast<unsigned>(std::stoul(argv[i]));
      have_port = true;
    } else {
      return false;
    }
  }
  return true;
}

// Ends the process at once: there is nothing to flush or save, and a
// reply in flight may be cut, as with any server that is stopped.
void stop(int) { _exit(0); }

}  // namespace
}  // namespace velquarn::standin

int main(int argc, char** argv) {
  using namespace velquarn::standin;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" ||
                    std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (!parseArguments(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A client that leaves early is a failed write, not the end of the
  // stand-in.
  signal(SIGPIPE, SIG_IGN);

  Service service(options.key);
  httplib::Server server;
  configure(server, options, service);
  const char* host = options.ipv6 ? "::1" : "127.0.0.1";
  int port = static_cast<int>(options.port);
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "velquarn-standin: cannot listen on %s port %u\n",
                 host, options.port);
    return 1;
  }
  std::printf("http://%s:%d%s\n", options.ipv6 ? "[::1]" : "127.0.0.1", port,
              kBasePath);
  std::fflush(stdout);
  server.listen_after_bind();
  return 1;  // only a failure of the server ends the loop
}
