// Linux and other POSIX systems: OpenSSL, through libcurl, checks the
// server against the system's CA bundle; there is nothing to install.
#include "system_trust.h"

namespace velquarn {

bool installSystemTrust(void*) { return true; }

}  // namespace velquarn
