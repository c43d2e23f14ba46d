// velquarn-standin: a local stand-in of the velquarn model service, for the
// integration tests, the demonstration script and trying the tool by hand.
//
//   velquarn-standin [--key KEY] [--ipv6] [--log] [PORT]
//
// Listens on 127.0.0.1 (or [::1] with --ipv6) on PORT (0, the default,
// picks a free one), prints the base URL "http://127.0.0.1:PORT/v1" as one
// line on standard output once it accepts connections, then serves one
// connection after the other until SIGTERM or SIGINT ends it with status 0.
// The API root is always "/v1":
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
// Plain POSIX sockets on one thread: a stand-in for tests, not a server.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquarn::standin {
namespace {

/// The API root under which both endpoints live.
constexpr char kBasePath[] = "/v1";
constexpr char kDefaultKey[] = "demo-key";
/// The request line and headers together, "\r\n\r\n" included.
constexpr std::size_t kHeadSizeLimit = 64 * 1024;
/// A request body. A 1 MiB prompt of control characters escapes to 6 MiB.
constexpr std::size_t kBodySizeLimit = 8 * 1024 * 1024;
/// Silence on a connection before the stand-in gives up on it.
constexpr int kConnectionIdleSeconds = 10;
/// After the reply: how much of a request still arriving is read and
/// dropped, and for how long, so that closing does not reset the
/// connection under a client that has not read the reply yet.
constexpr std::size_t kDrainSizeLimit = 64 * 1024 * 1024;
constexpr int kDrainIdleSeconds = 1;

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

// ---------------------------------------------------------------------------
// UTF-8 and JSON strings

/// The length of the well-formed UTF-8 sequence at the start of `text`
/// (shortest form, no surrogates, at most U+10FFFF), or 0 if none begins
/// there.
std::size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  unsigned char first = byte(0);
  if (first < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // overlong
    if (first == 0xED) high = 0x9F;  // surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // overlong
    if (first == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

/// `text` as a JSON string, quotes included. Bytes that begin no
/// well-formed UTF-8 sequence (a request target may hold any) become
/// U+FFFD, so the reply is always valid JSON.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------
// A strict reader for one flat JSON object (RFC 8259): string, number,
// boolean and null members; nested objects and arrays are refused.

struct JsonValue {
  enum class Kind { kString, kNumber, kBoolean, kNull } kind;
  std::string text;  // the decoded string, or the number as written
  bool boolean = false;
};

const char* kindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kString:
      return "a string";
    case JsonValue::Kind::kNumber:
      return "a number";
    case JsonValue::Kind::kBoolean:
      return "a boolean";
    case JsonValue::Kind::kNull:
      return "null";
  }
  return "a value";
}

class FlatObjectReader {
 public:
  explicit FlatObjectReader(std::string_view text) : text_(text) {}
  FlatObjectReader(const FlatObjectReader&) = delete;
  FlatObjectReader& operator=(const FlatObjectReader&) = delete;

  /// Reads the whole text as one object into `members`. Returns false and
  /// sets `problem` (a phrase naming the byte offset) on any deviation
  /// from the grammar, a duplicate name or a nested value.
  bool read(std::map<std::string, JsonValue>* members, std::string* problem) {
    skipWhiteSpace();
    if (!take('{')) return fail("expected an object", problem);
    skipWhiteSpace();
    if (!take('}')) {
      for (;;) {
        skipWhiteSpace();
        std::string name;
        if (!readString(&name)) return fail(problem_, problem);
        skipWhiteSpace();
        if (!take(':')) return fail("expected ':'", problem);
        skipWhiteSpace();
        JsonValue value;
        if (!readValue(&value)) return fail(problem_, problem);
        if (!members->emplace(std::move(name), std::move(value)).second) {
          return fail("duplicate member name", problem);
        }
        skipWhiteSpace();
        if (take('}')) break;
        if (!take(',')) return fail("expected ',' or '}'", problem);
      }
    }
    skipWhiteSpace();
    if (position_ != text_.size()) {
      return fail("unexpected data after the object", problem);
    }
    return true;
  }

 private:
  bool fail(const std::string& what, std::string* problem) {
    *problem = what + " at byte " + std::to_string(position_);
    return false;
  }
  bool setProblem(const char* what) {
    problem_ = what;
    return false;
  }
  bool atEnd() const { return position_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[position_]; }
  bool take(char c) {
    if (atEnd() || text_[position_] != c) return false;
    ++position_;
    return true;
  }
  bool takeWord(std::string_view word) {
    if (text_.substr(position_, word.size()) != word) return false;
    position_ += word.size();
    return true;
  }
  void skipWhiteSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' ||
                        peek() == '\r')) {
      ++position_;
    }
  }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }

  bool readValue(JsonValue* value) {
    char c = peek();
    if (c == '"') {
      value->kind = JsonValue::Kind::kString;
      return readString(&value->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      value->kind = JsonValue::Kind::kNumber;
      return readNumber(&value->text);
    }
    if (takeWord("true") || takeWord("false")) {
      value->kind = JsonValue::Kind::kBoolean;
      value->boolean = c == 't';
      return true;
    }
    if (takeWord("null")) {
      value->kind = JsonValue::Kind::kNull;
      return true;
    }
    if (c == '{' || c == '[') {
      return setProblem("nested objects and arrays are not supported");
    }
    return setProblem("expected a value");
  }

  bool readNumber(std::string* out) {
    std::size_t start = position_;
    take('-');
    if (take('0')) {
      // A leading zero stands alone.
    } else if (isDigit()) {
      while (isDigit()) ++position_;
    } else {
      return setProblem("malformed number");
    }
    if (take('.')) {
      if (!isDigit()) return setProblem("malformed number");
      while (isDigit()) ++position_;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!isDigit()) return setProblem("malformed number");
      while (isDigit()) ++position_;
    }
    out->assign(text_, start, position_ - start);
    return true;
  }

  bool readHexQuad(unsigned long* code) {
    if (text_.size() - position_ < 4) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[position_++];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      *code = *code * 16 + digit;
    }
    return true;
  }

  bool readString(std::string* out) {
    if (!take('"')) return setProblem("expected a string");
    for (;;) {
      if (atEnd()) return setProblem("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[position_]);
      if (c == '"') {
        ++position_;
        return true;
      }
      if (c < 0x20) return setProblem("control character in a string");
      if (c >= 0x80) {
        std::size_t length = utf8SequenceLength(text_.substr(position_));
        if (length == 0) return setProblem("invalid UTF-8 in a string");
        out->append(text_, position_, length);
        position_ += length;
        continue;
      }
      ++position_;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (atEnd()) return setProblem("unterminated string");
      char escape = text_[position_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          *out += escape;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned long code;
          if (!readHexQuad(&code)) return setProblem("malformed \\u escape");
          if (code >= 0xDC00 && code <= 0xDFFF) {
            return setProblem("unpaired low surrogate");
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned long low;
            if (!takeWord("\\u") || !readHexQuad(&low) || low < 0xDC00 ||
                low > 0xDFFF) {
              return setProblem("unpaired high surrogate");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(*out, code);
          break;
        }
        default:
          return setProblem("unknown escape in a string");
      }
    }
  }

  std::string_view text_;
  std::size_t position_ = 0;
  std::string problem_;
};

// ---------------------------------------------------------------------------
// Replies

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::string> extra_headers;  // "Name: value"
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Unknown";
}

/// An error reply in the shape model-service APIs use. `param` may be empty
/// (written as null).
Reply errorReply(int status, std::string_view message, std::string_view type,
                 std::string_view code, std::string_view param = {}) {
  std::string out;
  out += "{\n";
  out += "  \"error\": {\n";
  out += "    \"message\": " + jsonString(message) + ",\n";
  out += "    \"type\": " + jsonString(type) + ",\n";
  out +=
      "    \"param\": " + (param.empty() ? "null" : jsonString(param)) + ",\n";
  out += "    \"code\": " + jsonString(code) + "\n";
  out += "  }\n";
  out += "}\n";
  return Reply{status, std::move(out), {}};
}

Reply invalidRequest(std::string_view message, std::string_view code,
                     std::string_view param = {}) {
  return errorReply(400, message, "request_error", code, param);
}

std::string serialize(const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     reasonPhrase(reply.status) + "\r\n";
  head += "Content-Type: application/json\r\n";
  for (const auto& header : reply.extra_headers) head += header + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head + reply.body;
}

Reply modelsReply() {
  std::string out;
  out += "{\n";
  out += "  \"object\": \"list\",\n";
  out += "  \"data\": [\n";
  for (const Model& model : kModels) {
    if (&model != &kModels[0]) out += ",\n";
    out += "    {\n";
    out += "      \"id\": " + jsonString(model.id) + ",\n";
    out += "      \"object\": \"model\",\n";
    out += "      \"created\": " + std::to_string(model.created) + ",\n";
    out += "      \"owned_by\": \"velquarn\"\n";
    out += "    }";
  }
  out += "\n";
  out += "  ]\n";
  out += "}\n";
  return Reply{200, std::move(out), {}};
}

/// Words separated by ASCII white space: the stand-in's idea of a token.
std::size_t countWords(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
                 c == '\f';
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

bool mentionsHello(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("hello") != std::string::npos;
}

/// A deterministic answer that shows what arrived: the decoded prompt,
/// unchanged.
std::string answerFor(std::string_view prompt) {
  std::string answer = mentionsHello(prompt) ? "Hello! " : "";
  return answer + "You said: " + std::string(prompt);
}

Reply responsesReply(std::string_view body, unsigned long serial) {
  std::map<std::string, JsonValue> members;
  std::string problem;
  FlatObjectReader reader(body);
  if (!reader.read(&members, &problem)) {
    return invalidRequest(
        "We could not parse the JSON body of your request (" + problem +
            "). Send a JSON object such as "
            "{\"input\":\"...\",\"model\":\"auto\",\"stream\":false}.",
        "invalid_json");
  }
  auto input = members.find("input");
  if (input == members.end()) {
    return invalidRequest("Missing required parameter: 'input'.",
                          "missing_required_parameter", "input");
  }
  if (input->second.kind != JsonValue::Kind::kString) {
    return invalidRequest(std::string("Invalid type for 'input': expected a "
                                      "string, but got ") +
                              kindName(input->second.kind) + ".",
                          "invalid_type", "input");
  }
  std::string model = "auto";
  if (auto it = members.find("model"); it != members.end()) {
    if (it->second.kind != JsonValue::Kind::kString) {
      return invalidRequest(std::string("Invalid type for 'model': expected a "
                                        "string, but got ") +
                                kindName(it->second.kind) + ".",
                            "invalid_type", "model");
    }
    model = it->second.text;
  }
  if (auto it = members.find("stream"); it != members.end()) {
    if (it->second.kind != JsonValue::Kind::kBoolean) {
      return invalidRequest(std::string("Invalid type for 'stream': expected "
                                        "a boolean, but got ") +
                                kindName(it->second.kind) + ".",
                            "invalid_type", "stream");
    }
    if (it->second.boolean) {
      return invalidRequest(
          "Streaming is not offered by the local stand-in; send "
          "\"stream\": false.",
          "unsupported_value", "stream");
    }
  }
  bool known = false;
  for (const Model& m : kModels) known = known || model == m.id;
  if (!known) {
    return invalidRequest("The model " + model +
                              " does not exist or you do not have access "
                              "to it.",
                          "model_not_found", "model");
  }
  if (model == "auto") model = kAutoModel;

  const std::string& prompt = input->second.text;
  std::string answer = answerFor(prompt);
  std::size_t input_tokens = countWords(prompt);
  std::size_t output_tokens = countWords(answer);
  std::string n = std::to_string(serial);
  std::string out;
  out += "{\n";
  out += "  \"id\": \"reply_" + n + "\",\n";
  out += "  \"object\": \"response\",\n";
  out += "  \"created_at\": " + std::to_string(time(nullptr)) + ",\n";
  out += "  \"status\": \"completed\",\n";
  out += "  \"model\": " + jsonString(model) + ",\n";
  out += "  \"output\": [\n";
  out += "    {\n";
  out += "      \"type\": \"message\",\n";
  out += "      \"id\": \"message_" + n + "\",\n";
  out += "      \"status\": \"completed\",\n";
  out += "      \"role\": \"assistant\",\n";
  out += "      \"content\": [\n";
  out += "        {\n";
  out += "          \"type\": \"text\",\n";
  out += "          \"text\": " + jsonString(answer) + ",\n";
  out += "          \"annotations\": []\n";
  out += "        }\n";
  out += "      ]\n";
  out += "    }\n";
  out += "  ],\n";
  out += "  \"usage\": {\n";
  out += "    \"input_tokens\": " + std::to_string(input_tokens) + ",\n";
  out += "    \"output_tokens\": " + std::to_string(output_tokens) + ",\n";
  out +=
      "    \"total_tokens\": " + std::to_string(input_tokens + output_tokens) +
      "\n";
  out += "  }\n";
  out += "}\n";
  return Reply{200, std::move(out), {}};
}

// ---------------------------------------------------------------------------
// Requests

struct Options {
  std::string key = kDefaultKey;
  bool ipv6 = false;
  bool log = false;
  unsigned port = 0;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower
  std::string body;
};

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

/// Splits the head (without its final empty line) into `request`. Returns
/// an error reply for a head that is not HTTP/1.x.
std::optional<Reply> parseHead(std::string_view head, Request* request) {
  auto bad = [](std::string_view what) {
    return invalidRequest(
        std::string("Malformed HTTP request: ") + std::string(what) + ".",
        "bad_request");
  };
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t first_space = line.find(' ');
  std::size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) {
    return bad("request line");
  }
  request->method = line.substr(0, first_space);
  request->target = line.substr(first_space + 1, last_space - first_space - 1);
  std::string_view version = line.substr(last_space + 1);
  if (request->method.empty() || request->target.empty() ||
      request->target.find(' ') != std::string::npos) {
    return bad("request line");
  }
  for (char c : request->method) {
    if (!isTokenCharacter(c)) return bad("request method");
  }
  if (!version.starts_with("HTTP/")) return bad("request line");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return errorReply(505, "Only HTTP/1.1 is served here.", "request_error",
                      "http_version_not_supported");
  }
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos
                                  ? std::string_view::npos
                                  : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return bad("header line");
    }
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenCharacter(c)) return bad("header name");
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        return bad("header value");
      }
    }
    request->headers.emplace_back(lowerCase(name), std::string(value));
  }
  return std::nullopt;
}

std::vector<std::string> headerValues(const Request& request,
                                      std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : request.headers) {
    if (n == name) values.push_back(v);
  }
  return values;
}

/// The body length the head announces. Returns an error reply for a
/// length that is malformed, contradictory, too large, or replaced by a
/// transfer coding.
std::optional<Reply> announcedLength(const Request& request,
                                     std::size_t* length) {
  *length = 0;
  if (!headerValues(request, "transfer-encoding").empty()) {
    return errorReply(411,
                      "Transfer codings are not accepted; send the body with "
                      "Content-Length.",
                      "request_error", "length_required");
  }
  std::optional<std::string> seen;
  for (const std::string& value : headerValues(request, "content-length")) {
    if (seen && *seen != value) {
      return invalidRequest("Conflicting Content-Length headers.",
                            "bad_request");
    }
    seen = value;
  }
  if (!seen) return std::nullopt;
  if (seen->empty() ||
      seen->find_first_not_of("0123456789") != std::string::npos) {
    return invalidRequest("Malformed Content-Length.", "bad_request");
  }
  // Eighteen digits cannot overflow; more are too large in any case.
  unsigned long long value = seen->size() > 18
                                 ? kBodySizeLimit + 1ull
                                 : std::strtoull(seen->c_str(), nullptr, 10);
  if (value > kBodySizeLimit) {
    return errorReply(413,
                      "The request body exceeds " +
                          std::to_string(kBodySizeLimit) + " bytes.",
                      "request_error", "request_too_large");
  }
  *length = static_cast<std::size_t>(value);
  return std::nullopt;
}

/// The reply for a complete request: routing, the key, then the endpoint.
Reply answer(const Request& request, const Options& options,
             unsigned long* serial) {
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  const std::string base = kBasePath;
  const char* allowed = nullptr;
  if (path == base + "/models") allowed = "GET";
  if (path == base + "/responses") allowed = "POST";
  if (allowed == nullptr) {
    return errorReply(404,
                      "Unknown request URL: " + request.method + " " +
                          request.target + ". This stand-in serves GET " +
                          base + "/models and POST " + base + "/responses.",
                      "request_error", "unknown_url");
  }
  if (request.method != allowed) {
    Reply reply =
        errorReply(405,
                   "Method " + request.method + " is not allowed " + "for " +
                       std::string(path) + "; use " + allowed + ".",
                   "request_error", "method_not_allowed");
    reply.extra_headers.push_back(std::string("Allow: ") + allowed);
    return reply;
  }

  std::vector<std::string> credentials = headerValues(request, "authorization");
  if (credentials.empty()) {
    return errorReply(401,
                      "You didn't provide an API key. Pass it in the "
                      "Authorization header as \"Bearer <key>\".",
                      "request_error", "missing_key");
  }
  // The scheme name is case-insensitive; the key is compared exactly.
  const std::string& credential = credentials.front();
  bool accepted = credentials.size() == 1 && credential.size() > 7 &&
                  lowerCase(credential.substr(0, 7)) == "bearer " &&
                  credential.substr(7) == options.key;
  if (!accepted) {
    return errorReply(401, "The access key is not valid.", "request_error",
                      "invalid_key");
  }

  if (allowed == std::string_view("GET")) return modelsReply();
  return responsesReply(request.body, ++*serial);
}

// ---------------------------------------------------------------------------
// Sockets

void setTimeouts(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Appends what arrives to `buffer`. Returns false at the end of input, on
/// a timeout or an error.
bool receiveMore(int fd, std::string* buffer) {
  char chunk[16384];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer->append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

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

/// Reads one request from `fd` and answers it.
void serveConnection(int fd, const Options& options, unsigned long* serial) {
  setTimeouts(fd, kConnectionIdleSeconds);
  std::string buffer;
  std::size_t head_end;
  for (;;) {
    head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos && head_end + 4 <= kHeadSizeLimit) break;
    if (head_end != std::string::npos || buffer.size() > kHeadSizeLimit) {
      head_end = std::string::npos;
      break;
    }
    if (!receiveMore(fd, &buffer)) return;  // gone, or silent too long
  }

  Request request;
  std::optional<Reply> reply;
  if (head_end == std::string::npos) {
    reply = errorReply(431,
                       "The request head exceeds " +
                           std::to_string(kHeadSizeLimit) + " bytes.",
                       "request_error", "request_too_large");
  } else {
    reply = parseHead(std::string_view(buffer).substr(0, head_end), &request);
  }
  std::size_t length = 0;
  if (!reply) reply = announcedLength(request, &length);
  if (!reply) {
    // curl sends "Expect: 100-continue" before a large body and waits a
    // moment for this interim reply. It goes out even when part of the body
    // is already here, which HTTP allows, so that clients see it every time.
    for (const std::string& value : headerValues(request, "expect")) {
      if (lowerCase(value) == "100-continue" && length > 0) {
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
    }
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < length) {
      if (!receiveMore(fd, &request.body)) return;  // the body was cut short
    }
    request.body.resize(length);
    reply = answer(request, options, serial);
  }

  if (options.log) {
    std::fprintf(stderr, "%s %s %d\n", printable(request.method).c_str(),
                 printable(request.target).c_str(), reply->status);
  }
  if (!sendAll(fd, serialize(*reply))) return;

  // Closing a socket with unread input resets the connection, which can
  // destroy the reply before the client reads it: stop sending, then read
  // and drop what is still coming for a short while.
  shutdown(fd, SHUT_WR);
  setTimeouts(fd, kDrainIdleSeconds);
  std::size_t drained = 0;
  char sink[16384];
  while (drained < kDrainSizeLimit) {
    ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

/// A listening socket on the loopback address; sets `port` to the port in
/// use. Returns -1 after printing the reason.
int listenOnLoopback(const Options& options, unsigned* port) {
  int family = options.ipv6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("velquarn-standin: socket");
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t size;
  if (options.ipv6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(options.port));
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(options.port));
    size = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("velquarn-standin: listen");
    close(fd);
    return -1;
  }
  *port =
      ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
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
               std::strtoul(argv[i], nullptr, 10) <= 65535) {
      options->port = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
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
  signal(SIGPIPE, SIG_IGN);

  unsigned port = 0;
  int listener = listenOnLoopback(options, &port);
  if (listener < 0) return 1;
  std::printf("http://%s:%u%s\n", options.ipv6 ? "[::1]" : "127.0.0.1", port,
              kBasePath);
  std::fflush(stdout);

  unsigned long serial = 0;
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("velquarn-standin: accept");
      // A shortage of descriptors passes; avoid spinning meanwhile.
      sleep(1);
      continue;
    }
    serveConnection(fd, options, &serial);
    close(fd);
  }
}
