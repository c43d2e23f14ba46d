#include "settings.h"

#include "ascii.h"
#include "url.h"

namespace velquarn {

bool baseUrlAllowed(std::string_view base_url) {
  if (hasControlByte(base_url) || !percentEscapesValid(base_url)) return false;
  UrlParts parts = splitUrl(base_url);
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
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
  }
  return true;
}

std::optional<Error> readBaseUrl(const EnvironmentLookup& lookup,
                                 std::string* base_url) {
  *base_url = lookup(kBaseUrlVariable);
  if (base_url->empty()) *base_url = kDefaultBaseUrl;
  if (!baseUrlAllowed(*base_url)) return Error{kBaseUrlRejectedMessage};
  return std::nullopt;
}

std::optional<Error> readAccessKey(const EnvironmentLookup& lookup,
                                   std::string* access_key) {
  *access_key = lookup(kAccessKeyVariable);
  if (access_key->empty()) return Error{kMissingKeyMessage};
  return std::nullopt;
}

std::string readModel(const EnvironmentLookup& lookup) {
  std::string model = lookup(kModelVariable);
  return model.empty() ? std::string(kDefaultModel) : model;
}

}  // namespace velquarn
