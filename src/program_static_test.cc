// A static build of the program (VELQUARN_PROGRAM) as the machines it is
// copied to see it: an executable that the kernel starts without a program
// interpreter, and that loads nothing of the host's, not even to resolve a
// name that the host's name service switch sends to a module that a static
// C library cannot contain.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/connect_proxy.h"
#include "testing/process.h"

namespace velquarn {
namespace {

using testing::ChildOptions;
using testing::ChildResult;
using testing::ConnectProxy;
using testing::programPath;
using testing::runChild;
using testing::TemporaryDirectory;

ChildResult readelf(const std::string& option) {
  ChildOptions options;
  options.arguments = {option, testing::programFile()};
  options.environment = {"LC_ALL=C"};
  return runChild("/usr/bin/readelf", options);
}

TEST(ProgramStatic, HasNeitherInterpreterNorDynamicSection) {
  ChildResult headers = readelf("-lW");
  ASSERT_EQ(headers.exit_status, 0) << headers.error;
  // A dynamic program names its loader in PT_INTERP, which the kernel
  // starts first; a static one is entered directly.
  EXPECT_NE(headers.output.find("Elf file type is EXEC"), std::string::npos)
      << headers.output;
  EXPECT_EQ(headers.output.find("INTERP"), std::string::npos) << headers.output;
  EXPECT_EQ(headers.output.find("DYNAMIC"), std::string::npos)
      << headers.output;
  ChildResult dynamic = readelf("-d");
  ASSERT_EQ(dynamic.exit_status, 0) << dynamic.error;
  EXPECT_NE(dynamic.output.find("There is no dynamic section in this file"),
            std::string::npos)
      << dynamic.output;
}

// The paths that a trace of open and openat calls shows were opened or
// tried, whatever the result.
std::vector<std::string> openedPaths(const std::string& trace_file) {
  std::ifstream in(trace_file);
  std::string trace((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  static const std::regex call(R"re(open(?:at)?\((?:[^,]*, )?"([^"]*)")re");
  std::vector<std::string> paths;
  for (std::sregex_iterator it(trace.begin(), trace.end(), call), end;
       it != end; ++it) {
    paths.push_back((*it)[1]);
  }
  return paths;
}

// A shared object or the loader's cache: what a program that loads from
// the host opens.
bool loadsFromHost(const std::string& path) {
  return path.find("libnss_") != std::string::npos ||
         path.find("libc.so") != std::string::npos ||
         path.find("ld.so") != std::string::npos || path.ends_with(".so") ||
         path.find(".so.") != std::string::npos;
}

// Runs `command` in a mount namespace of its own, over a private
// /etc/hosts and /etc/nsswitch.conf, under strace; the trace goes to
// `trace_file`.
ChildResult runWithHostsFiles(const std::string& hosts,
                              const std::string& nsswitch,
                              const std::string& trace_file,
                              const std::vector<std::string>& command,
                              std::vector<std::string> environment) {
  ChildOptions options;
  options.arguments = {
      "-m",
      "--",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" "
      "/etc/nsswitch.conf && trace=$3 && shift 3 && exec strace -f -qq "
      "-e trace=open,openat -o \"$trace\" \"$@\"",
      "sh",
      hosts,
      nsswitch,
      trace_file};
  options.arguments.insert(options.arguments.end(), command.begin(),
                           command.end());
  environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  options.environment = std::move(environment);
  return runChild("/usr/bin/unshare", options);
}

// A static glibc still loads every NSS module it does not contain, and the
// host's libc.so.6 with it, when the hosts line names one before the name
// is found; on a host with another glibc that fails or crashes. The program
// resolves through its own resolver from /etc/hosts and /etc/resolv.conf.
// The name here is one only the private /etc/hosts knows ("localhost" is
// answered without a lookup): the proxy's, so that a CONNECT reaching the
// proxy shows the name was resolved.
TEST(ProgramStatic, ResolvesNamesWithoutLoadingAnythingFromTheHost) {
  if (!testing::programEmulator().empty()) {
    // strace follows the emulator, which is a dynamic program of this
    // machine: its own libraries are among what the trace shows opened.
    GTEST_SKIP() << "the program runs under " << testing::programEmulator()
                 << ", whose own shared libraries a trace cannot tell apart "
                    "from the program's";
  }
  if (!testing::programAvailable("strace")) {
    GTEST_FAIL() << "strace is needed (scripts/deps static)";
  }
  static const struct {
    const char* name;
    const char* hosts_line;
  } cases[] = {
      {"a module before files", "hosts: hesiod files dns\n"},
      {"systemd's and multicast DNS's modules before files",
       "hosts: mymachines mdns4_minimal [NOTFOUND=return] files myhostname "
       "dns\n"},
  };
  const std::string proxy_name = "proxy.static-test.invalid";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory files;
    const std::string hosts = files.write(
        "hosts", "127.0.0.1 localhost\n127.0.0.1 " + proxy_name + "\n");
    const std::string nsswitch =
        files.write("nsswitch.conf",
                    std::string("passwd: hesiod files\ngroup: hesiod files\n"
                                "services: hesiod files\n") +
                        c.hosts_line);

    // The fixture itself: the host's own resolver, in the same namespace,
    // does load a module for this line.
    const std::string control_trace = files.path() + "/control.trace";
    ChildResult control = runWithHostsFiles(
        hosts, nsswitch, control_trace, {"getent", "hosts", proxy_name}, {});
    EXPECT_EQ(control.exit_status, 0) << control.error;
    bool control_loaded = false;
    for (const std::string& path : openedPaths(control_trace)) {
      control_loaded |= path.find("libnss_") != std::string::npos;
    }
    EXPECT_TRUE(control_loaded) << "getent loaded no NSS module";

    ConnectProxy proxy({"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
    ASSERT_TRUE(proxy.listening());
    const std::string trace = files.path() + "/program.trace";
    ChildResult r =
        runWithHostsFiles(hosts, nsswitch, trace, {programPath(), "models"},
                          {"VELQUARN_BASE_URL=https://service.invalid/v1",
                           "VELQUARN_API_KEY=sk-static",
                           "HTTPS_PROXY=http://" + proxy_name + ":" +
                               std::to_string(proxy.port())});
    proxy.stop();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1) << r.error;
    ASSERT_EQ(proxy.heads().size(), 1u) << r.error;
    EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT service.invalid:443 "))
        << proxy.heads()[0];
    const std::vector<std::string> opened = openedPaths(trace);
    EXPECT_FALSE(opened.empty()) << "no trace of the program";
    for (const std::string& path : opened) {
      EXPECT_FALSE(loadsFromHost(path)) << "the program opened " << path;
    }
  }
}

}  // namespace
}  // namespace velquarn
