/*
 * Reads the three endpoint settings through the lookup it is given and judges the base URL by its
 * text alone. An empty value counts as unset throughout.
 */
#include "settings.h"

#include "ascii.h"
#include "url.h"

namespace velquarn {

bool baseUrlAllowed(std::string_view text, BaseUrl* base_url) {
  if (hasControlByte(text) || !percentEscapesValid(text)) return false;
  // The control byte and escape checks cover the whole text, so they run before it is split.
  UrlParts parts = splitUrl(text);
  bool https = equalsIgnoringCase(parts.scheme, "https");
  bool http = equalsIgnoringCase(parts.scheme, "http");
  if (!parts.has_scheme || !(https || http)) return false;
  if (!parts.has_authority || parts.authority.empty()) return false;
  if (!authorityValid(parts.authority)) return false;
  // A lone "?" or "#" is refused as well: the command word would land in
  // the query, or in a fragment that is never sent.
  if (parts.has_query || parts.has_fragment) return false;
  if (http) {
    std::string_view host = hostOf(parts.authority);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
      return false;
    }
  }
  if (base_url != nullptr) {
    *base_url = BaseUrl{std::string(text), https, std::string(parts.authority)};
  }
  return true;
}

std::optional<Error> readBaseUrl(const EnvironmentLookup& lookup,
                                 BaseUrl* base_url) {
  std::string text = lookup(kBaseUrlVariable);
  // The default goes through the same policy as a configured URL.
  if (text.empty()) text = kDefaultBaseUrl;
  if (!baseUrlAllowed(text, base_url)) return Error{kBaseUrlRejectedMessage};
  return std::nullopt;
}

std::optional<Error> readAccessKey(const EnvironmentLookup& lookup,
                                   std::string* access_key) {
  *access_key = lookup(kAccessKeyVariable);
  // The caller's string is already overwritten here, so a failure leaves it empty.
  if (access_key->empty()) return Error{kMissingKeyMessage};
  return std::nullopt;
}

std::string readModel(const EnvironmentLookup& lookup) {
  std::string model = lookup(kModelVariable);
  return model.empty() ? std::string(kDefaultModel) : model;
}

}  // namespace velquarn
