// A test tool for Windows (run under Wine by the tests of the built
// program): adds a PEM certificate to the machine's ROOT store, or removes
// it again, so that a throwaway authority is trusted the way Windows trusts
// one. Usage: velquarn-windows-trust add|remove <certificate.pem>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "velquarn-windows-trust: %s failed (error %lu)\n", what,
               GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
    std::fprintf(
        stderr, "usage: velquarn-windows-trust add|remove <certificate.pem>\n");
    return 2;
  }
  const bool add = std::string(argv[1]) == "add";
  std::ifstream file(argv[2], std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(file)),
                  std::istreambuf_iterator<char>());
  if (pem.empty()) return fail("reading the certificate");

  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return fail("decoding the certificate");
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return fail("decoding the certificate");
  }

  // The registry store itself: removing through the combined system store
  // would not reach the copy that was added.
  HCERTSTORE store = CertOpenStore(
      CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, L"ROOT");
  if (store == nullptr) return fail("opening the LocalMachine ROOT store");

  int status = 0;
  if (add) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                          size, CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr)) {
      status = fail("adding the certificate");
    }
  } else {
    // This very certificate, by its SHA-1 hash (the registry store's own
    // key): CERT_FIND_EXISTING matches issuer and serial number only, which
    // the throwaway authorities of test processes share, so one process
    // would remove another's.
    BYTE hash[20];
    DWORD hash_size = sizeof hash;
    if (!CryptHashCertificate(0, CALG_SHA1, 0, der.data(), size, hash,
                              &hash_size)) {
      status = fail("hashing the certificate");
    } else {
      CRYPT_HASH_BLOB wanted = {hash_size, hash};
      PCCERT_CONTEXT found = CertFindCertificateInStore(
          store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &wanted, nullptr);
      if (found == nullptr) {
        status = fail("finding the certificate");
      } else if (!CertDeleteCertificateFromStore(found)) {
        status = fail("removing the certificate");
      }
    }
  }
  CertCloseStore(store, 0);
  return status;
}
