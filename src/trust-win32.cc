// Windows: the server's certificate is checked by the system's own chain
// engine, the way the system's own programs check a TLS server.
//
// OpenSSL's own verification is replaced, for the contexts this is
// installed on, by a callback that hands the chain the server sent to
// CertGetCertificateChain (the leaf, and the certificates sent with it as
// an extra store to build from) and then applies the TLS server policy,
// CertVerifyCertificateChainPolicy with CERT_CHAIN_POLICY_SSL, for the
// connection's server name. So the chain engine decides with everything
// it knows and OpenSSL's copy of the store never could: roots that Windows
// installs on demand when it first meets them, roots and distrusted
// certificates that an administrator or group policy puts in the system's
// stores, the restrictions the root program places on roots. And no root
// is copied into OpenSSL on every run. What OpenSSL's own check would
// still refuse for the connection's security level (keys and signatures
// too weak: a 1024-bit RSA key at level 2) is refused before the chain
// engine is asked.
//
// Revocation is not checked, as on Linux: the check would run inside
// libcurl's handshake step, where a CRL or OCSP server that does not
// answer would hold the whole exchange until Windows' own retrieval
// time-out, and Wine's policy cannot be told to let an unanswered check
// pass. Certificates that Windows distrusts outright (its Disallowed
// store, which administrators and Windows' automatic updates fill) are
// refused by the chain engine all the same.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// The full CERT_CHAIN_PARA.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on
// After wincrypt.h: OpenSSL's headers remove its macros that clash with
// OpenSSL's own names.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "trust.h"

namespace velquarn {
namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const {
    CertFreeCertificateContext(certificate);
  }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const {
    CertFreeCertificateChain(chain);
  }
};
using Store = std::unique_ptr<void, StoreCloser>;
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

/// The DER encoding of `certificate`; empty when OpenSSL cannot encode it.
std::vector<unsigned char> encoded(X509* certificate) {
  int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* end = der.data();
  if (i2d_X509(certificate, &end) != size) return {};
  return der;
}

/// The name the connection sent as its server name, as UTF-16. libcurl
/// sends the host of the URL it connects to on this connection (the
/// service, or an https proxy), in its ASCII form and without a final dot,
/// and sends none for an IP address. Empty when there is none.
std::wstring serverName(X509_STORE_CTX* context) {
  auto* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(
      context, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (connection == nullptr) return L"";
  const char* name = SSL_get_servername(connection, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr || *name == '\0') return L"";
  int size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (size <= 1) return L"";
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide.data(),
                      size);
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

/// OpenSSL's nearest code for the policy's verdict, for libcurl's error
/// text (which names the failure only: no certificate content, no host).
int verificationError(DWORD policy_error) {
  switch (static_cast<HRESULT>(policy_error)) {
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    default:
      return X509_V_ERR_CERT_UNTRUSTED;
  }
}

/// The least strength, in bits, of a key or a signature at OpenSSL's
/// security levels 1 to 5, as OpenSSL's own chain check has them.
constexpr int kSecurityLevelBits[] = {80, 112, 128, 192, 256};

/// OpenSSL's security level, which the connection hands the verification
/// as its authentication level (2: RSA keys of 2048 bits or more, no SHA-1
/// signatures), applied to the certificates the server sent as OpenSSL's
/// own chain check applies it; the chain engine knows nothing of it. Every
/// key must be as strong as the level asks, and every signature but a
/// self-signed certificate's. Returns X509_V_OK or the reason to refuse.
int strengthError(X509_STORE_CTX* context) {
  int level =
      X509_VERIFY_PARAM_get_auth_level(X509_STORE_CTX_get0_param(context));
  if (level <= 0) return X509_V_OK;
  const int bits = kSecurityLevelBits[std::min(level, 5) - 1];
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;
  std::vector<X509*> sent = {leaf};
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    X509* certificate = sk_X509_value(untrusted, i);
    if (certificate != leaf) sent.push_back(certificate);
  }
  for (X509* certificate : sent) {
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr || EVP_PKEY_get_security_bits(key) < bits) {
      return certificate == leaf ? X509_V_ERR_EE_KEY_TOO_SMALL
                                 : X509_V_ERR_CA_KEY_TOO_SMALL;
    }
    if (X509_self_signed(certificate, 0) == 1) continue;
    int signature_bits = -1;
    if (X509_get_signature_info(certificate, nullptr, nullptr, &signature_bits,
                                nullptr) != 1 ||
        signature_bits < bits) {
      return X509_V_ERR_CA_MD_TOO_WEAK;
    }
  }
  return X509_V_OK;
}

/// Checks the chain in `context` with the chain engine. Returns X509_V_OK
/// or the reason for refusing it.
int verifyWithChainEngine(X509_STORE_CTX* context) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;
  std::vector<unsigned char> leaf_der = encoded(leaf);
  if (leaf_der.empty()) return X509_V_ERR_UNSPECIFIED;
  Certificate leaf_context(CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, leaf_der.data(),
      static_cast<DWORD>(leaf_der.size())));
  if (leaf_context == nullptr) return X509_V_ERR_UNSPECIFIED;

  // What the server sent besides the leaf: candidates for the chain, not
  // trusted for being there.
  Store sent(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                           CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (sent == nullptr) return X509_V_ERR_OUT_OF_MEM;
  STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    std::vector<unsigned char> der = encoded(sk_X509_value(untrusted, i));
    if (der.empty()) continue;
    // One that the store does not take is left out: a chain that needs it
    // is then not built, and is refused.
    CertAddEncodedCertificateToStore(
        sent.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  char server_authentication[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_authentication};
  CERT_CHAIN_PARA chain_para = {};
  chain_para.cbSize = sizeof(chain_para);
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!CertGetCertificateChain(nullptr, leaf_context.get(), nullptr, sent.get(),
                               &chain_para, 0, nullptr, &built)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  Chain chain(built);

  std::wstring name = serverName(context);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para = {};
  ssl_para.cbSize = sizeof(ssl_para);
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  // Without a name (an IP address) the policy checks no name; libcurl's
  // own host check, which stays on, matches the address against the
  // certificate on every connection.
  ssl_para.pwszServerName = name.empty() ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA policy_para = {};
  policy_para.cbSize = sizeof(policy_para);
  policy_para.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof(status);
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(),
                                        &policy_para, &status)) {
    return X509_V_ERR_UNSPECIFIED;
  }
  if (status.dwError != 0) return verificationError(status.dwError);
  // The chain's own account must be clean too: Wine's SSL policy passes a
  // chain that stops short of any root (CERT_TRUST_IS_PARTIAL_CHAIN).
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  }
  return X509_V_OK;
}

// OpenSSL's place for the whole chain verification. Returns 1 to accept
// the chain, 0 to end the handshake with the error recorded in `context`,
// which libcurl reports. Nothing thrown may reach OpenSSL's C frames.
int onVerifyChain(X509_STORE_CTX* context, void*) {
  int error = X509_V_ERR_UNSPECIFIED;
  try {
    error = strengthError(context);
    if (error == X509_V_OK) error = verifyWithChainEngine(context);
  } catch (const std::bad_alloc&) {
    error = X509_V_ERR_OUT_OF_MEM;
  } catch (...) {
    error = X509_V_ERR_UNSPECIFIED;
  }
  X509_STORE_CTX_set_error(context, error);
  return error == X509_V_OK ? 1 : 0;
}

}  // namespace

const TlsTrust& systemTlsTrust(std::string_view, std::string_view) {
  // The chain engine reads the system's stores itself; OpenSSL is handed
  // no anchors to load.
  static const TlsTrust trust{true, "", ""};
  return trust;
}

bool installSystemTrust(void* tls_context) {
  if (tls_context == nullptr) return false;
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(tls_context),
                                   onVerifyChain, nullptr);
  return true;
}

bool prepareTlsLibrary() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace velquarn
