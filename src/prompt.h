// The prompt of `responses` and the JSON body that carries it to the
// service. The prompt is a byte string that need not be well-formed UTF-8;
// UTF-8 is interpreted only by the blank check and by the JSON escaping.
#ifndef VELQUARN_PROMPT_H_
#define VELQUARN_PROMPT_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "streams.h"

namespace velquarn {

/// Joins `operands` (the words after the command word) with single spaces.
/// When the join is empty, reads `input` to its end instead, never asking it
/// for a byte beyond the (kPromptSizeLimit + 1)th; a read error, or more than
/// kPromptSizeLimit bytes, fails with kPromptUnreadableMessage. `input` is
/// not touched when the join is not empty. Running out of memory for the
/// prompt also fails with kPromptUnreadableMessage. A blank prompt fails
/// with kPromptMissingMessage. On success `*prompt` holds the prompt
/// unaltered.
[[nodiscard]] std::optional<Error> obtainPrompt(
    std::span<const std::string> operands, ByteSource& input,
    std::string* prompt);

/// True when `prompt` is empty or holds only Unicode White_Space characters
/// (read as UTF-8). A byte that begins no well-formed sequence is not white
/// space.
bool isBlankPrompt(std::string_view prompt);

/// Appends `text` to `*out` as a JSON string, quotation marks included:
/// '"', '\\' and control characters escaped (\b \t \n \f \r by name, the
/// rest as \u00xx), '<' '>' '&' U+2028 U+2029 as \u escapes, and "\ufffd"
/// for each byte that begins no well-formed UTF-8 sequence. Every other
/// byte is copied as it stands.
void appendJsonString(std::string_view text, std::string* out);

/// The exact number of bytes appendJsonString(text, ...) appends.
std::size_t jsonStringSize(std::string_view text);

/// The request body {"input":<prompt>,"model":<model>,"stream":false},
/// compact, members in this order, built in one buffer of its exact size.
/// Throws std::bad_alloc, as the standard library does, when that buffer
/// cannot be had; it cannot fail otherwise.
std::string encodeResponsesBody(std::string_view prompt,
                                std::string_view model);

}  // namespace velquarn

#endif  // VELQUARN_PROMPT_H_
