// The baseline for the program's start-up: it takes its arguments as the
// program's main does and returns 0. It is linked as the program is, and
// the linker drops a library that nothing refers to, so it names one
// function of libcurl and one of zlib on a path that is never taken: then
// the same libraries are loaded, and its time is what loading them costs.
#include <curl/curl.h>
#include <zlib.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() > 1000) {
    return curl_version() != nullptr && zlibVersion() != nullptr ? 2 : 3;
  }
  return 0;
}
