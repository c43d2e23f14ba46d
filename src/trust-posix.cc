// Linux and other POSIX systems: OpenSSL checks the server's chain against
// the system's store, which the program finds itself (trust.cc's lists).
//
// Most distributions keep two copies of their store: a bundle, which
// OpenSSL 3 parses whole, some 150 certificates and about 25 ms, when it is
// loaded, and a directory where each certificate is linked under the hash
// of its subject, from which OpenSSL reads only what a verification asks
// for. The two do not always agree: a CA appended straight to the bundle
// (as container images do for a company's proxy) has no hashed link, and a
// directory copied without its link targets has links that lead nowhere.
// So the directory is handed to libcurl, and the chain is checked against
// it first; only when that check finds no anchor for the chain is the
// bundle loaded into the same store and the chain checked again, within
// the same handshake. Every rule but the set of anchors stays as OpenSSL
// and libcurl apply it: names (checked by libcurl after the handshake),
// validity, key usage, key sizes, path length.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trust.h"

namespace velquarn {
namespace {

/// The file system as stat, access and readdir see it. readdir, not
/// std::filesystem: the program links the C++ runtime statically, and
/// std::filesystem would bring in its locale machinery, about 1 MB of code
/// and 2,500 relocations that every start pays for.
class FileSystemView : public StoreView {
 public:
  bool isNonEmptyFile(const std::string& path) const override {
    // Neither opened nor read: the bundle may well never be needed.
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_size > 0 && access(path.c_str(), R_OK) == 0;
  }
  bool listDirectory(const std::string& path,
                     std::vector<std::string>* names) const override {
    names->clear();
    DIR* entries = opendir(path.c_str());
    if (entries == nullptr) return false;
    // Names only: nothing in the directory is opened or stat'ed.
    while (const dirent* entry = readdir(entries)) {
      names->emplace_back(entry->d_name);
    }
    closedir(entries);
    return true;
  }
};

/// What systemTlsTrust decided, and the bundle that the chain check falls
/// back to (empty: none).
struct Decision {
  TlsTrust tls;
  std::string fallback_bundle;
};
const Decision* decided = nullptr;

Decision decide(std::string_view built_in_bundle,
                std::string_view built_in_directory) {
  const TrustStore store = chooseTrustStore(
      bundleCandidates(built_in_bundle),
      directoryCandidates(built_in_directory), FileSystemView());
  Decision decision;
  decision.tls.found = !store.bundle.empty() || !store.directory.empty();
  if (!store.directory.empty()) {
    decision.tls.load_directory = store.directory;
    decision.fallback_bundle = store.bundle;
  } else {
    decision.tls.load_bundle = store.bundle;
  }
  return decision;
}

/// True for the verdicts of a chain that lacks a trust anchor in the store
/// and nothing else, as OpenSSL's chain building gives them: the issuer of
/// the last certificate was not found (in the store, or at all), or the
/// chain ends in a self-signed certificate, sent by the server or the leaf
/// itself, that the store does not hold. The bundle may hold what is
/// missing. Every other verdict (expiry, usage, a rejected anchor, a weak
/// key, a chain too long) stands: a second look with more anchors could
/// not change it, and must not be asked to.
bool lacksAnchor(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return true;
    default:
      return false;
  }
}

struct ParamFreer {
  void operator()(X509_VERIFY_PARAM* param) const {
    X509_VERIFY_PARAM_free(param);
  }
};
using Param = std::unique_ptr<X509_VERIFY_PARAM, ParamFreer>;

/// Loads `bundle` into the store of `context` and verifies its chain once
/// more, from the start, with the parameters the TLS library had set
/// (purpose, security level, flags). Returns X509_verify_cert's result; on
/// a failure to get that far, 0 with the first verdict kept.
int verifyWithBundle(X509_STORE_CTX* context, const std::string& bundle) {
  const int first_error = X509_STORE_CTX_get_error(context);
  X509_STORE* store = X509_STORE_CTX_get0_store(context);
  X509* leaf = X509_STORE_CTX_get0_cert(context);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(context);
  Param parameters(X509_VERIFY_PARAM_new());
  if (store == nullptr || leaf == nullptr || parameters == nullptr ||
      X509_VERIFY_PARAM_set1(parameters.get(),
                             X509_STORE_CTX_get0_param(context)) != 1 ||
      X509_STORE_load_file(store, bundle.c_str()) != 1) {
    return 0;
  }
  const int connection_index = SSL_get_ex_data_X509_STORE_CTX_idx();
  void* connection = X509_STORE_CTX_get_ex_data(context, connection_index);
  X509_STORE_CTX_verify_cb callback = X509_STORE_CTX_get_verify_cb(context);
  // A context verifies once; it is set up afresh over the same leaf and
  // the same certificates sent with it. The leaf, the stack and the store
  // belong to the connection, not to the context.
  X509_STORE_CTX_cleanup(context);
  if (X509_STORE_CTX_init(context, store, leaf, sent) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(context),
                             parameters.get()) != 1 ||
      X509_STORE_CTX_set_ex_data(context, connection_index, connection) != 1) {
    X509_STORE_CTX_set_error(context, first_error);
    return 0;
  }
  X509_STORE_CTX_set_verify_cb(context, callback);
  return X509_verify_cert(context);
}

/// The chain check, in OpenSSL's place for it. Returns 1 to accept the
/// chain, 0 to end the handshake with the verdict recorded in `context`,
/// which libcurl reports. `argument` is the fallback bundle's path.
int verifyChain(X509_STORE_CTX* context, void* argument) {
  const std::string& bundle = *static_cast<const std::string*>(argument);
  // A lookup that fails (a link that cannot be read) leaves errors in the
  // thread's queue; once the chain is trusted they are dropped, so that no
  // later step of the handshake, which reads the queue after a call that
  // returned short, takes them for its own.
  ERR_set_mark();
  int verdict = X509_verify_cert(context);
  if (verdict <= 0 && !bundle.empty() &&
      lacksAnchor(X509_STORE_CTX_get_error(context))) {
    verdict = verifyWithBundle(context, bundle);
  }
  if (verdict > 0) {
    ERR_pop_to_mark();
    return 1;
  }
  ERR_clear_last_mark();
  return 0;
}

}  // namespace

const TlsTrust& systemTlsTrust(std::string_view built_in_bundle,
                               std::string_view built_in_directory) {
  static const Decision decision = decide(built_in_bundle, built_in_directory);
  decided = &decision;
  return decision.tls;
}

bool installSystemTrust(void* tls_context) {
  if (tls_context == nullptr || decided == nullptr) return false;
  SSL_CTX_set_cert_verify_callback(
      static_cast<SSL_CTX*>(tls_context), verifyChain,
      const_cast<std::string*>(&decided->fallback_bundle));
  return true;
}

bool prepareTlsLibrary() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace velquarn
