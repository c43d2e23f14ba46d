// encodeResponsesBody: the body is strict JSON of the fixed shape, measured
// exactly by jsonStringSize, with no raw control byte, markup character or
// line separator, and reads back to the prompt and model with each byte
// that begins no well-formed UTF-8 sequence replaced by U+FFFD.
//
// The input is the model, a NUL, then the prompt (which may hold NULs of
// its own; a model comes from an environment variable and cannot). An
// input without a NUL is all prompt, with the model "auto".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "prompt.h"
#include "testing/body_reader.h"
#include "testing/utf8_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace velquarn;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view model = "auto";
  std::string_view prompt = input;
  if (std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    model = input.substr(0, nul);
    prompt = input.substr(nul + 1);
  }

  const std::string body = encodeResponsesBody(prompt, model);
  constexpr std::string_view kStart = "{\"input\":";
  constexpr std::string_view kModel = ",\"model\":";
  constexpr std::string_view kEnd = ",\"stream\":false}";
  FUZZ_CHECK(body.starts_with(kStart));
  FUZZ_CHECK(body.ends_with(kEnd));
  FUZZ_CHECK(body.size() == kStart.size() + jsonStringSize(prompt) +
                                kModel.size() + jsonStringSize(model) +
                                kEnd.size());

  std::string alone;
  appendJsonString(prompt, &alone);
  FUZZ_CHECK(alone.size() == jsonStringSize(prompt));
  FUZZ_CHECK(body.compare(kStart.size(), alone.size(), alone) == 0);

  for (char c : body) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  FUZZ_CHECK(body.find_first_of("<>&") == std::string::npos);

  std::string input_read, model_read;
  FUZZ_CHECK(testing::readResponsesBody(body, &input_read, &model_read));
  // Strict JSON is well-formed UTF-8, so these bytes can only be the
  // separators themselves.
  FUZZ_CHECK(body.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(body.find("\xE2\x80\xA9") == std::string::npos);
  FUZZ_CHECK(input_read == testing::replaceIllFormed(prompt));
  FUZZ_CHECK(model_read == testing::replaceIllFormed(model));
  return 0;
}
