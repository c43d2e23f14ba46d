/*
 * Makes throwaway keys and X.509 certificates with OpenSSL and hands them out as PEM text. The
 * functions that create a certificate end in issue(), which fills in, extends and signs it;
 * issueNew() first makes a new key, and issueFrom() first parses the issuer back from PEM.
 * renewAuthority() calls issue() directly, to keep the old key. unique_ptr types own the OpenSSL
 * handles, and require() aborts the process when a condition it checks is false.
 * TemporaryDirectory stands apart: it writes files for a test and removes them at the end.
 */
#include "certificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace velquarn::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Aborts instead of throwing or returning, so the code after a call can use the checked result
// without testing it again.
void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// Parses `value` as an OpenSSL configuration file would write it and appends the result. The
// context lets "hash" be computed from the certificate's own public key and "keyid" be copied from
// the issuer's subject key identifier, so the key must be set, and the issuer's identifier
// present, before the call.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "X509V3_EXT_nconf_nid");
  require(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

/// Whether `certificate`, signed with `signer`, is signed so that every
/// verifier takes it: always, unless the key is an EC key and r or s of
/// the ECDSA signature takes fewer bytes than the curve's order (its top
/// byte zero: about one signature in 128). Wine's chain engine (crypt32 of
/// Wine 8) hands its verifier r and s at those shorter widths instead of
/// the curve's, so it refuses such a signature as invalid, where Windows
/// and OpenSSL take it; a throwaway certificate of that kind would fail a
/// test under Wine for Wine's reason alone.
bool signedForEveryVerifier(X509* certificate, EVP_PKEY* signer) {
  if (EVP_PKEY_get_base_id(signer) != EVP_PKEY_EC) return true;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, certificate);
  require(signature != nullptr, "X509_get0_signature");
  // d2i_ECDSA_SIG moves this pointer forward; the bytes themselves stay owned by the certificate.
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* values =
      d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  require(values != nullptr, "d2i_ECDSA_SIG");
  // Rounded up to whole bytes: P-256 gives (256 + 7) / 8 = 32. BN_num_bytes leaves out leading
  // zero bytes, so an r below 2^248 counts as 31 and fails the comparison.
  const int width = (EVP_PKEY_get_bits(signer) + 7) / 8;
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(values)) == width &&
                    BN_num_bytes(ECDSA_SIG_get0_s(values)) == width;
  ECDSA_SIG_free(values);
  return full;
}

/// A certificate for `key` named `common_name`; self-signed when `issuer`
/// is null. `names` is a subjectAltName value, or null for an authority.
/// Signed with `digest`; with an authorityInfoAccess caIssuers entry when
/// `issuer_url` is not empty.
Certificate issue(EVP_PKEY* key, const char* common_name, const char* names,
                  X509* issuer, EVP_PKEY* issuer_key,
                  Validity validity = Validity::kCurrent,
                  const char* usage = "serverAuth",
                  Digest digest = Digest::kSha256,
                  const std::string& issuer_url = "") {
  // Counts through the whole process, so an authority issued again under the same name gets a
  // different serial number.
  static long serial = 1;
  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509* c = certificate.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Seconds from now: an expired certificate runs from -90000 to -3600, a current one from -3600
  // to 82800.
  const long start = validity == Validity::kExpired ? -(86400 + 3600) : -3600;
  X509_gmtime_adj(X509_getm_notBefore(c), start);
  X509_gmtime_adj(X509_getm_notAfter(c), start + 86400);
  X509_set_pubkey(c, key);
  X509_NAME* subject = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(
      subject, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  // `names` alone decides the kind: null makes an authority that may sign certificates, anything
  // else an end certificate that may not.
  if (names == nullptr) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (issuer != nullptr) {
      addExtension(c, signer, NID_authority_key_identifier, "keyid");
    }
  } else {
    addExtension(c, signer, NID_basic_constraints, "CA:FALSE");
    addExtension(c, signer, NID_authority_key_identifier, "keyid");
    addExtension(c, signer, NID_ext_key_usage, usage);
    addExtension(c, signer, NID_subject_alt_name, names);
  }
  if (!issuer_url.empty()) {
    addExtension(c, signer, NID_info_access,
                 ("caIssuers;URI:" + issuer_url).c_str());
  }
  // Signed again, with a fresh random nonce, until every verifier takes
  // the signature (signedForEveryVerifier).
  EVP_PKEY* signing_key = issuer_key != nullptr ? issuer_key : key;
  // Signing comes last because the signature covers the fields and extensions set above; a change
  // after it would make the signature invalid. An RSA signer leaves after one pass.
  do {
    require(X509_sign(c, signing_key,
                      digest == Digest::kSha1 ? EVP_sha1() : EVP_sha256()) > 0,
            "X509_sign");
  } while (!signedForEveryVerifier(c, signing_key));
  return certificate;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out while the BIO still
  // lives. The explicit size keeps NUL bytes, which DER output can contain.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Identity pem(X509* certificate, EVP_PKEY* key) {
  Bio certificate_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(certificate_bio.get(), certificate) == 1,
          "PEM_write_bio_X509");
  // No cipher and no password are given, so the key is written unencrypted and can be read back
  // without a prompt.
  require(PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0,
                                   nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
  return {bioText(certificate_bio.get()), bioText(key_bio.get())};
}

Key newKey(KeyType type = KeyType::kEcP256) {
  Key key;
  switch (type) {
    case KeyType::kEcP256:
      key.reset(EVP_EC_gen("P-256"));
      break;
    case KeyType::kRsa1024:
      key.reset(EVP_RSA_gen(1024));
      break;
    case KeyType::kRsa2048:
      key.reset(EVP_RSA_gen(2048));
      break;
  }
  // Also catches a `type` that no case handles, as the key is then still null.
  require(key != nullptr, "generating a key");
  return key;
}

/// A key and its certificate: an issuer of more, or an identity to hand
/// out.
struct Issued {
  Key key;
  Certificate certificate;
  Identity identity() const { return pem(certificate.get(), key.get()); }
};

/// A certificate for a new key, issued by `issuer` or self-signed when it
/// is null; see issue().
Issued issueNew(const char* common_name, const char* names,
                const Issued* issuer, Validity validity = Validity::kCurrent,
                KeyType key_type = KeyType::kEcP256,
                const char* usage = "serverAuth",
                Digest digest = Digest::kSha256,
                const std::string& issuer_url = "") {
  // The key must exist before issue() can put its public half in the certificate. The issuer is
  // only borrowed for the call.
  Issued made{newKey(key_type), nullptr};
  made.certificate =
      issue(made.key.get(), common_name, names,
            issuer != nullptr ? issuer->certificate.get() : nullptr,
            issuer != nullptr ? issuer->key.get() : nullptr, validity, usage,
            digest, issuer_url);
  return made;
}

}  // namespace

// The three authorities stay as Issued while their handles are needed for signing; each server
// identity is turned into PEM at once and its handles are freed.
TestCertificates makeTestCertificates() {
  const char* right_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  const Issued authority =
      issueNew("velquarn test authority", nullptr, nullptr);
  const Issued stranger = issueNew("untrusted authority", nullptr, nullptr);
  const Issued intermediate =
      issueNew("velquarn test intermediate", nullptr, &authority);

  TestCertificates made;
  made.authority = authority.identity();
  made.untrusted_authority = stranger.identity();
  made.server = issueNew("localhost", right_names, &authority).identity();
  made.wrong_name =
      issueNew("wrong.invalid", "DNS:wrong.invalid", &authority).identity();
  made.untrusted = issueNew("localhost", right_names, &stranger).identity();
  made.intermediate = intermediate.identity();
  made.chained = issueNew("localhost", right_names, &intermediate).identity();
  made.expired =
      issueNew("localhost", right_names, &authority, Validity::kExpired)
          .identity();
  return made;
}

const TestCertificates& testCertificates() {
  // The first call makes the set; a call from another thread meanwhile waits until it is complete.
  static const TestCertificates made = makeTestCertificates();
  return made;
}

namespace {

/// Issues a certificate for a new key from `authority` (PEM): a server's
/// for `names`, or an authority's when `names` is null.
Identity issueFrom(const Identity& authority, const char* common_name,
                   const char* names, Validity validity,
                   KeyType key_type = KeyType::kEcP256,
                   const char* usage = "serverAuth",
                   Digest digest = Digest::kSha256,
                   const std::string& issuer_url = "") {
  // The BIO reads the string in place, so `authority` must outlive it. PEM_read_bio_X509 below
  // takes only the first certificate, so intermediates appended to the PEM are not used as the
  // issuer.
  Bio certificate_pem(
      BIO_new_mem_buf(authority.certificate_pem.data(),
                      static_cast<int>(authority.certificate_pem.size())));
  Bio key_pem(BIO_new_mem_buf(authority.key_pem.data(),
                              static_cast<int>(authority.key_pem.size())));
  const Issued issuer{
      Key(PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr)),
      Certificate(
          PEM_read_bio_X509(certificate_pem.get(), nullptr, nullptr, nullptr))};
  require(issuer.certificate != nullptr && issuer.key != nullptr,
          "reading the authority");
  // `key_type` applies to the new key; the signature algorithm follows the authority's key, so an
  // RSA authority can sign an EC certificate.
  return issueNew(common_name, names, &issuer, validity, key_type, usage,
                  digest, issuer_url)
      .identity();
}

}  // namespace

std::string renewAuthority(const Identity& authority, Validity validity) {
  Bio certificate_pem(
      BIO_new_mem_buf(authority.certificate_pem.data(),
                      static_cast<int>(authority.certificate_pem.size())));
  Bio key_pem(BIO_new_mem_buf(authority.key_pem.data(),
                              static_cast<int>(authority.key_pem.size())));
  const Certificate old(
      PEM_read_bio_X509(certificate_pem.get(), nullptr, nullptr, nullptr));
  const Key key(
      PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr));
  require(old != nullptr && key != nullptr, "reading the authority");
  char name[256];
  // The result is -1 without a common name and 0 for an empty one; both abort.
  require(X509_NAME_get_text_by_NID(X509_get_subject_name(old.get()),
                                    NID_commonName, name, sizeof name) > 0,
          "reading the authority's name");
  // With no issuer given, the certificate is signed with the old key itself. Its subject key
  // identifier is a hash of that key and so stays the same, which keeps the authority key
  // identifiers in certificates issued earlier matching.
  const Certificate renewed =
      issue(key.get(), name, nullptr, nullptr, nullptr, validity);
  return pem(renewed.get(), key.get()).certificate_pem;
}

Identity issueServerIdentity(const Identity& authority,
                             const std::string& names, Validity validity,
                             KeyType key_type) {
  // c_str() is never null, so issue() makes an end certificate here and not an authority.
  return issueFrom(authority, "service", names.c_str(), validity, key_type);
}

Identity issueServerIdentity(const Identity& authority,
                             const std::string& names,
                             const IdentityDetails& details) {
  return issueFrom(authority, "service", names.c_str(), details.validity,
                   details.key_type, "serverAuth", details.digest,
                   details.issuer_url);
}

Identity issueClientOnlyIdentity(const Identity& authority,
                                 const std::string& names) {
  return issueFrom(authority, "client", names.c_str(), Validity::kCurrent,
                   KeyType::kEcP256, "clientAuth");
}

Identity issueIntermediateAuthority(const Identity& authority) {
  // The null `names` is what makes this an authority.
  return issueFrom(authority, "velquarn test intermediate", nullptr,
                   Validity::kCurrent);
}

Identity issueIntermediateAuthority(const Identity& authority,
                                    const IdentityDetails& details) {
  // "serverAuth" only fills its position here: issue() does not read the usage when `names` is
  // null.
  return issueFrom(authority, "velquarn test intermediate", nullptr,
                   details.validity, details.key_type, "serverAuth",
                   details.digest, details.issuer_url);
}

Identity makeAuthority(const std::string& common_name, KeyType key_type) {
  return issueNew(common_name.c_str(), nullptr, nullptr, Validity::kCurrent,
                  key_type)
      .identity();
}

std::string certificateDer(const std::string& pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate certificate(
      PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  require(certificate != nullptr, "reading a certificate");
  Bio out(BIO_new(BIO_s_mem()));
  require(i2d_X509_bio(out.get(), certificate.get()) == 1, "i2d_X509_bio");
  return bioText(out.get());
}

TemporaryDirectory::TemporaryDirectory() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/velquarn-test-XXXXXX";
  // mkdtemp replaces the six X in `pattern` with a unique ending, so path_ can be set only
  // afterwards.
  require(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // With an error_code, remove_all reports file system failures without throwing, which must not
  // happen in a destructor; what cannot be removed is left behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryDirectory::write(const std::string& name,
                                      const std::string& content) {
  // `name` should be relative: joining an absolute path would discard path_.
  std::filesystem::path file = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps line ends and DER bytes as given; an existing file of that name is
  // overwritten.
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  require(static_cast<bool>(out), "writing a test file");
  return file.string();
}

}  // namespace velquarn::testing
