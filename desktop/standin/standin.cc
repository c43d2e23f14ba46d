// velquarn-standin: a local stand-in of the velquarn model service, for
// trying the tool without a key or a network (scripts/demo) and for the
// integration tests.
//
//   velquarn-standin [--key KEY] [--ipv6] [--log] [PORT]
//
// Listens on 127.0.0.1 (or [::1] with --ipv6) on PORT (0, the default,
// picks a free one), prints the base URL "http://127.0.0.1:PORT/v1" as one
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
// HTTP is cpp-httplib's, JSON is nlohmann-json's; what is here is the
// service's side: routing, the key check, the replies and their errors.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "httplib.h"
#include "nlohmann/json.hpp"

namespace velquarn::standin {
namespace {

/// Replies keep their members in the order written here.
using Json = nlohmann::ordered_json;

/// The API root under which both endpoints live.
constexpr char kBasePath[] = "/v1";
constexpr char kDefaultKey[] = "demo-key";
/// A request body. A 1 MiB prompt of control characters escapes to 6 MiB.
constexpr std::size_t kBodySizeLimit = 8 * 1024 * 1024;
/// Silence on a connection before the stand-in gives up on it.
constexpr time_t kConnectionIdleSeconds = 10;

/// What the model "auto" stands for.
constexpr char kAutoModel[] = "velquarn-large";

struct Model {
  const char* id;
  long created;
};

constexpr Model kModels[] = {
    {"velquarn-large", 1714521600},
    {"velquarn-mini", 1717200000},
    {"velquarn-code", 1719792000},
    {"auto", 1714521600},
};

struct Options {
  std::string key = kDefaultKey;
  bool ipv6 = false;
  bool log = false;
  unsigned port = 0;
};

// ---------------------------------------------------------------------------
// Replies

/// Sets `document` as the reply body: indented JSON and a final line feed.
/// Bytes that begin no UTF-8 sequence (a request target may hold any)
/// become U+FFFD, so the body is always valid JSON.
void reply(httplib::Response& response, int status, const Json& document) {
  response.status = status;
  response.set_content(
      document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
      "application/json");
}

/// An error reply in the shape model-service APIs use. `param` may be null.
void replyError(httplib::Response& response, int status,
                const std::string& message, const char* code,
                const char* param = nullptr) {
  reply(response, status,
        {{"error",
          {{"message", message},
           {"type", "request_error"},
           {"param", param ? Json(param) : Json()},
           {"code", code}}}});
}

void replyInvalid(httplib::Response& response, const std::string& message,
                  const char* code, const char* param = nullptr) {
  replyError(response, 400, message, code, param);
}

void replyModels(httplib::Response& response) {
  Json data = Json::array();
  for (const Model& model : kModels) {
    data.push_back({{"id", model.id},
                    {"object", "model"},
                    {"created", model.created},
                    {"owned_by", "velquarn"}});
  }
  reply(response, 200, {{"object", "list"}, {"data", data}});
}

/// Words separated by ASCII white space: the stand-in's idea of a token.
std::size_t countWords(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    bool blank = std::string_view(" \t\n\r\v\f").find(c) != std::string::npos;
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// A deterministic answer that shows what arrived: the decoded prompt,
/// unchanged.
std::string answerFor(const std::string& prompt) {
  bool hello = lowerCase(prompt).find("hello") != std::string::npos;
  return (hello ? "Hello! " : "") + std::string("You said: ") + prompt;
}

/// "a string", "an array", "null": the JSON type of `value` in a sentence.
std::string kindOf(const Json& value) {
  if (value.is_null()) return "null";
  std::string name = value.type_name();
  return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

/// Parses `body` into `document`, refusing a name that appears twice in
/// one object (the library would keep one of the two silently). Returns
/// the problem, or an empty string.
std::string parseBody(const std::string& body, Json* document) {
  std::vector<std::set<std::string>> names;  // one set per open object
  bool duplicate = false;
  auto check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) names.emplace_back();
    if (event == Json::parse_event_t::object_end) names.pop_back();
    if (event == Json::parse_event_t::key) {
      duplicate |= !names.back().insert(parsed.get<std::string>()).second;
    }
    return true;
  };
  try {
    *document = Json::parse(body, check);
  } catch (const Json::parse_error& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 14:
    // syntax error ...": the library's description, and where it stopped
    // as an offset into the body.
    std::string_view what = error.what();
    if (std::size_t colon = what.find(": "); colon != std::string::npos) {
      what.remove_prefix(colon + 2);
    }
    return std::string(what) + " at byte " +
           std::to_string(error.byte > 0 ? error.byte - 1 : 0);
  }
  if (duplicate) return "duplicate member name";
  if (!document->is_object()) return "expected an object";
  return {};
}

void replyResponses(const std::string& body, unsigned long serial,
                    httplib::Response& response) {
  Json request;
  if (std::string problem = parseBody(body, &request); !problem.empty()) {
    return replyInvalid(
        response,
        "We could not parse the JSON body of your request (" + problem +
            "). Send a JSON object such as "
            "{\"input\":\"...\",\"model\":\"auto\",\"stream\":false}.",
        "invalid_json");
  }
  auto wrongType = [&](const char* name, const char* expected) {
    replyInvalid(response,
                 std::string("Invalid type for '") + name + "': expected " +
                     expected + ", but got " + kindOf(request[name]) + ".",
                 "invalid_type", name);
  };
  if (!request.contains("input")) {
    return replyInvalid(response, "Missing required parameter: 'input'.",
                        "missing_required_parameter", "input");
  }
  if (!request["input"].is_string()) return wrongType("input", "a string");
  std::string model = "auto";
  if (request.contains("model")) {
    if (!request["model"].is_string()) return wrongType("model", "a string");
    model = request["model"];
  }
  if (request.contains("stream")) {
    if (!request["stream"].is_boolean()) {
      return wrongType("stream", "a boolean");
    }
    if (request["stream"]) {
      return replyInvalid(response,
                          "Streaming is not offered by the local stand-in; "
                          "send \"stream\": false.",
                          "unsupported_value", "stream");
    }
  }
  bool known = false;
  for (const Model& m : kModels) known = known || model == m.id;
  if (!known) {
    return replyInvalid(response,
                        "The model " + model +
                            " does not exist or you do not have access to it.",
                        "model_not_found", "model");
  }
  if (model == "auto") model = kAutoModel;

  const std::string prompt = request["input"];
  const std::string answer = answerFor(prompt);
  const std::size_t input_tokens = countWords(prompt);
  const std::size_t output_tokens = countWords(answer);
  const std::string n = std::to_string(serial);
  Json text = {
      {"type", "text"}, {"text", answer}, {"annotations", Json::array()}};
  Json message = {{"type", "message"},
                  {"id", "message_" + n},
                  {"status", "completed"},
                  {"role", "assistant"},
                  {"content", {text}}};
  reply(response, 200,
        {{"id", "reply_" + n},
         {"object", "response"},
         {"created_at", std::time(nullptr)},
         {"status", "completed"},
         {"model", model},
         {"output", {message}},
         {"usage",
          {{"input_tokens", input_tokens},
           {"output_tokens", output_tokens},
           {"total_tokens", input_tokens + output_tokens}}}});
}

// ---------------------------------------------------------------------------
// Requests

/// Refuses a body the stand-in will not read: one in a transfer coding, or
/// with a Content-Length that is not one number or is over kBodySizeLimit.
/// Runs before the body is read.
bool refuseBody(const httplib::Request& request, httplib::Response& response) {
  if (request.has_header("Transfer-Encoding")) {
    replyError(response, 411,
               "Transfer codings are not accepted; send the body with "
               "Content-Length.",
               "length_required");
    return true;
  }
  std::size_t count = request.get_header_value_count("Content-Length");
  if (count == 0) return false;
  std::string length = request.get_header_value("Content-Length");
  for (std::size_t i = 1; i < count; ++i) {
    if (request.get_header_value("Content-Length", i) != length) {
      replyInvalid(response, "Conflicting Content-Length headers.",
                   "bad_request");
      return true;
    }
  }
  if (length.empty() ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    replyInvalid(response, "Malformed Content-Length.", "bad_request");
    return true;
  }
  // Eighteen digits cannot overflow; more are too large in any case.
  if (length.size() > 18 || std::stoull(length) > kBodySizeLimit) {
    replyError(response, 413,
               "The request body exceeds " + std::to_string(kBodySizeLimit) +
                   " bytes.",
               "request_too_large");
    return true;
  }
  return false;
}

/// Routing, the key, then the endpoint.
void answer(const httplib::Request& request, httplib::Response& response,
            const Options& options, std::atomic<unsigned long>& serial) {
  const std::string base = kBasePath;
  const char* allowed = nullptr;
  if (request.path == base + "/models") allowed = "GET";
  if (request.path == base + "/responses") allowed = "POST";
  if (allowed == nullptr) {
    return replyError(response, 404,
                      "Unknown request URL: " + request.method + " " +
                          request.target + ". This stand-in serves GET " +
                          base + "/models and POST " + base + "/responses.",
                      "unknown_url");
  }
  if (request.method != allowed) {
    replyError(response, 405,
               "Method " + request.method + " is not allowed for " +
                   request.path + "; use " + allowed + ".",
               "method_not_allowed");
    response.set_header("Allow", allowed);
    return;
  }

  std::size_t credentials = request.get_header_value_count("Authorization");
  if (credentials == 0) {
    return replyError(response, 401,
                      "You didn't provide an API key. Pass it in the "
                      "Authorization header as \"Bearer <key>\".",
                      "missing_key");
  }
  // The scheme name is case-insensitive; the key is compared exactly.
  std::string credential = request.get_header_value("Authorization");
  if (credentials != 1 || credential.size() <= 7 ||
      lowerCase(credential.substr(0, 7)) != "bearer " ||
      credential.substr(7) != options.key) {
    return replyError(response, 401, "The access key is not valid.",
                      "invalid_key");
  }

  if (request.method == "GET") return replyModels(response);
  replyResponses(request.body, ++serial, response);
}

/// The error replies of requests the library refused itself, which carry
/// no body yet: a malformed head, or a protocol other than HTTP/1.x.
httplib::Server::HandlerResponse replyRefused(const httplib::Request& request,
                                              httplib::Response& response) {
  if (!response.body.empty()) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  if (request.version.starts_with("HTTP/") && request.version != "HTTP/1.1" &&
      request.version != "HTTP/1.0") {
    replyError(response, 505, "Only HTTP/1.1 is served here.",
               "http_version_not_supported");
  } else {
    replyError(response, response.status, "Malformed HTTP request.",
               "bad_request");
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
               std::atomic<unsigned long>& serial) {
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
        return refuseBody(request, response)
                   ? httplib::Server::HandlerResponse::Handled
                   : httplib::Server::HandlerResponse::Unhandled;
      });
  auto handler = [&options, &serial](const httplib::Request& request,
                                     httplib::Response& response) {
    answer(request, response, options, serial);
  };
  // Every path and method reaches `answer`, which tells 404 from 405.
  const std::string kEverything = ".*";
  server.Get(kEverything, handler);
  server.Post(kEverything, handler);
  server.Put(kEverything, handler);
  server.Patch(kEverything, handler);
  server.Delete(kEverything, handler);
  server.Options(kEverything, handler);
  server.set_error_handler(httplib::Server::HandlerWithResponse(replyRefused));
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

  httplib::Server server;
  std::atomic<unsigned long> serial = 0;
  configure(server, options, serial);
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
