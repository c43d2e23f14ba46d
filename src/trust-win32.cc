// Windows: the system's own chain engine checks the server's chain, in
// OpenSSL's place, and OpenSSL's strength rules judge the chain it built.
// Why: docs/design.md, Trust.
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

/// The least strength, in bits, that OpenSSL's security level asks of the
/// keys and signatures of the chain; 0 when it asks nothing. The connection
/// hands the verification its level as the authentication level (2: RSA
/// keys of 2048 bits or more, EC keys of 224, no SHA-1 or MD5 signatures).
int requiredBits(X509_STORE_CTX* context) {
  int level =
      X509_VERIFY_PARAM_get_auth_level(X509_STORE_CTX_get0_param(context));
  if (level <= 0) return 0;
  return kSecurityLevelBits[std::min(level, 5) - 1];
}

bool keyIsStrongEnough(X509* certificate, int bits) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  return key != nullptr && EVP_PKEY_get_security_bits(key) >= bits;
}

bool signatureIsStrongEnough(X509* certificate, int bits) {
  if (bits <= 0) return true;
  int signature_bits = -1;
  return X509_get_signature_info(certificate, nullptr, nullptr, &signature_bits,
                                 nullptr) == 1 &&
         signature_bits >= bits;
}

struct X509Freer {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using OpenSslCertificate = std::unique_ptr<X509, X509Freer>;

/// The strength rules applied to the chain the chain engine built, as
/// OpenSSL's own chain check applies them to the chain it builds: the key
/// of every certificate above the leaf (the leaf's was checked before the
/// chain was built), the anchor's included, and the signature of every
/// certificate but the anchor. A certificate the server sent that the
/// chain does not use is not looked at. Returns X509_V_OK or the reason to
/// refuse.
int chainStrengthError(const CERT_CHAIN_CONTEXT& chain, int bits) {
  std::vector<const CERT_CONTEXT*> elements;
  for (DWORD i = 0; i < chain.cChain; ++i) {
    const CERT_SIMPLE_CHAIN* simple = chain.rgpChain[i];
    for (DWORD j = 0; j < simple->cElement; ++j) {
      elements.push_back(simple->rgpElement[j]->pCertContext);
    }
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const unsigned char* der = elements[i]->pbCertEncoded;
    OpenSslCertificate certificate(
        d2i_X509(nullptr, &der, static_cast<long>(elements[i]->cbCertEncoded)));
    if (certificate == nullptr) return X509_V_ERR_UNSPECIFIED;
    if (i > 0 && !keyIsStrongEnough(certificate.get(), bits)) {
      return X509_V_ERR_CA_KEY_TOO_SMALL;
    }
    if (i + 1 < elements.size() &&
        !signatureIsStrongEnough(certificate.get(), bits)) {
      return X509_V_ERR_CA_MD_TOO_WEAK;
    }
  }
  return X509_V_OK;
}

/// What the chain engine may not do while it builds the chain: fetch
/// anything over the network, neither the issuer that the server's
/// certificate names (Authority Information Access) nor any URL but from
/// the local cache. No revocation flag: revocation is not checked
/// (docs/design.md, Trust).
constexpr DWORD kChainFlags =
    CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA;

/// Checks the chain in `context` with the chain engine, and the strength
/// rules on the chain the engine built. Returns X509_V_OK or the reason
/// for refusing it: the first that OpenSSL's own check would find, where
/// the two can be told apart (the leaf's key; then a chain that reaches no
/// trusted root or is not for a TLS server; then the strength of the rest
/// of the chain; then names, dates and the rest).
int verifyWithChainEngine(X509_STORE_CTX* context) {
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  if (leaf == nullptr) return X509_V_ERR_UNSPECIFIED;
  const int bits = requiredBits(context);
  if (!keyIsStrongEnough(leaf, bits)) return X509_V_ERR_EE_KEY_TOO_SMALL;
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
                               &chain_para, kChainFlags, nullptr, &built)) {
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
  const HRESULT policy_error = static_cast<HRESULT>(status.dwError);
  if (policy_error == CERT_E_UNTRUSTEDROOT || policy_error == CERT_E_CHAINING ||
      policy_error == CERT_E_WRONG_USAGE) {
    return verificationError(status.dwError);
  }
  // The chain's own account must be clean too: Wine's SSL policy passes a
  // chain that stops short of any root (CERT_TRUST_IS_PARTIAL_CHAIN).
  const DWORD chain_errors = chain->TrustStatus.dwErrorStatus;
  if ((chain_errors &
       (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) {
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  }
  if (int error = chainStrengthError(*chain, bits); error != X509_V_OK) {
    return error;
  }
  if (status.dwError != 0) return verificationError(status.dwError);
  if (chain_errors != CERT_TRUST_NO_ERROR) {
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
    error = verifyWithChainEngine(context);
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
  if (tls_context == nullptr || !setTlsFloor(tls_context)) return false;
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(tls_context),
                                   onVerifyChain, nullptr);
  return true;
}

}  // namespace velquarn
