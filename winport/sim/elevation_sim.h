#pragma once
// The stand-in for elevation behind shell_execute() (winport/shell_execute.h): there is no
// administrator token here, so a "runas" start asks the world's scripted answer to the
// consent prompt and, when the user allows it, starts the program unelevated. Every request
// is recorded. Also the remotes' held buttons as the elevated key helpers read them
// (`remote.held_buttons`), kept from the world's button presses. Tests drive and observe it
// here and through the control socket (docs/simulation.md, "Elevation").

#include <cstdint>
#include <string>
#include <vector>

#include "winport/shell_execute.h"

namespace quelto::winport {

class SimWorld;

// The user's answer to the next consent prompts.
enum class ElevationAnswer {
  allow,   // the program starts (unelevated)
  cancel,  // the user cancels: SE_ERR_ACCESSDENIED, last error ERROR_CANCELLED (1223)
  deny,    // the system refuses: SE_ERR_ACCESSDENIED, last error ERROR_ACCESS_DENIED (5)
  fail,    // the call fails with `instance` and `error`
};

struct ElevationRequest {
  ShellExecuteInfo info;
  bool started = false;
  std::uint32_t pid = 0;  // the started program's id; 0: none
  ShellExecuteOutcome outcome;
};

class ElevationSim {
 public:
  explicit ElevationSim(World& world);
  void set_answer(ElevationAnswer answer, std::intptr_t instance = 0, std::uint32_t error = 0);
  std::vector<ElevationRequest> requests() const;
  void clear_requests();

 private:
  World* world_;
};

// elevation.configure {"answer": "allow"|"cancel"|"deny"|"fail", "instance"?, "error"?}
// elevation.requests {"clear"?}: {"requests": [{"verb","file","parameters","directory",
//   "show","started","pid","instance","lastError"}]}
// remote.held_buttons {"remote"?}: {"buttons": [...]} the buttons held now (all remotes
//   when none is named), sorted by name
void register_elevation_control_ops(SimWorld& world);

}  // namespace quelto::winport
