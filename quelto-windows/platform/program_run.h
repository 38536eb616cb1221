#pragma once
// Running a helper program to its end under a time limit, through the PowerShell host's
// piped runner (winport/powershell.h): the steps that run PowerShell, WinGet or the cable
// installer share the run and the texts of a run that did not end by itself. Programs are
// started by full path, never through the search path.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/paths.h"
#include "base/result.h"
#include "winport/powershell.h"

namespace quelto::winport {
class World;
}  // namespace quelto::winport

namespace quelto::windows {

struct ProgramEnv {
  winport::PowerShellHost* host = nullptr;  // null: the process-wide one
  winport::World* world = nullptr;          // null: the process-wide world (and its clock)
  base::EnvLookup env = base::process_env;  // where the known folders come from
};

// <system folder>\WindowsPowerShell\v1.0\powershell.exe; the query's failure as its text.
base::Expected<std::string, std::string> powershell_path(const ProgramEnv& env);

// Runs `command` with `input` on its standard input until it ends, or until `limit` has
// passed on the world's clock, when it is ended.
winport::ProcessRunResult run_with_limit(const winport::PowerShellCommand& command, std::string_view input,
                                         base::Clock::Duration limit, const ProgramEnv& env);

// Why a run given `limit` did not end by itself, as the text a caller shows after its own
// label, with `program` naming what ran: "<program> 运行超时（N 秒）", "<program> 被外部结束（信号
// N）", "<program> 运行已取消", "<program> 输出过长", or for a start, pipe or wait that
// failed the condition's own text (else "无法运行 <program>"). None for a run that exited:
// its exit code and output are then what it did.
std::optional<std::string> run_failure_text(const winport::ProcessRunResult& run, base::Clock::Duration limit,
                                            std::string_view program);

}  // namespace quelto::windows
