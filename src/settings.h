// The endpoint settings: where the API lives, the access key and the model,
// read through the environment lookup, and the policy a base URL must pass
// before anything is sent.
#ifndef VELQUARN_SETTINGS_H_
#define VELQUARN_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "streams.h"
#include "url.h"

namespace velquarn {

/// The service's public API root, used when VELQUARN_BASE_URL is unset.
inline constexpr char kDefaultBaseUrl[] = "https://api.velquarn.com/v1";
/// The model asked for when VELQUARN_MODEL is unset.
inline constexpr char kDefaultModel[] = "auto";

inline constexpr char kBaseUrlVariable[] = "VELQUARN_BASE_URL";
inline constexpr char kAccessKeyVariable[] = "VELQUARN_API_KEY";
inline constexpr char kModelVariable[] = "VELQUARN_MODEL";

/// True when `text` may be used as the base URL: https to any host, or http
/// to exactly "localhost", "127.0.0.1" or "[::1]"; well formed, with no
/// control byte, no user information, no query and no fragment (not even an
/// empty one). When true and `base_url` is not null, `*base_url` holds the
/// URL as read; it is left alone otherwise.
bool baseUrlAllowed(std::string_view text, BaseUrl* base_url = nullptr);

/// Looks up VELQUARN_BASE_URL once, falls back to the default and applies
/// the policy. On success `*base_url` holds the very string that passed,
/// read.
[[nodiscard]] std::optional<Error> readBaseUrl(const EnvironmentLookup& lookup,
                                               BaseUrl* base_url);

/// Looks up VELQUARN_API_KEY once; an empty value is a failure.
[[nodiscard]] std::optional<Error> readAccessKey(
    const EnvironmentLookup& lookup, std::string* access_key);

/// Looks up VELQUARN_MODEL once; empty gives the default model.
std::string readModel(const EnvironmentLookup& lookup);

}  // namespace velquarn

#endif  // VELQUARN_SETTINGS_H_
