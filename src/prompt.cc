#include "prompt.h"

#include <algorithm>
#include <new>

#include "run_limits.h"

namespace velquarn {
namespace {

// The first read from the input stream; the buffer doubles from here, so a
// short prompt costs little and a long one few reads.
constexpr std::size_t kFirstPromptReadSize = 16 * 1024;

// The length of the well-formed UTF-8 sequence that starts at text[at]
// (RFC 3629: shortest form, no surrogates, nothing above U+10FFFF, not cut
// short), with its code point in *code_point; 0 when none starts there.
std::size_t wellFormedSequence(std::string_view text, std::size_t at,
                               char32_t* code_point) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[at + i]);
  };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  std::size_t length;
  // The range allowed for the second byte; later bytes are 80..BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  *code_point = value;
  return length;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Hands the escaped content of a JSON string for `text` to `emit` piece by
// piece: runs of bytes that stand as they are, and escapes. Measuring and
// writing both go through here, so the measured size cannot drift from the
// bytes written.
template <typename Emit>
void escapeJsonContent(std::string_view text, Emit&& emit) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::size_t run_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t unit = 1;
    std::string_view escape;
    char control[6] = {'\\', 'u', '0', '0', 0, 0};
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        case '\b':
          escape = "\\b";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\f':
          escape = "\\f";
          break;
        case '\r':
          escape = "\\r";
          break;
        // Kept out of the body so that it can never be taken for markup.
        case '<':
          escape = "\\u003c";
          break;
        case '>':
          escape = "\\u003e";
          break;
        case '&':
          escape = "\\u0026";
          break;
        default:
          if (byte < 0x20) {
            control[4] = kHexDigits[byte >> 4];
            control[5] = kHexDigits[byte & 0x0F];
            escape = std::string_view(control, sizeof control);
          }
      }
    } else {
      char32_t code_point = 0;
      unit = wellFormedSequence(text, at, &code_point);
      if (unit == 0) {
        unit = 1;
        escape = "\\ufffd";
      } else if (code_point == 0x2028) {
        // Line terminators to JavaScript, though not to JSON.
        escape = "\\u2028";
      } else if (code_point == 0x2029) {
        escape = "\\u2029";
      }
    }
    if (!escape.empty()) {
      if (at > run_start) emit(text.substr(run_start, at - run_start));
      emit(escape);
      run_start = at + unit;
    }
    at += unit;
  }
  if (at > run_start) emit(text.substr(run_start, at - run_start));
}

constexpr std::string_view kBodyStart = "{\"input\":";
constexpr std::string_view kBodyModel = ",\"model\":";
constexpr std::string_view kBodyEnd = ",\"stream\":false}";

// obtainPrompt up to the blank check. Allocates for the prompt alone, so a
// std::bad_alloc from here means there was no room for the prompt.
std::optional<Error> gatherPrompt(std::span<const std::string> operands,
                                  ByteSource& input, std::string* prompt) {
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) prompt->push_back(' ');
    prompt->append(operands[i]);
  }
  if (prompt->empty()) {
    // One byte beyond the limit tells an oversized input from one that
    // fits; no read ever reaches past that byte.
    constexpr std::size_t kAllowed = kPromptSizeLimit + 1;
    std::string buffer;
    std::size_t filled = 0;
    while (filled < kAllowed) {
      if (filled == buffer.size()) {
        std::size_t grown = std::max(kFirstPromptReadSize, 2 * buffer.size());
        if (grown >= kPromptSizeLimit) grown = kAllowed;
        buffer.resize(grown);
      }
      // Fill up to the limit first; then a read of one byte alone asks
      // whether anything follows, so an input that fits exactly is never
      // asked for more than that one byte beyond it.
      std::size_t wanted =
          filled < kPromptSizeLimit
              ? std::min(buffer.size(), kPromptSizeLimit) - filled
              : 1;
      std::size_t count = 0;
      if (input.read(buffer.data() + filled, wanted, &count)) {
        return Error{kPromptUnreadableMessage};
      }
      if (count == 0) break;
      filled += std::min(count, wanted);
    }
    if (filled > kPromptSizeLimit) return Error{kPromptUnreadableMessage};
    buffer.resize(filled);
    *prompt = std::move(buffer);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> obtainPrompt(std::span<const std::string> operands,
                                  ByteSource& input, std::string* prompt) {
  prompt->clear();
  try {
    if (auto error = gatherPrompt(operands, input, prompt)) return error;
  } catch (const std::bad_alloc&) {
    return Error{kPromptUnreadableMessage};
  }
  if (isBlankPrompt(*prompt)) return Error{kPromptMissingMessage};
  return std::nullopt;
}

bool isBlankPrompt(std::string_view prompt) {
  std::size_t at = 0;
  while (at < prompt.size()) {
    char32_t code_point = 0;
    std::size_t length = wellFormedSequence(prompt, at, &code_point);
    if (length == 0 || !isWhiteSpace(code_point)) return false;
    at += length;
  }
  return true;
}

void appendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  escapeJsonContent(text,
                    [out](std::string_view piece) { out->append(piece); });
  out->push_back('"');
}

std::size_t jsonStringSize(std::string_view text) {
  std::size_t size = 2;
  escapeJsonContent(text,
                    [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

std::string encodeResponsesBody(std::string_view prompt,
                                std::string_view model) {
  std::string body;
  // Measured exactly, so the body is written into one allocation.
  body.reserve(kBodyStart.size() + jsonStringSize(prompt) + kBodyModel.size() +
               jsonStringSize(model) + kBodyEnd.size());
  body.append(kBodyStart);
  appendJsonString(prompt, &body);
  body.append(kBodyModel);
  appendJsonString(model, &body);
  body.append(kBodyEnd);
  return body;
}

}  // namespace velquarn
