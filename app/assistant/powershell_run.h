#pragma once
// The hidden PowerShell runner of the assistant's and the integrations' process scripts:
// one script on the command line, input on its standard input, run to its end or its
// deadline. A run that did not end by itself is a failure, never a result.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "quelto-windows/platform/program_run.h"

namespace quelto::app::assistant {

// Exit status and both outputs of a PowerShell that ended by itself.
struct PowerShellRun {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Runs `script` in a hidden PowerShell (by its full path from the system folder), with
// `input` on its standard input, for at most `limit` on the world's clock: its exit status
// and both outputs, or why it did not run to its end (the text a caller shows after its
// label). `env`: the PowerShell host and world it goes through (the process-wide ones
// unless a test has its own).
base::Expected<PowerShellRun, std::string> run_powershell_command(std::string_view script, std::string_view input,
                                                                  base::Clock::Duration limit,
                                                                  const windows::ProgramEnv& env = {});

// What a finished run means: its result when it ended by itself, else the failure's text
// (`limit`: the deadline it was given).
base::Expected<PowerShellRun, std::string> powershell_run_result(const winport::ProcessRunResult& run,
                                                                 base::Clock::Duration limit);

}  // namespace quelto::app::assistant
