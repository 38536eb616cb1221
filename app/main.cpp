// Process entry. The application shell is not built yet: start-up runs up to its first
// diagnostic line and stops there.

#include <string>

#include "base/build_info.h"
#include "base/log.h"

namespace {

#if defined(__x86_64__)
constexpr const char* kProcessArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kProcessArchitecture = "aarch64";
#else
#error "unsupported processor architecture"
#endif

}  // namespace

int main() {
  namespace base = quelto::base;
  const bool log_ready = base::init_diagnostic_log(base::default_diagnostic_log_path(), base::compiled_build_info());
  base::diag_log_line(std::string("app_lifecycle event=process_start phase=started result=") +
                      (log_ready ? "passed" : "failed") + " diagnostic_schema=1 process_architecture=" +
                      kProcessArchitecture + " windows_version=unknown windows_build=unknown");
  return 0;
}
