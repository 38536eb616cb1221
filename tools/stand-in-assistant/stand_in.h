#pragma once
// The stand-in assistant: a small program that plays the assistant child for tests and
// scripts/run. It serves the bridge on 127.0.0.1:8931, records its start and every request
// in the folder named by QUELTO_STAND_IN_RECORD_DIR, and follows a scenario file
// (QUELTO_STAND_IN_SCENARIO, else scenario.json in the record folder; none: every default)
// that tests may rewrite while it runs: it is read again only once it has changed.
//
// Endpoints live in files of their own: each registers itself with a static
// `EndpointRegistration`, and main() adds every registered set to the server.
//
// Scenario (every member optional):
//   "endpoints": {"/path": {"code": 200, "body": <json or text>, "delayMs": 0,
//                           "trickleMs": 0, "oversizeBytes": 0}}   replies by path; a key
//                           "GET /path" (the method, a space, the path) is one method's
//                           reply and comes before the path's own
//   "mcpServiceList": {"count": N, "bytesEach": B}   GET /mcp-services lists, after the
//                           services saved while it runs, N more named "服务 1" to "服务 N",
//                           tested, enabled and connected, each padded by its one tool's
//                           description to B bytes of JSON: a list far larger than the
//                           scenario file may be (it is read up to 1 MiB)
//   "stopEvent": "watch" | "missing" | "ignored"   what MIVORA_MANAGED_EXIT does (default watch)
//   "stopEventDelayMs": N     the event is created this late
//   "exitDelayMs": N          the exit follows a set event this late
//   "listenDelayMs": N        the bridge port is taken this long after the start
//   "crashAfterMs": N         the process ends (status 3) this long after its start
//   "subtitleChildren": N     copies of itself that each show a window "岚宝字幕"
//   "subtitleIgnoresClose": bool   those copies stay when their window is closed
//   "bindingRequest": {"afterMs": N, "fields": {...}, "omit": [...], "text": "..."}
//                             official-binding-request.json, written once into
//                             MIVORA_CONFIG_DIR/radezer N ms after the start: a pending request
//                             naming this process, its inherited owner token and the hint of
//                             the context file; "fields" override members (null stays null),
//                             "omit" leaves members out, "text" replaces the whole file

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace quelto::tools::stand_in {

using Json = nlohmann::ordered_json;

inline constexpr int kBridgePort = 8931;

class StandIn {
 public:
  StandIn(std::filesystem::path record_dir, std::filesystem::path scenario_file);

  const std::filesystem::path& record_dir() const { return record_dir_; }
  // The scenario as the file holds it now (an empty object when it is missing or invalid).
  // Parsed again only when the file is another one, or its size or time has changed.
  Json scenario() const;
  // The scenario's entry for `path` under "endpoints", when it has one.
  std::optional<Json> endpoint_script(const std::string& path) const;
  // The entry for the request: its method's ("GET /path"), else its path's.
  std::optional<Json> endpoint_script(const httplib::Request& request) const;

  // Appends one line to requests.jsonl: method, path, headers and body as received, and the
  // status it was answered with.
  void record_request(const httplib::Request& request, int status);
  // Appends one JSON line to `name` in the record folder (0600).
  void append_record(const std::string& name, const Json& line);
  // Writes a whole file of the record folder (0600), replacing it at once.
  void write_record(const std::string& name, const std::string& bytes);

  // Answers `response` as the scenario's script for the request's path says, else with
  // `fallback` (200, JSON). Delays, status codes, oversize and trickling replies.
  void reply(const httplib::Request& request, httplib::Response& response, const Json& fallback);

 private:
  // What the scenario was last read from: the file's identity, size and change time.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  std::filesystem::path record_dir_;
  std::filesystem::path scenario_file_;
  std::mutex m_;  // record appends
  mutable std::mutex scenario_m_;
  mutable std::optional<FileStamp> scenario_stamp_;
  mutable Json scenario_;
};

// Sleeps `ms` milliseconds on the default clock (nothing for 0 or less): the scenario's
// delays.
void sleep_ms(std::int64_t ms);

// One set of endpoints: adds its handlers to the server.
using EndpointSet = std::function<void(httplib::Server& server, StandIn& stand_in)>;

// A static object of this type in an endpoint file adds its set at start-up.
struct EndpointRegistration {
  explicit EndpointRegistration(EndpointSet set);
};

}  // namespace quelto::tools::stand_in
