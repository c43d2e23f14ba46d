#include "trust_store.h"

#ifndef _WIN32
#include <dirent.h>
#endif

#include <algorithm>

namespace velquarn {

bool isHashedCertificateName(std::string_view name) {
  constexpr std::size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  std::string_view hash = name.substr(0, kHashDigits);
  std::string_view sequence = name.substr(kHashDigits + 1);
  return std::all_of(hash.begin(), hash.end(),
                     [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     }) &&
         std::all_of(sequence.begin(), sequence.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

#ifdef _WIN32
// Windows keeps its trust anchors in a store of its own, which libcurl
// reads through CURLSSLOPT_NATIVE_CA; no directory stands in for it.
bool holdsHashedCertificates(const std::string&) { return false; }
#else
// readdir, not std::filesystem: the program links the C++ runtime
// statically, and std::filesystem would bring in its locale machinery,
// about 1 MB of code and 2,500 relocations that every start pays for.
bool holdsHashedCertificates(const std::string& directory) {
  DIR* entries = opendir(directory.c_str());
  if (entries == nullptr) return false;
  bool found = false;
  // Names only: nothing in the directory is opened or stat'ed.
  while (const dirent* entry = readdir(entries)) {
    if (isHashedCertificateName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(entries);
  return found;
}
#endif

}  // namespace velquarn
