/*
 * Lays out throwaway trust stores and /etc trees in temporary directories, and runs a program in a
 * mount namespace of its own with one of them bound over the real path. Both halves rest on
 * libcurl's built-in paths: a store names its bundle as systemStorePaths reports, and
 * runWithSystemStore mounts it over the directory from that same call. The tree must be built
 * before the run that is given its path. A setup step that fails a require check aborts the test
 * process.
 */
#include "system_store.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace velquarn::testing {
namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "test trust store: %s failed\n", what);
  std::abort();
}

}  // namespace

SystemStorePaths systemStorePaths() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  require(info->capath != nullptr && info->cainfo != nullptr,
          "finding libcurl's built-in trust store");
  std::filesystem::path bundle(info->cainfo);
  // Compared as written, with no links resolved: /etc/ssl/certs/ca-certificates.crt has the parent
  // /etc/ssl/certs and passes beside that directory.
  require(bundle.parent_path() == std::filesystem::path(info->capath),
          "finding the bundle inside libcurl's certificate directory");
  return {info->capath, bundle.filename().string()};
}

std::string makeSystemStore(TemporaryDirectory& files, const std::string& name,
                            const StoreContents& contents) {
  namespace fs = std::filesystem;
  const SystemStorePaths system = systemStorePaths();
  const fs::path store = fs::path(files.path()) / name;
  std::error_code error;
  fs::create_directories(store, error);
  require(!error, "making a store directory");
  if (contents.system_anchors) {
    // Links stay links: Debian's point into /usr/share/ca-certificates.
    fs::copy(system.directory, store,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    require(!error, "copying the system's store");
  }
  // OpenSSL's names for certificates and revocation lists, matched here
  // independently of the program's own test.
  const std::regex hashed_name("[0-9a-f]{8}\\.r?[0-9]+");
  // The copied hashed names go first, so that with `hashed` false none is left. A name must match
  // whole: 0a1b2c3d.0 and 0a1b2c3d.r0 go, ca-certificates.crt stays. Removing a link leaves its
  // target alone.
  for (const fs::directory_entry& entry : fs::directory_iterator(store)) {
    if (std::regex_match(entry.path().filename().string(), hashed_name)) {
      fs::remove(entry.path());
    }
  }

  const fs::path bundle_path = store / system.bundle_name;
  std::string bundle;
  // Without the system's anchors there is no file to open here, and the bundle starts empty.
  if (std::ifstream in{bundle_path, std::ios::binary}) {
    bundle.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::size_t i = 0; i < contents.authorities.size(); ++i) {
    files.write(name + "/velquarn-test-" + std::to_string(i) + ".pem",
                contents.authorities[i]);
    bundle += contents.authorities[i];
  }
  for (const std::string& authority : contents.bundle_only_authorities) {
    bundle += authority;
  }
  for (std::size_t i = 0; i < contents.directory_only_authorities.size(); ++i) {
    files.write(name + "/velquarn-test-directory-" + std::to_string(i) + ".pem",
                contents.directory_only_authorities[i]);
  }
  // The copied bundle may itself be a link, and writing through it would change the file it points
  // to.
  fs::remove(bundle_path, error);
  if (contents.bundle) files.write(name + "/" + system.bundle_name, bundle);

  if (contents.hashed) {
    ChildOptions rehash;
    // sh takes the word after the script as $0, so the store's path needs no quoting. This runs
    // after the certificate files are written, since rehash links only what it finds.
    rehash.arguments = {"-c", "exec openssl rehash \"$0\"", store.string()};
    rehash.environment = {"PATH=/usr/bin:/bin"};
    require(runChild("/bin/sh", rehash).exit_status == 0,
            "openssl rehash (install openssl)");
  }
  return store.string();
}

std::string systemBundle() {
  const SystemStorePaths system = systemStorePaths();
  std::ifstream in{system.directory + "/" + system.bundle_name,
                   std::ios::binary};
  require(static_cast<bool>(in), "reading the system's bundle");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string makeEtcWithoutStore(TemporaryDirectory& files,
                                const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path copy = fs::path(files.path()) / name / "etc";
  std::error_code error;
  fs::create_directories(copy, error);
  require(!error, "making a directory for /etc");
  // Entry by entry: a file only root may read, such as /etc/shadow under a
  // user namespace, is left out rather than failing the copy.
  auto entries = fs::recursive_directory_iterator(
      "/etc", fs::directory_options::skip_permission_denied, error);
  require(!error, "listing /etc");
  for (auto entry = entries; entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    require(!error, "listing /etc");
    // /etc/ssl/openssl.cnf lands in ssl/openssl.cnf under the copy. A directory is visited before
    // its entries, so the target's parent has been tried by then.
    const fs::path target = copy / entry->path().lexically_relative("/etc");
    std::error_code ignored;
    // Links are tested first because the other two tests follow them: a link to a directory would
    // become a real directory. Sockets, pipes and devices match no branch and are left out.
    if (entry->is_symlink(ignored)) {
      fs::copy_symlink(entry->path(), target, ignored);
    } else if (entry->is_directory(ignored)) {
      fs::create_directory(target, entry->path(), ignored);
    } else if (entry->is_regular_file(ignored)) {
      fs::copy_file(entry->path(), target, ignored);
    }
  }
  // Whatever the machine keeps of a trust store goes; a test lays out its
  // own.
  for (const char* place :
       {"ssl/certs", "ssl/cert.pem", "ssl/ca-bundle.pem", "pki"}) {
    // A place that is absent counts as removed, without an error.
    fs::remove_all(copy / place, error);
    require(!error, "removing the trust store from the copy of /etc");
  }
  return copy.string();
}

namespace {

/// Runs `command` in a mount namespace of its own in which `source` is
/// mounted over `target`.
ChildResult runMounted(const std::string& source, const std::string& target,
                       const std::vector<std::string>& command,
                       const ChildOptions& options) {
  std::string unshare;
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(path, X_OK) == 0) unshare = path;
  }
  require(!unshare.empty(), "finding unshare (install util-linux)");
  ChildOptions inside = options;
  // sh sees source as $0, target as $1 and the command after them. Once mounted, shift drops
  // target and "$@" is the command with its arguments. A failed mount stops the run before the
  // program starts, and exec makes the program's exit status the child's.
  inside.arguments = {"-m",
                      "--",
                      "/bin/sh",
                      "-c",
                      "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"",
                      source,
                      target};
  inside.arguments.insert(inside.arguments.end(), command.begin(),
                          command.end());
  inside.arguments.insert(inside.arguments.end(), options.arguments.begin(),
                          options.arguments.end());
  // The shell needs a PATH to find mount. One set by the caller is kept as it is; otherwise the
  // program sees the one added here too.
  bool has_path = false;
  for (const std::string& variable : options.environment) {
    has_path = has_path || variable.starts_with("PATH=");
  }
  if (!has_path) {
    inside.environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  }
  return runChild(unshare, inside);
}

}  // namespace

ChildResult runWithSystemStore(const std::string& store,
                               const ChildOptions& options,
                               const std::vector<std::string>& prefix,
                               const std::string& program) {
  // With the prefix {"tracer", "-f"} and the argument "x", the child runs tracer -f PROGRAM x.
  std::vector<std::string> command = prefix;
  command.push_back(program.empty() ? programPath() : program);
  return runMounted(store, systemStorePaths().directory, command, options);
}

ChildResult runWithEtc(const std::string& etc, const ChildOptions& options) {
  return runMounted(etc, "/etc", {programPath()}, options);
}

}  // namespace velquarn::testing
