// The stand-in assistant's side of the capsule: the bridge's /subtitle switch and the
// capsule automation sender.
//
// POST /subtitle answers {"ok":true} unless the scenario's "endpoints" entry says otherwise;
// the request (with its Origin) is in requests.jsonl like every other.
//
// The automation sender announces running automations to the application's capsule host as
// the assistant does while it operates other programs: through the control socket it
// inherits (QUELTO_SIM_CONTROL), with the shell op `shell.send_message` addressed to the
// window carrying the property "Mivora.CapsuleAutomationHost.v1". Scenario member:
//   "automations": [{"id": 7,            wParam, the automation's id (default 1)
//                    "label": 1,         lParam 0x40000000 + label (default 0)
//                    "lParam": N,        or this lParam as it is
//                    "afterMs": 0,       first announcement this long after the start
//                    "everyMs": 1000,    announcements this far apart
//                    "times": 1,         how many announcements
//                    "end": true}]       then the end announcement (lParam 0)
// Each answer goes to automations.jsonl: {"pid","id","lParam","result"}, or "error" when the
// message could not be sent.
//
// At its start it records the capsule hand-over files it finds in the shared data folder
// (%LOCALAPPDATA%/Mivora/shared) to capsule.jsonl: {"pid","owner","display"}, each the
// file's JSON or null. The owner "ai" means the application's own capsule window shows the
// subtitles; "legacy" asks the assistant to draw them itself.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>

#include "base/file_read.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "tools/stand-in-assistant/control_line.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

constexpr const char* kHostProperty = "Mivora.CapsuleAutomationHost.v1";
constexpr const char* kAutomationMessage = "Mivora.SubtitleAutomation.v1";
constexpr std::int64_t kRunningFlag = 0x40000000;
// The hand-over files are a few hundred bytes.
constexpr std::size_t kHandOverCap = 64 * 1024;


void send_announcement(StandIn& stand_in, ControlLine& control, std::uint64_t id, std::int64_t lparam) {
  const Json reply = control.call(Json{{"op", "shell.send_message"},
                                       {"property", kHostProperty},
                                       {"message", kAutomationMessage},
                                       {"wParam", id},
                                       {"lParam", lparam}});
  Json record = {{"pid", ::getpid()}, {"id", id}, {"lParam", lparam}};
  if (reply.is_object() && reply.value("ok", false)) {
    record["result"] = reply.value("result", std::int64_t{-1});
  } else {
    record["error"] = reply.is_object() ? reply.value("error", std::string("refused")) : std::string("no control socket");
  }
  stand_in.append_record("automations.jsonl", record);
}

void run_automation(StandIn& stand_in, const Json& entry) {
  const auto id = entry.value("id", std::uint64_t{1});
  const std::int64_t lparam =
      entry.contains("lParam") ? entry.value("lParam", std::int64_t{0}) : kRunningFlag + entry.value("label", std::int64_t{0});
  const auto every = std::chrono::milliseconds(entry.value("everyMs", std::int64_t{1000}));
  const int times = entry.value("times", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(entry.value("afterMs", std::int64_t{0})));
  ControlLine control;
  const char* control_path = std::getenv("QUELTO_SIM_CONTROL");
  if (control_path == nullptr || !control.connect(control_path)) {
    stand_in.append_record("automations.jsonl", Json{{"pid", ::getpid()}, {"id", id}, {"error", "no control socket"}});
    return;
  }
  for (int i = 0; i < times; ++i) {
    if (i > 0) std::this_thread::sleep_for(every);
    send_announcement(stand_in, control, id, lparam);
  }
  if (entry.value("end", true)) send_announcement(stand_in, control, id, 0);
}

// A hand-over file's JSON, or null when it is missing or not JSON.
Json hand_over_file(const char* name) {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return nullptr;
  const auto text = base::read_whole_file(std::filesystem::path(local) / "Mivora" / "shared" / name, kHandOverCap);
  if (!text) return nullptr;
  Json value = Json::parse(*text, nullptr, false);
  return value.is_discarded() ? Json() : value;
}

const EndpointRegistration kCapsuleEndpoints([](httplib::Server& server, StandIn& stand_in) {
  server.Post("/subtitle", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    stand_in.reply(request, response, Json{{"ok", true}});
  });
  stand_in.append_record("capsule.jsonl", Json{{"pid", ::getpid()},
                                               {"owner", hand_over_file("ai-capsule-owner.json")},
                                               {"display", hand_over_file("ai-capsule-display.json")}});
  // The sender starts with the bridge, as the assistant's automations start once it runs.
  const Json scenario = stand_in.scenario();
  const Json automations = scenario.value("automations", Json::array());
  if (!automations.is_array()) return;
  for (const Json& entry : automations) {
    if (!entry.is_object()) continue;
    if (!base::spawn_detached([&stand_in, entry] { run_automation(stand_in, entry); })) std::abort();
  }
});

}  // namespace
}  // namespace quelto::tools::stand_in
