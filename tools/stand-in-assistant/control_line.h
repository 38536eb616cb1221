#pragma once
// One connection to the simulated world's control socket (the path the program hands its
// children in QUELTO_SIM_CONTROL): a request line out, its answer line back.

#include <string>

#include "base/unique_fd.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {

class ControlLine {
 public:
  bool connect(const std::string& path);
  // The answer, or null when the socket failed or the answer was not JSON.
  Json call(const Json& request);

 private:
  base::UniqueFd fd_;
  std::string buffer_;
};

}  // namespace quelto::tools::stand_in
