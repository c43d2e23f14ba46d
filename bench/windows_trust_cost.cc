// Times one way of checking a TLS server's certificate on Windows, in a
// fresh process, and prints the milliseconds it took (bench/windows-trust).
//
//   windows_trust_cost open    leaf.pem  the ROOT store opened and listed
//   windows_trust_cost import  leaf.pem  every root of it copied into an
//                                        OpenSSL store, as libcurl's
//                                        CURLSSLOPT_NATIVE_CA does
//   windows_trust_cost chain   leaf.pem  the leaf's chain built by the chain
//                                        engine and checked with the SSL
//                                        policy for "localhost", twice: the
//                                        first and the second time
//
// The leaf must be trusted through the ROOT store; a failed check exits 1.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double milliseconds() {
  LARGE_INTEGER frequency, count;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&count);
  return 1000.0 * static_cast<double>(count.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

std::vector<BYTE> readDer(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(file)),
                  std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                            nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                            CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr)) {
    return {};
  }
  return der;
}

int listRoots(bool into_openssl) {
  X509_STORE* copies = X509_STORE_new();
  int count = 0;
  HCERTSTORE roots = CertOpenSystemStoreA(0, "ROOT");
  if (roots == nullptr || copies == nullptr) return -1;
  for (PCCERT_CONTEXT root = nullptr;
       (root = CertEnumCertificatesInStore(roots, root)) != nullptr;) {
    if (!into_openssl) {
      ++count;
      continue;
    }
    const unsigned char* der = root->pbCertEncoded;
    X509* copy = d2i_X509(nullptr, &der, root->cbCertEncoded);
    if (copy == nullptr) continue;
    if (X509_STORE_add_cert(copies, copy) == 1) ++count;
    X509_free(copy);
  }
  CertCloseStore(roots, 0);
  X509_STORE_free(copies);
  return count;
}

bool checkChain(const std::vector<BYTE>& leaf_der) {
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(
      X509_ASN_ENCODING, leaf_der.data(), static_cast<DWORD>(leaf_der.size()));
  if (leaf == nullptr) return false;
  char server_authentication[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_authentication};
  CERT_CHAIN_PARA chain_para = {};
  chain_para.cbSize = sizeof(chain_para);
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  if (CertGetCertificateChain(nullptr, leaf, nullptr, nullptr, &chain_para, 0,
                              nullptr, &chain)) {
    wchar_t name[] = L"localhost";
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para = {};
    ssl_para.cbSize = sizeof(ssl_para);
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.pwszServerName = name;
    CERT_CHAIN_POLICY_PARA policy_para = {};
    policy_para.cbSize = sizeof(policy_para);
    policy_para.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof(status);
    trusted = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain,
                                               &policy_para, &status) &&
              status.dwError == 0 &&
              chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR;
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(leaf);
  return trusted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: windows_trust_cost open|import|chain LEAF\n");
    return 2;
  }
  const std::string what = argv[1];
  const std::vector<BYTE> leaf = readDer(argv[2]);
  if (leaf.empty()) return 2;
  const double start = milliseconds();
  if (what == "open" || what == "import") {
    if (listRoots(what == "import") <= 0) return 1;
    std::printf("%.2f\n", milliseconds() - start);
    return 0;
  }
  if (what == "chain") {
    if (!checkChain(leaf)) return 1;
    const double first = milliseconds();
    if (!checkChain(leaf)) return 1;
    std::printf("%.2f %.2f\n", first - start, milliseconds() - first);
    return 0;
  }
  return 2;
}
