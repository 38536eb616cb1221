#include "tools/stand-in-assistant/subtitle_child.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"
#include "tools/stand-in-assistant/control_line.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {

namespace {

constexpr std::uint32_t kWmClose = 0x0010;
constexpr std::uint32_t kWmQuit = 0x0012;


std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

int run_subtitle_child() {
  const std::filesystem::path record_dir = env_or_empty("QUELTO_STAND_IN_RECORD_DIR");
  std::filesystem::path scenario = env_or_empty("QUELTO_STAND_IN_SCENARIO");
  // With no explicit scenario, the record folder's scenario.json is used; with neither variable
  // set, the path stays empty.
  if (scenario.empty() && !record_dir.empty()) scenario = record_dir / "scenario.json";
  StandIn stand_in(record_dir, scenario);
  const auto pid = ::getpid();
  ControlLine control;
  if (!control.connect(env_or_empty("QUELTO_SIM_CONTROL"))) return 2;
  std::error_code ec;
  const std::string image = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const Json added = control.call(
      Json{{"op", "windows.add"}, {"exe", image}, {"title", "岚宝字幕"}, {"pid", pid}});
  if (!added.value("ok", false)) return 2;
  const auto handle = added.value("handle", std::uint64_t{0});
  stand_in.append_record("events.jsonl", Json{{"pid", pid}, {"event", "subtitle_window"}, {"handle", handle}});
  for (;;) {
    sleep_ms(20);
    const Json got = control.call(Json{{"op", "windows.messages"}, {"handle", handle}});
    // A failed poll is not fatal: the loop tries again after the next sleep.
    if (!got.value("ok", false)) continue;
    for (const Json& m : got.value("messages", Json::array())) {
      const auto message = m.value("message", std::uint32_t{0});
      stand_in.append_record("events.jsonl", Json{{"pid", pid}, {"event", "subtitle_message"}, {"message", message}});
      if ((message == kWmClose || message == kWmQuit) && !stand_in.scenario().value("subtitleIgnoresClose", false)) {
        // std::_Exit ends the process at once, without destructors or atexit handlers; this is the
        // loop's only way out.
        std::_Exit(0);
      }
    }
  }
}

}  // namespace quelto::tools::stand_in
