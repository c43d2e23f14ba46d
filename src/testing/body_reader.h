// Reads the body of a responses request back with nlohmann-json, a decoder
// written apart from the program's encoder, so that the two are checked
// against each other. Used by the unit tests and the JSON fuzz target.
#ifndef VELQUARN_TESTING_BODY_READER_H_
#define VELQUARN_TESTING_BODY_READER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "nlohmann/json.hpp"

namespace velquarn::testing {

/// True when `json` has no white space between its tokens.
inline bool isCompactJson(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

/// Reads `body` as strict, compact JSON (RFC 8259, no white space between
/// tokens) of exactly the shape {"input":"..","model":"..","stream":false},
/// members in that order, and sets `*input` and `*model` to the two strings
/// decoded. False for any other text; the outputs are then not to be read.
inline bool readResponsesBody(std::string_view body, std::string* input,
                              std::string* model) {
  using Json = nlohmann::ordered_json;
  Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !isCompactJson(body) || !json.is_object() ||
      json.size() != 3) {
    return false;
  }
  auto member = json.begin();
  if (member.key() != "input" || !member->is_string()) return false;
  *input = member->get<std::string>();
  ++member;
  if (member.key() != "model" || !member->is_string()) return false;
  *model = member->get<std::string>();
  ++member;
  return member.key() == "stream" && member->is_boolean() &&
         !member->get<bool>();
}

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_BODY_READER_H_
