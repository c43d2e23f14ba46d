// The built program's trust in the system's store, end to end: it runs in
// a mount namespace of its own, over a stand-in for the system's
// certificate directory or for the whole of /etc laid out as a
// distribution lays out its store, against a TLS server on loopback. The
// machine's own store is never changed. Linux only: a Windows build asks
// its chain engine (program_windows_trust_test.cc).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "run_limits.h"
#include "testing/certificates.h"
#include "testing/process.h"
#include "testing/scripted_server.h"
#include "testing/system_store.h"
#include "testing/trust_checks.h"

namespace velquarn {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::Identity;
using testing::ScriptedServer;
using testing::Step;
using testing::StoreContents;
using testing::TemporaryDirectory;
using testing::TestCertificates;

constexpr char kModels[] = R"({"object":"list","data":[{"id":"m"}]})";
constexpr char kKey[] = "sk-trust-test";

/// A stand-in store, and what it is mounted over.
struct Store {
  enum class Over {
    kCertificateDirectory,  // /etc/ssl/certs (libcurl's built-in one)
    kEtc,                   // /etc
  } over = Over::kCertificateDirectory;
  std::string path;
};

class ProgramTrustStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_.emplace(); }
  static void TearDownTestSuite() { files_.reset(); }

  void SetUp() override {
    if (testing::programIsWindows()) {
      GTEST_SKIP() << "a Windows build asks its chain engine";
    }
  }

  /// The Debian layout, /etc/ssl/certs as update-ca-certificates keeps
  /// it, with `contents`.
  static Store certificateDirectory(const std::string& name,
                                    const StoreContents& contents) {
    return {Store::Over::kCertificateDirectory,
            testing::makeSystemStore(*files_, name, contents)};
  }

  /// A copy of /etc without a store, in which `layout` writes one.
  template <typename Layout>
  static Store etc(const std::string& name, Layout layout) {
    const std::string copy = testing::makeEtcWithoutStore(*files_, name);
    layout(fs::path(copy));
    return {Store::Over::kEtc, copy};
  }

  /// The program asked for the models at `host`:`port` over `store`.
  static ChildResult models(const Store& store, const std::string& host,
                            std::uint16_t port,
                            const std::vector<std::string>& more_environment,
                            const std::vector<std::string>& prefix = {}) {
    const testing::ChildOptions options = testing::programOptions(
        {.base_url = "https://" + host + ":" + std::to_string(port) + "/v1",
         .key = kKey,
         .environment = more_environment});
    if (store.over == Store::Over::kEtc) {
      return testing::runWithEtc(store.path, options);
    }
    return testing::runWithSystemStore(store.path, options, prefix);
  }

  static void write(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    ASSERT_TRUE(static_cast<bool>(out)) << file;
  }

  /// Points every link in `directory` that leads to `target` at
  /// `new_target` instead.
  static void relink(const std::string& directory, const std::string& target,
                     const std::string& new_target) {
    int relinked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      if (entry.is_symlink() && fs::read_symlink(entry.path()) == target) {
        fs::remove(entry.path());
        fs::create_symlink(new_target, entry.path());
        ++relinked;
      }
    }
    ASSERT_GT(relinked, 0) << "no link to " << target << " in " << directory;
  }

  /// The suite's stores and files.
  static inline std::optional<TemporaryDirectory> files_;
};

// The name makeSystemStore gives the first authority's own file, to which
// the hashed link of that authority leads.
constexpr char kAuthorityFile[] = "velquarn-test-0.pem";

TEST_F(ProgramTrustStore, ServersAreTrustedExactlyWhenTheStoreVouchesForThem) {
  const TestCertificates& made = testing::testCertificates();
  const std::string authority = made.authority.certificate_pem;
  const std::string system_bundle = testing::systemBundle();

  // Debian's layout, the machine's own anchors in both copies, and the
  // test authority added in different ways.
  StoreContents installed;  // as update-ca-certificates adds it
  installed.authorities = {authority};
  StoreContents appended;  // cat ca.crt >> ca-certificates.crt
  appended.bundle_only_authorities = {authority};
  StoreContents hashed_only = installed;
  hashed_only.bundle = false;
  StoreContents bundle_only = installed;
  bundle_only.hashed = false;
  StoreContents bundle_only_stranger;
  bundle_only_stranger.hashed = false;
  StoreContents empty;
  empty.system_anchors = false;
  empty.hashed = false;
  empty.bundle = false;
  const Store debian = certificateDirectory("installed", installed);
  const Store debian_appended = certificateDirectory("appended", appended);
  const Store debian_hashed_only =
      certificateDirectory("hashed-only", hashed_only);
  const Store debian_bundle_only =
      certificateDirectory("bundle-only", bundle_only);
  const Store debian_bundle_only_stranger =
      certificateDirectory("bundle-only-stranger", bundle_only_stranger);
  const Store empty_directory = certificateDirectory("empty", empty);
  // The authority's hashed link leads nowhere (a copy made without the
  // link targets), to another certificate (a stale link), to something
  // that cannot be read as a file, or to a file that holds no certificate;
  // the bundle holds the authority all along.
  const Store dangling = certificateDirectory("dangling", installed);
  fs::remove(fs::path(dangling.path) / kAuthorityFile);
  const Store stale = certificateDirectory("stale", installed);
  write(fs::path(stale.path) / "other.pem",
        made.untrusted_authority.certificate_pem);
  relink(stale.path, kAuthorityFile, "other.pem");
  const Store unreadable = certificateDirectory("unreadable", installed);
  fs::create_directory(fs::path(unreadable.path) / "not-a-file");
  relink(unreadable.path, kAuthorityFile, "not-a-file");
  const Store corrupt = certificateDirectory("corrupt", installed);
  write(fs::path(corrupt.path) / "corrupt.pem",
        "-----BEGIN CERTIFICATE-----\nnot base64\n");
  relink(corrupt.path, kAuthorityFile, "corrupt.pem");

  // Other distributions, on a copy of /etc that holds nothing else of a
  // store.
  const std::string bundle = system_bundle + authority;
  const Store fedora = etc("fedora", [&](const fs::path& root) {
    write(root / "pki/tls/certs/ca-bundle.crt", bundle);
    write(root / "pki/tls/certs/ca-bundle.trust.crt", bundle);
    fs::create_directories(root / "ssl");
    fs::create_directory_symlink("/etc/pki/tls/certs", root / "ssl/certs");
  });
  const Store fedora_stranger =
      etc("fedora-stranger", [&](const fs::path& root) {
        write(root / "pki/tls/certs/ca-bundle.crt", system_bundle);
        fs::create_directories(root / "ssl");
        fs::create_directory_symlink("/etc/pki/tls/certs", root / "ssl/certs");
      });
  const Store rhel7 = etc("rhel7", [&](const fs::path& root) {
    write(root / "pki/ca-trust/extracted/pem/tls-ca-bundle.pem", bundle);
    fs::create_directories(root / "pki/tls/certs");
    fs::create_symlink("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                       root / "pki/tls/certs/ca-bundle.crt");
  });
  const Store opensuse = etc("opensuse", [&](const fs::path& root) {
    write(root / "ssl/ca-bundle.pem", bundle);
  });
  const Store alpine = etc("alpine", [&](const fs::path& root) {
    write(root / "ssl/cert.pem", bundle);
  });
  const Store hashed_alone = etc("hashed-alone", [&](const fs::path& root) {
    fs::copy(debian_hashed_only.path, root / "ssl/certs",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  });
  const Store nothing = etc("nothing", [](const fs::path&) {});

  // Variables that other programs take trust anchors from, each naming a
  // store that holds the authority, over a store that does not.
  const Store debian_stranger = certificateDirectory("stranger", {});
  const std::string authority_file =
      files_->write("variables/authority.pem", authority);
  StoreContents authority_alone;
  authority_alone.system_anchors = false;
  authority_alone.authorities = {authority};
  authority_alone.bundle = false;
  const std::string authority_directory =
      testing::makeSystemStore(*files_, "variables/certs", authority_alone);

  const Identity& server = made.server;
  const Identity chained = {
      made.chained.certificate_pem + made.intermediate.certificate_pem,
      made.chained.key_pem};
  const Identity chain_cut = made.chained;
  // The root sent along: the chain ends in a self-signed certificate of
  // the server's, which only the store can make an anchor.
  const Identity with_root = {made.server.certificate_pem + authority,
                              made.server.key_pem};
  const Identity client_only = testing::issueClientOnlyIdentity(
      made.authority, "DNS:localhost,IP:127.0.0.1,IP:::1");
  const struct {
    const char* name;
    const Store& store;
    const Identity& identity;
    std::vector<std::string> environment;
    bool trusted;
  } cases[] = {
      // The common path: the hashed directory alone decides.
      {"authority installed", debian, server, {}, true},
      {"authority installed, intermediate sent", debian, chained, {}, true},
      {"authority installed, intermediate left out",
       debian,
       chain_cut,
       {},
       false},
      {"authority installed, name mismatch",
       debian,
       made.wrong_name,
       {},
       false},
      {"authority installed, expired certificate",
       debian,
       made.expired,
       {},
       false},
      {"authority installed, a client's certificate",
       debian,
       client_only,
       {},
       false},
      {"authority in neither copy", debian, made.untrusted, {}, false},
      // The bundle completes what the directory cannot.
      {"authority appended to the bundle only",
       debian_appended,
       server,
       {},
       true},
      {"appended to the bundle only, a client's certificate",
       debian_appended,
       client_only,
       {},
       false},
      {"appended to the bundle only, name mismatch",
       debian_appended,
       made.wrong_name,
       {},
       false},
      {"appended to the bundle only, expired certificate",
       debian_appended,
       made.expired,
       {},
       false},
      {"appended to the bundle only, intermediate sent",
       debian_appended,
       chained,
       {},
       true},
      {"appended to the bundle only, intermediate left out",
       debian_appended,
       chain_cut,
       {},
       false},
      {"appended to the bundle only, root sent along",
       debian_appended,
       with_root,
       {},
       true},
      {"appended to the bundle only, another authority",
       debian_appended,
       made.untrusted,
       {},
       false},
      {"hashed links only, no bundle", debian_hashed_only, server, {}, true},
      {"bundle only, no hashed links", debian_bundle_only, server, {}, true},
      {"bundle only, intermediate sent", debian_bundle_only, chained, {}, true},
      {"bundle only, another authority",
       debian_bundle_only_stranger,
       server,
       {},
       false},
      {"empty certificate directory", empty_directory, server, {}, false},
      {"hashed link dangles, authority in the bundle",
       dangling,
       server,
       {},
       true},
      {"hashed link stale, authority in the bundle", stale, server, {}, true},
      {"hashed link to what cannot be read, authority in the bundle",
       unreadable,
       server,
       {},
       true},
      {"hashed link to a corrupt file, authority in the bundle",
       corrupt,
       server,
       {},
       true},
      {"dangling link, another authority", dangling, made.untrusted, {}, false},
      // Distributions.
      {"Fedora: /etc/ssl/certs links to /etc/pki/tls/certs",
       fedora,
       server,
       {},
       true},
      {"Fedora, another authority", fedora, made.untrusted, {}, false},
      {"Fedora, authority not in its store",
       fedora_stranger,
       server,
       {},
       false},
      {"RHEL 7: the extracted bundle", rhel7, server, {}, true},
      {"openSUSE: /etc/ssl/ca-bundle.pem", opensuse, server, {}, true},
      {"Alpine: /etc/ssl/cert.pem", alpine, server, {}, true},
      {"a hashed directory alone", hashed_alone, server, {}, true},
      {"no store anywhere", nothing, server, {}, false},
      // No variable adds an anchor.
      {"SSL_CERT_FILE",
       debian_stranger,
       server,
       {"SSL_CERT_FILE=" + authority_file},
       false},
      {"SSL_CERT_DIR",
       debian_stranger,
       server,
       {"SSL_CERT_DIR=" + authority_directory},
       false},
      {"CURL_CA_BUNDLE",
       debian_stranger,
       server,
       {"CURL_CA_BUNDLE=" + authority_file},
       false},
      {"all of them over no store",
       nothing,
       server,
       {"SSL_CERT_FILE=" + authority_file,
        "SSL_CERT_DIR=" + authority_directory,
        "CURL_CA_BUNDLE=" + authority_file},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer tls_server(testing::tlsServer(
        c.identity,
        {Step::send(testing::replyWithBody(kModels)), Step::close()}));
    ASSERT_TRUE(tls_server.listening());
    ChildResult result =
        models(c.store, "localhost", tls_server.port(), c.environment);
    tls_server.stop();
    testing::expectModelsOnlyWhenTrusted(result, tls_server, kModels,
                                         c.trusted);
  }
}

// When the chain fails against the directory, the bundle is loaded and
// the chain checked once more with both copies in one store: a chain is
// trusted exactly when the union of both copies vouches for it. These
// rows take that second look; CI runs them, and the proxy's below, under
// valgrind's memcheck as well (label memcheck).
TEST_F(ProgramTrustStore, TheSecondLookTrustsExactlyTheUnionOfBothCopies) {
  const TestCertificates& made = testing::testCertificates();
  const std::string current = made.authority.certificate_pem;
  // The same root, same name and key, renewed: one copy has expired.
  const std::string expired =
      testing::renewAuthority(made.authority, testing::Validity::kExpired);

  StoreContents installed;  // in both copies
  installed.authorities = {current};
  StoreContents appended;  // in the bundle alone
  appended.bundle_only_authorities = {current};
  StoreContents expired_in_directory;
  expired_in_directory.directory_only_authorities = {expired};
  expired_in_directory.bundle_only_authorities = {current};
  StoreContents expired_installed;  // in both, the current one appended
  expired_installed.authorities = {expired};
  expired_installed.bundle_only_authorities = {current};
  StoreContents expired_in_bundle;
  expired_in_bundle.directory_only_authorities = {current};
  expired_in_bundle.bundle_only_authorities = {expired};
  StoreContents expired_everywhere;
  expired_everywhere.authorities = {expired};
  const struct {
    const char* name;
    Store store;
    const Identity& identity;
    bool trusted;
  } cases[] = {
      {"another authority, on a store that holds ours in both copies",
       certificateDirectory("union-installed", installed), made.untrusted,
       false},
      {"authority in the bundle only",
       certificateDirectory("union-appended", appended), made.server, true},
      {"authority in the bundle only, expired server certificate",
       certificateDirectory("union-appended-expired", appended), made.expired,
       false},
      {"expired copy in the directory, current copy in the bundle",
       certificateDirectory("union-expired-directory", expired_in_directory),
       made.server, true},
      {"expired copy in both, current copy appended to the bundle",
       certificateDirectory("union-expired-installed", expired_installed),
       made.server, true},
      {"current copy in the directory, expired copy in the bundle",
       certificateDirectory("union-expired-bundle", expired_in_bundle),
       made.server, true},
      {"expired copies only",
       certificateDirectory("union-expired-everywhere", expired_everywhere),
       made.server, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer tls_server(testing::tlsServer(
        c.identity,
        {Step::send(testing::replyWithBody(kModels)), Step::close()}));
    ASSERT_TRUE(tls_server.listening());
    ChildResult result = models(c.store, "localhost", tls_server.port(), {});
    tls_server.stop();
    testing::expectModelsOnlyWhenTrusted(result, tls_server, kModels,
                                         c.trusted);
  }
}

// A bundle above kTrustBundleSizeLimit is never loaded: a chain that needs
// it is refused at once, however well the bundle would vouch for it. The
// bundle is the machine's own, then the authority, then copies of the
// machine's certificates (duplicates, which load quickly) up to the size.
TEST_F(ProgramTrustStore, ABundleAboveTheSizeLimitIsNeverLoaded) {
  const TestCertificates& made = testing::testCertificates();
  const std::string system_bundle = testing::systemBundle();
  ASSERT_LT(system_bundle.size() * 2, kTrustBundleSizeLimit)
      << "the machine's bundle is too close to the limit for this test";
  const testing::SystemStorePaths system = testing::systemStorePaths();
  StoreContents appended;
  appended.bundle_only_authorities = {made.authority.certificate_pem};
  const struct {
    const char* name;
    std::size_t size;  // of the bundle, reached with copies of the machine's
    bool trusted;
  } cases[] = {
      {"at the limit", kTrustBundleSizeLimit, true},
      {"a byte above the limit", kTrustBundleSizeLimit + 1, false},
      {"four times the limit", 4 * kTrustBundleSizeLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Store store =
        certificateDirectory("limit-" + std::to_string(&c - cases), appended);
    const fs::path bundle = fs::path(store.path) / system.bundle_name;
    std::ifstream in(bundle, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    in.close();
    while (text.size() + system_bundle.size() <= c.size) text += system_bundle;
    // The rest in comment lines, which the PEM reader skips.
    while (text.size() < c.size) {
      text += std::string(std::min<std::size_t>(c.size - text.size(), 64) - 1,
                          '#') +
              "\n";
    }
    ASSERT_EQ(text.size(), c.size);
    write(bundle, text);

    ScriptedServer tls_server(testing::tlsServer(
        made.server,
        {Step::send(testing::replyWithBody(kModels)), Step::close()}));
    ASSERT_TRUE(tls_server.listening());
    const auto start = std::chrono::steady_clock::now();
    ChildResult result = models(store, "localhost", tls_server.port(), {});
    const auto took = std::chrono::steady_clock::now() - start;
    tls_server.stop();
    testing::expectModelsOnlyWhenTrusted(result, tls_server, kModels,
                                         c.trusted);
    // Far inside the handshake's limit, loaded or refused, on a busy
    // machine too.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// An https proxy's certificate is checked against the same union of both
// copies, for the proxy's own name. The proxy answers CONNECT and closes,
// so every run ends in "request failed"; the CONNECT reaching it shows
// that its certificate was trusted.
TEST_F(ProgramTrustStore, AnHttpsProxyIsCheckedAgainstBothCopies) {
  const TestCertificates& made = testing::testCertificates();
  StoreContents appended;
  appended.bundle_only_authorities = {made.authority.certificate_pem};
  const Store store = certificateDirectory("proxy-appended", appended);
  const struct {
    const char* name;
    const Identity& identity;
    bool trusted;
  } cases[] = {
      {"authority appended to the bundle only", made.server, true},
      {"for another name", made.wrong_name, false},
      {"another authority", made.untrusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(testing::httpsProxyThatCloses(c.identity));
    ASSERT_TRUE(proxy.listening());
    ChildResult result = testing::runWithSystemStore(
        store.path, testing::programOptions(
                        {.base_url = "https://service.test/v1",
                         .key = kKey,
                         .environment = {"HTTPS_PROXY=https://localhost:" +
                                         std::to_string(proxy.port())}}));
    proxy.stop();
    EXPECT_EQ(result.error, "request failed\n");
    EXPECT_EQ(result.exit_status, 1);
    testing::expectConnectOnlyWhenTrusted(proxy, c.trusted);
  }
}

// The bundle, some 150 certificates that OpenSSL parses whole, is read
// only when the hashed directory cannot complete the chain.
TEST_F(ProgramTrustStore, TheBundleIsOpenedOnlyWhenTheDirectoryLacksTheAnchor) {
  ASSERT_TRUE(testing::programAvailable("strace"))
      << "install strace (scripts/deps test)";
  const TestCertificates& made = testing::testCertificates();
  StoreContents installed;
  installed.authorities = {made.authority.certificate_pem};
  StoreContents appended;
  appended.bundle_only_authorities = {made.authority.certificate_pem};
  const Store debian = certificateDirectory("traced-installed", installed);
  const Store debian_appended =
      certificateDirectory("traced-appended", appended);
  const testing::SystemStorePaths system = testing::systemStorePaths();
  const std::string bundle = system.directory + "/" + system.bundle_name;
  const struct {
    const char* name;
    const Store& store;
    bool bundle_opened;
  } cases[] = {
      {"authority under a hashed name", debian, false},
      {"authority in the bundle only", debian_appended, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer tls_server(testing::tlsServer(
        made.server,
        {Step::send(testing::replyWithBody(kModels)), Step::close()}));
    ASSERT_TRUE(tls_server.listening());
    const std::string trace =
        files_->path() + "/trace-" + std::to_string(&c - cases);
    // The leak check of a sanitizer build cannot run under a tracer; the
    // variable means nothing to any other build.
    ChildResult result =
        models(c.store, "localhost", tls_server.port(),
               {"ASAN_OPTIONS=detect_leaks=0"},
               {"strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace});
    tls_server.stop();
    EXPECT_EQ(result.exit_status, 0) << result.error;
    EXPECT_EQ(result.output, kModels);
    std::ifstream in(trace);
    const std::string opened{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.find('"' + bundle + '"') != std::string::npos,
              c.bundle_opened)
        << opened;
    // The control: the directory is where the lookup starts either way.
    EXPECT_NE(opened.find('"' + system.directory + "/"), std::string::npos)
        << opened;
  }
}

}  // namespace
}  // namespace velquarn
