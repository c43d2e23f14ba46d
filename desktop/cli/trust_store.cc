#include "trust_store.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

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

bool holdsHashedCertificates(const std::string& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entry(directory, error);
  // The entries come from readdir, names and types only: nothing is
  // opened or stat'ed on the way.
  for (; !error && entry != std::filesystem::directory_iterator();
       entry.increment(error)) {
    if (isHashedCertificateName(entry->path().filename().string())) {
      return true;
    }
  }
  return false;
}

}  // namespace velquarn
