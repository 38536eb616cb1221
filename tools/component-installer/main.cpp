// quelto-component-installer: the counterpart of install-component.ps1, started by the
// application (through the PowerShell stand-in) with the request on standard input.

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/component-installer/installer.h"

int main() {
  std::string input;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0) {
      std::fprintf(stderr, "cannot read the request\n");
      return 1;
    }
    if (n == 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > (1u << 20)) {
      std::fprintf(stderr, "request too large\n");
      return 1;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = quelto::installer::run_installer(input, quelto::base::process_env, stdout, stderr);
  curl_global_cleanup();
  return status;
}
