#include "trust.h"

#include <algorithm>

#include "ascii.h"

namespace velquarn {
namespace {

// Where the distributions keep their store (the lists that Go's
// crypto/x509 and the openssl-probe library keep as well).
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Gentoo, Arch
    // RHEL 7 and later, CentOS, Fedora: the extracted bundle, which the
    // next one links to where both exist.
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",        // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                  // openSUSE
    "/etc/pki/tls/cacert.pem",                 // OpenELEC
    "/etc/ssl/cert.pem",                       // Alpine
    "/opt/etc/ssl/certs/ca-certificates.crt",  // Entware
    "/etc/ssl/certs/cacert.pem",
};
constexpr const char* kDirectories[] = {
    "/etc/ssl/certs",      // Debian and most others
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

template <std::size_t N>
std::vector<std::string> candidates(std::string_view built_in,
                                    const char* const (&fixed)[N]) {
  std::vector<std::string> list;
  if (!built_in.empty()) list.emplace_back(built_in);
  for (const char* path : fixed) {
    if (std::find(list.begin(), list.end(), path) == list.end()) {
      list.emplace_back(path);
    }
  }
  return list;
}

}  // namespace

bool isHashedCertificateName(std::string_view name) {
  constexpr std::size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  std::string_view hash = name.substr(0, kHashDigits);
  std::string_view sequence = name.substr(kHashDigits + 1);
  return std::all_of(hash.begin(), hash.end(), isLowerHexDigit) &&
         isDigitString(sequence);
}

std::vector<std::string> bundleCandidates(std::string_view built_in) {
  return candidates(built_in, kBundles);
}

std::vector<std::string> directoryCandidates(std::string_view built_in) {
  return candidates(built_in, kDirectories);
}

TrustStore chooseTrustStore(const std::vector<std::string>& bundles,
                            const std::vector<std::string>& directories,
                            const StoreView& view) {
  TrustStore store;
  for (const std::string& bundle : bundles) {
    if (view.isNonEmptyFile(bundle)) {
      store.bundle = bundle;
      break;
    }
  }
  std::vector<std::string> names;
  for (const std::string& directory : directories) {
    names.clear();
    if (view.listDirectory(directory, &names) &&
        std::any_of(names.begin(), names.end(), [](const std::string& name) {
          return isHashedCertificateName(name);
        })) {
      store.directory = directory;
      break;
    }
  }
  return store;
}

}  // namespace velquarn
