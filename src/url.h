// A strict reading of URL text in the generic URI syntax, shared by the
// base-URL policy, the check of a redirect's "Location" and the proxy
// settings. Nothing here decodes, normalises or resolves anything.
#ifndef VELQUARN_URL_H_
#define VELQUARN_URL_H_

#include <string>
#include <string_view>

namespace velquarn {

/// The pieces of a URL or URL reference; every view points into the text
/// that was split.
struct UrlParts {
  bool has_scheme = false;
  std::string_view scheme;  // without the ":"
  bool has_authority = false;
  std::string_view authority;  // without the "//"
  std::string_view path;
  bool has_query = false;
  std::string_view query;  // without the "?"
  bool has_fragment = false;
  std::string_view fragment;  // without the "#"
};

/// A base URL read once, by the policy that let it pass (baseUrlAllowed,
/// settings.h): the request lines and the proxy choice use these pieces
/// instead of splitting the text again.
struct BaseUrl {
  std::string text;       // as it was read
  bool https = false;     // the scheme, in any letter case; else http
  std::string authority;  // without the "//": the host, and a port if named
};

/// Splits `text`. The fragment is everything after the first "#", the query
/// everything after the first "?" before it; the scheme is the text before
/// the first ":" when that is a valid scheme name; the authority follows a
/// "//" right after the scheme (or at the start, when there is no scheme)
/// and runs to the next "/".
UrlParts splitUrl(std::string_view text);

/// True when `text` holds a byte below 0x20 or the byte 0x7F.
bool hasControlByte(std::string_view text);

/// True when every "%" in `text` is followed by two hexadecimal digits.
bool percentEscapesValid(std::string_view text);

/// True when `authority` holds no user information ("@") and is well
/// formed: a bracketed host is closed and followed by nothing or by ":" and
/// digits; an unbracketed one has only digits after its last ":"; no space,
/// backslash, caret, grave accent, brace or vertical bar; and no percent
/// escape of an ASCII byte other than "%25" outside an IPv6 zone.
bool authorityValid(std::string_view authority);

/// True when `reference` may stand in a redirect's "Location": a URL, or a
/// reference relative to one, that holds no control byte; that has no ":"
/// in its first path segment when it has neither scheme nor authority (so
/// it does not begin with ":" either); whose authority, user information
/// aside, passes authorityValid; and whose path and fragment hold only
/// valid percent escapes. The query is not checked.
bool referenceValid(std::string_view reference);

/// The host of a valid authority: without the port, then without square
/// brackets. Letter case is kept.
std::string_view hostOf(std::string_view authority);

/// The port digits of a valid authority; empty when it names none.
std::string_view portOf(std::string_view authority);

}  // namespace velquarn

#endif  // VELQUARN_URL_H_
