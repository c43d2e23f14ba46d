// The Linux chain check inside a real handshake: which verdict and which
// verified chain libssl is left with after the second look (the program
// tests see only "request failed"; here the reason shows), and the TLS
// limit over the bundle's load. Each row runs in a child process of its
// own, since the store is decided once per process (systemTlsTrust).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "error.h"
#include "exchange_options.h"
#include "testing/certificates.h"
#include "testing/exchange_harness.h"
#include "testing/scripted_server.h"
#include "testing/system_store.h"
#include "trust.h"

namespace velquarn {
namespace {

using testing::Identity;
using testing::StoreContents;

// The exit status of a child whose verified chain ends in an anchor that
// is not valid now, or that has no verified chain although trusted.
constexpr int kWrongChain = 100;
constexpr int kSetUpFailed = 101;

/// Hands `identity` to a server and lets a client set up as the exchange
/// sets libcurl up (the directory as its path, installSystemTrust on its
/// context) shake hands with it over memory. Exits with the client's
/// verdict (X509_V_OK and the others, all below 100), or kWrongChain.
[[noreturn]] void shakeHandsAndExit(const std::string& store,
                                    const std::string& bundle_name,
                                    const Identity& identity) {
  const TlsTrust& trust = systemTlsTrust(store + "/" + bundle_name, store);
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL_CTX* server_context = SSL_CTX_new(TLS_server_method());
  BIO* certificate_in = BIO_new_mem_buf(identity.certificate_pem.data(), -1);
  BIO* key_in = BIO_new_mem_buf(identity.key_pem.data(), -1);
  X509* certificate =
      PEM_read_bio_X509(certificate_in, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr);
  if (!prepareTlsLibrary() || trust.load_directory != store ||
      client_context == nullptr || server_context == nullptr ||
      certificate == nullptr || key == nullptr ||
      SSL_CTX_use_certificate(server_context, certificate) != 1 ||
      SSL_CTX_use_PrivateKey(server_context, key) != 1 ||
      SSL_CTX_load_verify_dir(client_context, store.c_str()) != 1 ||
      !installSystemTrust(client_context)) {
    std::_Exit(kSetUpFailed);
  }
  SSL_CTX_set_verify(client_context, SSL_VERIFY_PEER, nullptr);
  SSL* client = SSL_new(client_context);
  SSL* server = SSL_new(server_context);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  if (client == nullptr || server == nullptr ||
      BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) {
    std::_Exit(kSetUpFailed);
  }
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  for (int round = 0; round < 20; ++round) {
    const int client_done = SSL_do_handshake(client);
    if (client_done <= 0 &&
        SSL_get_error(client, client_done) != SSL_ERROR_WANT_READ) {
      break;
    }
    const int server_done = SSL_do_handshake(server);
    if (client_done == 1 && server_done == 1) break;
  }
  const long verdict = SSL_get_verify_result(client);
  if (verdict == X509_V_OK) {
    // The chain libssl keeps is the one the second look verified: it ends
    // in the copy of the root that is valid now.
    STACK_OF(X509)* chain = SSL_get0_verified_chain(client);
    if (chain == nullptr || sk_X509_num(chain) < 2 ||
        X509_cmp_current_time(X509_get0_notAfter(
            sk_X509_value(chain, sk_X509_num(chain) - 1))) <= 0) {
      std::_Exit(kWrongChain);
    }
  }
  std::_Exit(static_cast<int>(verdict));
}

TEST(TrustPosixDeathTest, TheSecondLookLeavesLibsslTheUnionsVerdict) {
  const testing::TestCertificates& made = testing::testCertificates();
  testing::TemporaryDirectory files;
  const std::string bundle_name = testing::systemStorePaths().bundle_name;
  const std::string current = made.authority.certificate_pem;
  const std::string expired =
      testing::renewAuthority(made.authority, testing::Validity::kExpired);

  StoreContents appended;
  appended.bundle_only_authorities = {current};
  StoreContents expired_in_directory;
  expired_in_directory.directory_only_authorities = {expired};
  expired_in_directory.bundle_only_authorities = {current};
  StoreContents expired_everywhere;
  expired_everywhere.authorities = {expired};
  StoreContents stranger;
  const struct {
    const char* name;
    const StoreContents& contents;
    const Identity& identity;
    int verdict;
  } cases[] = {
      {"authority in the bundle only", appended, made.server, X509_V_OK},
      {"expired copy in the directory, current copy in the bundle",
       expired_in_directory, made.server, X509_V_OK},
      {"expired server certificate, authority in the bundle only", appended,
       made.expired, X509_V_ERR_CERT_HAS_EXPIRED},
      {"expired copies only", expired_everywhere, made.server,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"authority in neither copy", stranger, made.server,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = testing::makeSystemStore(
        files, "store-" + std::to_string(&c - cases), c.contents);
    EXPECT_EXIT(shakeHandsAndExit(store, bundle_name, c.identity),
                ::testing::ExitedWithCode(c.verdict), "");
  }
}

/// `count` self-signed certificates that no server uses, PEM: anchors
/// that make a bundle slow to load.
std::string fillerAuthorities(int count) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* out = BIO_new(BIO_s_mem());
  for (int i = 0; i < count && key != nullptr && out != nullptr; ++i) {
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), i + 1);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string common_name = "filler " + std::to_string(i);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    PEM_write_bio_X509(out, certificate);
    X509_free(certificate);
  }
  char* data = nullptr;
  const long size = out != nullptr ? BIO_get_mem_data(out, &data) : 0;
  std::string pem(data != nullptr ? data : "", static_cast<std::size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

/// Runs the exchange against `url` with `options`, the system's store as
/// `store` (mounted over it in a mount namespace of this child's own).
/// Exits 0 when the reply came, 1 on "request failed", 2 otherwise.
[[noreturn]] void exchangeOverStoreAndExit(const std::string& store,
                                           const std::string& url,
                                           const ExchangeOptions& options) {
  const std::string directory = testing::systemStorePaths().directory;
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount(store.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::_Exit(kSetUpFailed);
  }
  const testing::Outcome run = testing::runExchange(url, options);
  if (run.message().empty()) std::_Exit(run.output == "fine" ? 0 : 2);
  std::_Exit(run.message() == kRequestFailedMessage ? 1 : 2);
}

// The bundle is loaded inside the handshake, and the handshake then
// completes in the same call of libcurl's: a load that ran past the TLS
// limit still ends the exchange with "request failed" when that call
// returns, where the phase would otherwise have moved on. The server
// answers a little later, so that the call cannot have taken the whole
// reply too (a reply already written is not taken back). The bundle
// holds the authority after some 1,500 other certificates (under the size
// limit), which take far longer to load than the shortened limit.
TEST(TrustPosixDeathTest, ABundleLoadPastTheTlsLimitEndsTheExchange) {
  const testing::TestCertificates& made = testing::testCertificates();
  testing::TemporaryDirectory files;
  StoreContents slow;
  slow.bundle_only_authorities = {fillerAuthorities(1500),
                                  made.authority.certificate_pem};
  const std::string store = testing::makeSystemStore(files, "slow", slow);
  const struct {
    const char* name;
    std::chrono::milliseconds tls_limit;
    int status;  // of exchangeOverStoreAndExit
  } cases[] = {
      {"the load within the TLS limit", std::chrono::seconds(30), 0},
      {"the load past the TLS limit", std::chrono::milliseconds(50), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedServer server(testing::tlsServer(
        made.server, {testing::Step::wait(std::chrono::milliseconds(300)),
                      testing::Step::send(testing::replyWithBody("fine"))}));
    ASSERT_TRUE(server.listening());
    ExchangeOptions options = testing::withLimits(
        std::chrono::seconds(30), std::chrono::seconds(30), c.tls_limit);
    options.ca_file.clear();  // the system's store, as in production
    EXPECT_EXIT(
        exchangeOverStoreAndExit(
            store, "https://localhost:" + std::to_string(server.port()) + "/v1",
            options),
        ::testing::ExitedWithCode(c.status), "");
    server.stop();
    // Within the limit the request reached the server; past it, the
    // request may have left in the call that completed the handshake
    // (the server is trusted by then), but no reply is taken.
    if (c.status == 0) {
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace velquarn
