// Sets a named event as another process of the user does (the installer asking the
// application to leave): quelto_blackbox_set_event <name>.

#include <cstdio>

#include "base/os_error.h"
#include "winport/process.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <event name>\n", argv[0]);
    return 2;
  }
  auto set = quelto::winport::set_named_event(argv[1]);
  if (!set) {
    std::fprintf(stderr, "set_named_event %s: %s\n", argv[1], quelto::base::os_error_message(set.error()).c_str());
    return 1;
  }
  return 0;
}
