// Linux and other POSIX systems: OpenSSL checks the server's chain against
// the hashed directory (the bundle when there is none), and when that fails
// against both copies of the store together. Why: docs/design.md, Trust.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "run_limits.h"
#include "trust.h"

namespace velquarn {
namespace {

/// The file system as stat, access and readdir see it (readdir, not
/// std::filesystem: docs/design.md, Trust).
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

/// Reads the fallback bundle whole into `text`; false when it cannot be
/// read or holds more than kTrustBundleSizeLimit bytes. Read once, here,
/// so that what is checked against the limit is what is parsed.
bool readBundle(const std::string& path, std::string* text) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  text->clear();
  char piece[16 * 1024];
  bool complete = false;
  while (text->size() <= kTrustBundleSizeLimit) {
    const ssize_t got = read(file, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    text->append(piece, static_cast<std::size_t>(got));
  }
  close(file);
  return complete && text->size() <= kTrustBundleSizeLimit;
}

struct InfoFreer {
  void operator()(STACK_OF(X509_INFO) * infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};
struct BioFreer {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ContextFreer {
  void operator()(X509_STORE_CTX* context) const {
    X509_STORE_CTX_free(context);
  }
};

/// Adds every certificate of the PEM text `bundle` to `store`, as
/// X509_STORE_load_file would from the file. False when none could be
/// read or one could not be added.
bool addBundle(X509_STORE* store, const std::string& bundle) {
  std::unique_ptr<BIO, BioFreer> in(
      BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())));
  if (in == nullptr) return false;
  std::unique_ptr<STACK_OF(X509_INFO), InfoFreer> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (infos == nullptr) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
    if (certificate == nullptr) continue;
    if (X509_STORE_add_cert(store, certificate) != 1) return false;
    ++added;
  }
  return added > 0;
}

/// Verifies the chain of `original` once more on a store context of its
/// own, over the same store, leaf and certificates sent with it, with the
/// same parameters, connection data and callback, and carries the outcome
/// back into `original`: verdict, depth, certificate, verified chain and
/// the peer name matched. Returns X509_verify_cert's result; 0 with
/// `original` untouched when the context cannot be set up.
///
/// `original` belongs to libssl, which keeps pointers into it (its
/// parameters) across this callback and reads its verdict and chain after
/// it: it is never cleaned up nor set up again here.
int verifyAgain(X509_STORE_CTX* original) {
  X509_STORE* store = X509_STORE_CTX_get0_store(original);
  X509* leaf = X509_STORE_CTX_get0_cert(original);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(original);
  X509_VERIFY_PARAM* original_parameters = X509_STORE_CTX_get0_param(original);
  const int connection_index = SSL_get_ex_data_X509_STORE_CTX_idx();
  std::unique_ptr<X509_STORE_CTX, ContextFreer> fresh(X509_STORE_CTX_new());
  if (store == nullptr || leaf == nullptr || fresh == nullptr ||
      X509_STORE_CTX_init(fresh.get(), store, leaf, sent) != 1 ||
      X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(fresh.get()),
                             original_parameters) != 1 ||
      X509_STORE_CTX_set_ex_data(
          fresh.get(), connection_index,
          X509_STORE_CTX_get_ex_data(original, connection_index)) != 1) {
    return 0;
  }
  X509_STORE_CTX_set_verify_cb(fresh.get(),
                               X509_STORE_CTX_get_verify_cb(original));
  const int verdict = X509_verify_cert(fresh.get());
  X509_STORE_CTX_set_error(original, X509_STORE_CTX_get_error(fresh.get()));
  X509_STORE_CTX_set_error_depth(original,
                                 X509_STORE_CTX_get_error_depth(fresh.get()));
  // The chain first: the current certificate is one of its elements.
  X509_STORE_CTX_set0_verified_chain(original,
                                     X509_STORE_CTX_get1_chain(fresh.get()));
  X509_STORE_CTX_set_current_cert(original,
                                  X509_STORE_CTX_get_current_cert(fresh.get()));
  X509_VERIFY_PARAM_move_peername(original_parameters,
                                  X509_STORE_CTX_get0_param(fresh.get()));
  return verdict;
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
  // Any failure looks again, not only a missing anchor (docs/design.md,
  // Trust).
  if (verdict <= 0 && !bundle.empty()) {
    // No exception may cross OpenSSL's frames: no room for the bundle
    // refuses the chain, and the run ends as a failed request.
    try {
      std::string text;
      if (readBundle(bundle, &text) &&
          addBundle(X509_STORE_CTX_get0_store(context), text)) {
        verdict = verifyAgain(context);
      }
    } catch (const std::bad_alloc&) {
      X509_STORE_CTX_set_error(context, X509_V_ERR_OUT_OF_MEM);
      verdict = 0;
    }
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
  if (!setTlsFloor(tls_context)) return false;
  SSL_CTX_set_cert_verify_callback(
      static_cast<SSL_CTX*>(tls_context), verifyChain,
      const_cast<std::string*>(&decided->fallback_bundle));
  return true;
}

}  // namespace velquarn
