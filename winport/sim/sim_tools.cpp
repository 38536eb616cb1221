/*
 * Fakes the PowerShell, winget and Python helper programs that the simulated host starts, and lets
 * a control op replace their answers. The constructor registers one callback per executable
 * suffix. Each callback picks a role from the arguments and goes through answer(), which returns
 * the stored ToolAnswer for that role if there is one and otherwise runs the role's default
 * behaviour. The defaults read and write the shared Registry, so a default winget install writes
 * the uninstall entry that a later default PowerShell check finds. Stored answers live in a map
 * guarded by a mutex and are filled through script() by the "tool.configure" op.
 */
#include "winport/sim/sim_tools.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "winport/sim/op_args.h"
#include "winport/sim/powershell_sim.h"
#include "winport/sim/registry_sim.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace json = base::json;

namespace {

// Parallel with kUninstallRootKeys: entry r is opened under root r, so the first two identical
// paths are searched once under the current user and once under the local machine.
constexpr const char* kUninstallRoots[] = {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                           "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                           "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
constexpr RegistryRoot kUninstallRootKeys[] = {RegistryRoot::current_user, RegistryRoot::local_machine,
                                               RegistryRoot::local_machine};

bool has_argument(const ToolStart& start, std::string_view arg) {
  return std::find(start.arguments.begin(), start.arguments.end(), arg) != start.arguments.end();
}

// Builds an answer with no start failure and the given exit code and standard output; other
// ToolAnswer fields keep their defaults.
ToolAnswer exits(std::uint32_t code, std::string standard_output = {}) {
  ToolAnswer a;
  a.output.exit_code = code;
  a.output.standard_output = std::move(standard_output);
  return a;
}

// Decodes the value's bytes as little-endian UTF-16 and drops trailing NUL units. An odd last byte
// is ignored. For example, bytes {0x41, 0x00, 0x00, 0x00} give "A".
std::string value_text(const RegistryValue& value) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return base::utf16_to_utf8(units);
}

// The inverse of value_text: a string value holding UTF-16LE with one terminating NUL unit, so "A"
// becomes {0x41, 0x00, 0x00, 0x00}.
RegistryValue sz(std::string_view text) {
  RegistryValue v;
  v.type = RegistryType::sz;
  std::u16string units = base::utf8_to_utf16(text);
  units.push_back(u'\0');
  for (char16_t u : units) {
    v.data.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.data.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

}  // namespace

// The local PowerShellSim only installs the callbacks into the host. The lambdas capture this, so
// the host calls back into this object for as long as it keeps them.
SimTools::SimTools(PowerShellHost& host, Registry& registry) : registry_(registry) {
  PowerShellSim sim(host);
  sim.set_tool(kPowerShellToolSuffix, [this](const ToolStart& s) { return powershell(s); });
  sim.set_tool(kWingetToolSuffix, [this](const ToolStart& s) { return winget(s); });
  sim.set_tool(kVisionPythonToolSuffix, [this](const ToolStart& s) { return python(s); });
}

bool SimTools::script(const std::string& role, std::optional<ToolAnswer> answer) {
  static constexpr const char* kRoles[] = {"wetypeCheck", "cableInstaller", "wingetSource", "wingetInstall",
                                           "microphoneHelper"};
  // Unknown roles are rejected before locking, so they never reach scripted_.
  if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles)) return false;
  std::lock_guard g(m_);
  if (answer) {
    scripted_[role] = std::move(*answer);
  } else {
    scripted_.erase(role);
  }
  return true;
}

ToolAnswer SimTools::answer(const std::string& role, const ToolStart& start,
                            const std::function<ToolAnswer()>& fallback) {
  {
    std::lock_guard g(m_);
    // The stored answer is copied out under the lock, and the lock is released before fallback
    // runs. Default behaviours therefore do their registry work without holding m_.
    if (auto it = scripted_.find(role); it != scripted_.end()) return it->second;
  }
  // A piped child is asked at its start too; only the start failure and the pipes count
  // then, so the defaults (which never refuse a start) may answer both times.
  (void)start;
  return fallback();
}

ToolAnswer SimTools::powershell(const ToolStart& start) {
  // "-File" anywhere in the arguments selects the installer role. Every other invocation is
  // treated as the installed-check query.
  if (has_argument(start, "-File")) return answer("cableInstaller", start, [] { return exits(0, "installed\r\n"); });
  return answer("wetypeCheck", start, [&] {
    bool found = false;
    for (std::size_t r = 0; r < std::size(kUninstallRoots); ++r) {
      auto root = registry_.open_key(kUninstallRootKeys[r], kUninstallRoots[r], kKeyRead);
      if (!root) {
        // A missing root counts as no match. Any other open failure ends the check with exit code
        // 1 and no output.
        if (root.error() == base::kErrorFileNotFound) continue;  // Test-Path is false
        return exits(1);
      }
      // Indexes subkeys from 0 until enum_key reports kErrorNoMoreItems. The scan does not stop at
      // the first match, so a later registry error still yields exit code 1.
      for (std::uint32_t i = 0;; ++i) {
        auto name = registry_.enum_key(*root, i, 256);
        if (!name) {
          if (name.error() == kErrorNoMoreItems) break;
          return exits(1);
        }
        const std::string sub = std::string(kUninstallRoots[r]) + "\\" + *name;
        auto key = registry_.open_key(kUninstallRootKeys[r], sub, kKeyRead);
        if (!key) return exits(1);
        auto value = registry_.query_value(*key, "DisplayName", 1 << 16);
        if (!value) continue;  // no DisplayName: nothing to match
        const std::string display = base::unicode_to_lower(value_text(*value));
        // Matching is on the lowercased display name, so any casing of the Latin name matches.
        if (display.find("wetype") != std::string::npos || display.find("微信输入法") != std::string::npos) found = true;
      }
    }
    return exits(0, found ? "installed\r\n" : "missing\r\n");
  });
}

ToolAnswer SimTools::winget(const ToolStart& start) {
  // Only the first argument selects the role. Any other first argument, or none, exits 1, and that
  // case cannot be scripted.
  if (!start.arguments.empty() && start.arguments.front() == "source") {
    return answer("wingetSource", start, [] {
      return exits(0,
                   "{\"Arg\":\"https://cdn.winget.microsoft.com/cache\",\"Data\":\"Microsoft.Winget.Source_"
                   "8wekyb3d8bbwe\",\"Explicit\":false,\"Identifier\":\"Microsoft.Winget.Source_8wekyb3d8bbwe\","
                   "\"Name\":\"winget\",\"TrustLevel\":[\"Trusted\"],\"Type\":\"Microsoft.PreIndexed.Package\"}\r\n");
    });
  }
  if (!start.arguments.empty() && start.arguments.front() == "install") {
    return answer("wingetInstall", start, [&] {
      RegistrySim sim(registry_);
      // Written under the current-user uninstall root, which is the first root the PowerShell
      // check searches. Write failures are ignored, so the install still exits 0.
      const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WeType";
      (void)sim.write(key, "DisplayName", sz("微信输入法"));
      (void)sim.write(key, "Publisher", sz("Tencent"));
      return exits(0);
    });
  }
  return exits(1);
}

ToolAnswer SimTools::python(const ToolStart& start) {
  return answer("microphoneHelper", start, [&] {
    json::Object reply;
    auto fail = [&](std::string text) {
      reply.set("error", std::move(text));
      reply.set("ok", false);
    };
    // The request is the child's standard input, trimmed and parsed as JSON. A parse failure
    // leaves both lookups null and takes the failure branch.
    auto request = json::parse(base::unicode_trim(start.input));
    const json::Value* target = request ? request->get("target") : nullptr;
    const json::Value* names = request ? request->get("names") : nullptr;
    if (target == nullptr || !target->is_string() || names == nullptr || !names->is_array()) {
      fail("麦克风切换失败，请检查微信输入法设置");
    } else {
      // Counts entries of names equal to target: more than one is an ambiguous name, none is a
      // missing device, and exactly one succeeds without reporting a change.
      const auto count = std::count(names->as_array()->begin(), names->as_array()->end(), *target);
      if (count > 1) {
        fail("存在同名麦克风，请先在 Windows 中为设备设置不同名称");
      } else if (count == 0) {
        fail("所选麦克风不存在");
      } else {
        reply.set("changed", false);
        reply.set("ok", true);
        reply.set("selected", *target);
      }
    }
    auto text = json::to_compact(json::Value(std::move(reply)));
    // The reply always exits 0 with one newline-terminated line. Failure is carried only by "ok"
    // in the JSON, and "{}" is written if serialization fails.
    return exits(0, (text ? *text : std::string("{}")) + "\n");
  });
}

namespace {

struct ToolConfigureArgs {
  std::string role;
  std::optional<bool> reset;
  std::optional<bool> unable_to_start;
  std::optional<std::uint32_t> error_code;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> standard_output;
  std::optional<std::uint32_t> run_ms;
  std::optional<bool> hang;
  std::optional<bool> no_output_pipe;
  std::optional<std::uint32_t> write_error;
  std::optional<std::uint32_t> read_error;
  std::optional<std::uint32_t> exit_code_error;
};
// Maps the camelCase JSON members of the op's request onto the fields. Only "role" is required.
constexpr auto json_schema(json::Type<ToolConfigureArgs>) {
  return json::record<ToolConfigureArgs>(
             "tool.configure", json::required("role", &ToolConfigureArgs::role),
             json::optional("reset", &ToolConfigureArgs::reset),
             json::optional("unableToStart", &ToolConfigureArgs::unable_to_start),
             json::optional("errorCode", &ToolConfigureArgs::error_code),
             json::optional("exitCode", &ToolConfigureArgs::exit_code),
             json::optional("stdout", &ToolConfigureArgs::standard_output),
             json::optional("runMs", &ToolConfigureArgs::run_ms), json::optional("hang", &ToolConfigureArgs::hang),
             json::optional("noOutputPipe", &ToolConfigureArgs::no_output_pipe),
             json::optional("writeError", &ToolConfigureArgs::write_error),
             json::optional("readError", &ToolConfigureArgs::read_error),
             json::optional("exitCodeError", &ToolConfigureArgs::exit_code_error))
      .without_sequence_form();
}

}  // namespace

void register_tool_control_ops(SimWorld& world) {
  // Created on the first call and reused by later calls, which only re-register the op handler.
  static auto* tools = new SimTools(powershell(), registry());  // never destroyed, like the host
  world.register_control_op("tool.configure", [](const json::Value& request) -> SimWorld::ControlReply {
    auto args = op_args<ToolConfigureArgs>("tool.configure", request);
    if (!args) return base::fail(std::move(args).error());
    std::optional<ToolAnswer> answer;
    // With reset true every other member is ignored and the role returns to its default behaviour.
    if (!args->reset.value_or(false)) {
      ToolAnswer a;
      if (args->unable_to_start.value_or(false)) {
        // A refused start uses errorCode, defaulting to 2, as both the error code and the number
        // in its message.
        const std::uint32_t code = args->error_code.value_or(2);
        a.start_failure = base::Error{code, "The program could not be started (os error " + std::to_string(code) + ")"};
      }
      a.output.exit_code = args->exit_code.value_or(0);
      a.output.standard_output = args->standard_output.value_or("");
      a.script.run_time = std::chrono::milliseconds(args->run_ms.value_or(0));
      a.script.hang = args->hang.value_or(false);
      a.script.no_output_pipe = args->no_output_pipe.value_or(false);
      // These three stay optional and are copied as given, so an absent member stays unset rather
      // than taking a default.
      a.script.write_error = args->write_error;
      a.script.read_error = args->read_error;
      a.script.exit_code_error = args->exit_code_error;
      answer = std::move(a);
    }
    if (!tools->script(args->role, std::move(answer))) {
      return base::fail("tool.configure: unknown role \"" + args->role + "\"");
    }
    // An empty object, which the world merges into its {"ok": true} reply.
    return json::Object{};
  });
}

}  // namespace quelto::winport
