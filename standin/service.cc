#include "service.h"

#include <ctime>
#include <set>
#include <string_view>

#include "nlohmann/json.hpp"

namespace velquarn::standin {
namespace {

/// Replies keep their members in the order written here.
using Json = nlohmann::ordered_json;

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

/// `document` as indented JSON and a final line feed. Bytes that begin no
/// UTF-8 sequence (a request target may hold any) become U+FFFD.
Reply jsonReply(int status, const Json& document) {
  return {status,
          document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
          ""};
}

Reply invalidRequest(const std::string& message, const char* code,
                     const char* param = nullptr) {
  return errorReply(400, message, code, param);
}

Reply modelsReply() {
  Json data = Json::array();
  for (const Model& model : kModels) {
    data.push_back({{"id", model.id},
                    {"object", "model"},
                    {"created", model.created},
                    {"owned_by", "velquarn"}});
  }
  return jsonReply(200, {{"object", "list"}, {"data", data}});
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

Reply responsesReply(const std::string& body, unsigned long serial) {
  Json request;
  if (std::string problem = parseBody(body, &request); !problem.empty()) {
    return invalidRequest(
        "We could not parse the JSON body of your request (" + problem +
            "). Send a JSON object such as "
            "{\"input\":\"...\",\"model\":\"auto\",\"stream\":false}.",
        "invalid_json");
  }
  auto wrongType = [&](const char* name, const char* expected) {
    return invalidRequest(std::string("Invalid type for '") + name +
                              "': expected " + expected + ", but got " +
                              kindOf(request[name]) + ".",
                          "invalid_type", name);
  };
  if (!request.contains("input")) {
    return invalidRequest("Missing required parameter: 'input'.",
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
      return invalidRequest(
          "Streaming is not offered by the local stand-in; "
          "send \"stream\": false.",
          "unsupported_value", "stream");
    }
  }
  bool known = false;
  for (const Model& m : kModels) known = known || model == m.id;
  if (!known) {
    return invalidRequest(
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
  return jsonReply(200, {{"id", "reply_" + n},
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

}  // namespace

Reply errorReply(int status, const std::string& message, const char* code,
                 const char* param) {
  return jsonReply(status, {{"error",
                             {{"message", message},
                              {"type", "request_error"},
                              {"param", param ? Json(param) : Json()},
                              {"code", code}}}});
}

Reply Service::answer(const Request& request) {
  const std::string base = kBasePath;
  const char* allowed = nullptr;
  if (request.path == base + "/models") allowed = "GET";
  if (request.path == base + "/responses") allowed = "POST";
  if (allowed == nullptr) {
    return errorReply(404,
                      "Unknown request URL: " + request.method + " " +
                          request.target + ". This stand-in serves GET " +
                          base + "/models and POST " + base + "/responses.",
                      "unknown_url");
  }
  if (request.method != allowed) {
    Reply reply =
        errorReply(405,
                   "Method " + request.method + " is not allowed for " +
                       request.path + "; use " + allowed + ".",
                   "method_not_allowed");
    reply.allow = allowed;
    return reply;
  }

  if (request.authorizations.empty()) {
    return errorReply(401,
                      "You didn't provide an API key. Pass it in the "
                      "Authorization header as \"Bearer <key>\".",
                      "missing_key");
  }
  // The scheme name is case-insensitive; the key is compared exactly.
  const std::string& credential = request.authorizations.front();
  if (request.authorizations.size() != 1 || credential.size() <= 7 ||
      lowerCase(credential.substr(0, 7)) != "bearer " ||
      credential.substr(7) != key_) {
    return errorReply(401, "The access key is not valid.", "invalid_key");
  }

  if (request.method == "GET") return modelsReply();
  return responsesReply(request.body, ++responses_);
}

}  // namespace velquarn::standin
