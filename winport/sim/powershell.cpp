#include "winport/powershell.h"

#include <utility>

#include "base/json/value.h"
#include "base/os_error.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/powershell_sim.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {

namespace json = base::json;

base::Result<PowerShellOutput> PowerShellHost::run(const PowerShellCommand& command) {
  std::lock_guard g(m_);
  PowerShellRun run{command.program, command.arguments, windows_command_line(command.program, command.arguments),
                    command.no_window, !start_failure_.has_value()};
  runs_.push_back(std::move(run));
  if (start_failure_) return base::fail(*start_failure_);
  return output_;
}

std::vector<PowerShellRun> PowerShellHost::runs() const {
  std::lock_guard g(m_);
  return runs_;
}

void PowerShellHost::clear_runs() {
  std::lock_guard g(m_);
  runs_.clear();
}

void PowerShellHost::set_start_failure(std::optional<base::Error> error) {
  std::lock_guard g(m_);
  start_failure_ = std::move(error);
}

void PowerShellHost::set_output(PowerShellOutput output) {
  std::lock_guard g(m_);
  output_ = std::move(output);
}

PowerShellHost& powershell() {
  static auto* host = new PowerShellHost();  // never destroyed: late runs at exit are safe
  return *host;
}

base::Error powershell_not_found_error() {
  return base::Error{base::kErrorFileNotFound, "The system cannot find the file specified. (os error 2)"};
}

namespace {

void append_quoted(std::string& out, std::string_view arg, bool always) {
  const bool quote = always || arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (!quote && arg.find('"') == std::string_view::npos) {
    out += arg;
    return;
  }
  if (quote) out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string out;
  append_quoted(out, program, true);
  for (const std::string& arg : arguments) {
    out += ' ';
    append_quoted(out, arg, false);
  }
  return out;
}

void register_powershell_control_ops(SimWorld& world, PowerShellHost& host) {
  using Reply = SimWorld::ControlReply;
  world.register_control_op("powershell.runs", [&host](const json::Value& request) -> Reply {
    json::Array runs;
    for (const PowerShellRun& run : PowerShellSim(host).runs()) {
      json::Array args;
      for (const std::string& a : run.arguments) args.emplace_back(a);
      json::Object o;
      o.set("program", run.program);
      o.set("arguments", std::move(args));
      o.set("commandLine", run.command_line);
      o.set("noWindow", run.no_window);
      o.set("started", run.started);
      runs.emplace_back(std::move(o));
    }
    if (const json::Value* clear = request.get("clear"); clear != nullptr && clear->as_bool().value_or(false)) {
      PowerShellSim(host).clear_runs();
    }
    json::Object reply;
    reply.set("runs", std::move(runs));
    return reply;
  });
  world.register_control_op("powershell.configure", [&host](const json::Value& request) -> Reply {
    if (const json::Value* unable = request.get("unableToStart"); unable != nullptr) {
      if (!unable->is_bool()) return base::fail(std::string("powershell.configure: \"unableToStart\" is a boolean"));
      if (*unable->as_bool()) {
        base::Error error = powershell_not_found_error();
        if (const json::Value* code = request.get("errorCode"); code != nullptr) {
          const auto n = code->as_u64();
          if (!n || *n == 0 || *n > 0xFFFFFFFFu) {
            return base::fail(std::string("powershell.configure: \"errorCode\" is a non-zero code"));
          }
          error = base::Error{static_cast<std::uint32_t>(*n),
                              "PowerShell could not be started (os error " + std::to_string(*n) + ")"};
        }
        PowerShellSim(host).set_start_failure(std::move(error));
      } else {
        PowerShellSim(host).set_start_failure(std::nullopt);
      }
    }
    const json::Value* exit_code = request.get("exitCode");
    const json::Value* out = request.get("stdout");
    const json::Value* err = request.get("stderr");
    if (exit_code != nullptr || out != nullptr || err != nullptr) {
      PowerShellOutput output;
      if (exit_code != nullptr) {
        const auto n = exit_code->as_u64();
        if (!n || *n > 0xFFFFFFFFu) return base::fail(std::string("powershell.configure: \"exitCode\" is a code"));
        output.exit_code = static_cast<std::uint32_t>(*n);
      }
      if (out != nullptr) {
        if (!out->is_string()) return base::fail(std::string("powershell.configure: \"stdout\" is a string"));
        output.standard_output = *out->as_string();
      }
      if (err != nullptr) {
        if (!err->is_string()) return base::fail(std::string("powershell.configure: \"stderr\" is a string"));
        output.standard_error = *err->as_string();
      }
      PowerShellSim(host).set_output(std::move(output));
    }
    return json::Object{};
  });
}

}  // namespace quelto::winport
