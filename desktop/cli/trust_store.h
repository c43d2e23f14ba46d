// How the system's certificate directory is laid out: whether OpenSSL can
// look trust anchors up in it by name, one at a time, instead of parsing a
// whole bundle of them.
#ifndef VELQUARN_TRUST_STORE_H_
#define VELQUARN_TRUST_STORE_H_

#include <string>
#include <string_view>

namespace velquarn {

/// True for a name that OpenSSL's hashed-directory lookup opens: the eight
/// lower-case hexadecimal digits of a subject-name hash, ".", and a decimal
/// sequence number, as in "5ad8a5d6.0". Revocation lists ("5ad8a5d6.r0")
/// and every other name are false.
bool isHashedCertificateName(std::string_view name);

/// True when `directory` lists at least one entry under a hashed
/// certificate name. Reads the directory's entries up to the first such
/// name and opens no file in it; false when the directory cannot be read,
/// and always false on Windows, whose trust store is no directory.
bool holdsHashedCertificates(const std::string& directory);

}  // namespace velquarn

#endif  // VELQUARN_TRUST_STORE_H_
