// GET and POST /config: the assistant's own configuration, as the real assistant keeps it.
// The values live in assistant-config.json of the record folder (so they survive a restart,
// as the real assistant's configuration file does), starting from the defaults below; a
// read answers every key it holds, the 27 the application knows and a few it does not.
//
// A request without the Origin of the application's front end (the shell's loopback origin,
// "http://127.0.0.1:<port>") is refused (403), as the real assistant refuses other pages. A write takes {"updates": {key: value}}: an
// unknown key or a value of the wrong type refuses the whole write (400) and changes
// nothing; otherwise every value is stored (an integer key also takes a decimal string) and
// the answer says whether the change needs a restart (a SYSTEM_OPTIONS, WAKE_WORD_OPTIONS or
// AEC_OPTIONS value changed).
//
// The scenario can script the answers: "endpoints": {"/config": {...}} scripts both
// methods (stand_in.h), "GET /config" or "POST /config" one of them ("code", "body",
// "delayMs"); a scripted write changes nothing.

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/file_read.h"
#include "tools/stand-in-assistant/stand_in.h"

#ifndef QUELTO_RADEZER_API_HOST
#define QUELTO_RADEZER_API_HOST "api.radezer.cn"
#endif
#ifndef QUELTO_RADEZER_WEB_HOST
#define QUELTO_RADEZER_WEB_HOST "www.radezer.cn"
#endif

namespace quelto::tools::stand_in {
namespace {

// The form of the origin the shell serves the application's front end under.
constexpr std::string_view kFrontEndOriginPrefix = "http://127.0.0.1:";
constexpr const char* kConfigFile = "assistant-config.json";

enum class Kind { str, boolean, floating, integer };

struct KeyRow {
  const char* key;
  Kind kind;
};

const KeyRow kKnownKeys[] = {
    {"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER", Kind::str},
    {"SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL", Kind::str},
    {"SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL", Kind::str},
    {"SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL", Kind::str},
    {"WAKE_WORD_OPTIONS.USE_WAKE_WORD", Kind::boolean},
    {"WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD", Kind::floating},
    {"WAKE_WORD_OPTIONS.KEYWORDS_SCORE", Kind::floating},
    {"AEC_OPTIONS.ENABLED", Kind::boolean},
    {"AEC_OPTIONS.BUFFER_MAX_LENGTH", Kind::integer},
    {"AEC_OPTIONS.FRAME_DELAY", Kind::integer},
    {"AEC_OPTIONS.FILTER_LENGTH_RATIO", Kind::floating},
    {"AEC_OPTIONS.ENABLE_PREPROCESS", Kind::boolean},
    {"SHORTCUTS.ENABLED", Kind::boolean},
    {"SHORTCUTS.MANUAL_PRESS.modifier", Kind::str},
    {"SHORTCUTS.MANUAL_PRESS.key", Kind::str},
    {"SHORTCUTS.AUTO_TOGGLE.modifier", Kind::str},
    {"SHORTCUTS.AUTO_TOGGLE.key", Kind::str},
    {"SHORTCUTS.ABORT.modifier", Kind::str},
    {"SHORTCUTS.ABORT.key", Kind::str},
    {"SHORTCUTS.MODE_TOGGLE.modifier", Kind::str},
    {"SHORTCUTS.MODE_TOGGLE.key", Kind::str},
    {"SHORTCUTS.WINDOW_TOGGLE.modifier", Kind::str},
    {"SHORTCUTS.WINDOW_TOGGLE.key", Kind::str},
    {"SHORTCUTS.LISTEN_MODE_TOGGLE.modifier", Kind::str},
    {"SHORTCUTS.LISTEN_MODE_TOGGLE.key", Kind::str},
    {"AUDIO_DEVICES.input_device_name", Kind::str},
    {"AUDIO_DEVICES.output_device_name", Kind::str},
    // Keys of the assistant that the application never shows.
    {"SYSTEM_OPTIONS.CLIENT_ID", Kind::str},
    {"SYSTEM_OPTIONS.DEVICE_ID", Kind::str},
};

Json default_values() {
  const std::string api = QUELTO_RADEZER_API_HOST;
  return Json{
      {"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER", "official"},
      {"SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL", "wss://" + api + "/radezer/v1/"},
      {"SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL", "https://" + api + "/radezer/ota/"},
      {"SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL", std::string("https://") + QUELTO_RADEZER_WEB_HOST + "/"},
      {"WAKE_WORD_OPTIONS.USE_WAKE_WORD", false},
      {"WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD", 0.25},
      {"WAKE_WORD_OPTIONS.KEYWORDS_SCORE", 2.0},
      {"AEC_OPTIONS.ENABLED", true},
      {"AEC_OPTIONS.BUFFER_MAX_LENGTH", 200},
      {"AEC_OPTIONS.FRAME_DELAY", 3},
      {"AEC_OPTIONS.FILTER_LENGTH_RATIO", 0.4},
      {"AEC_OPTIONS.ENABLE_PREPROCESS", true},
      {"SHORTCUTS.ENABLED", true},
      {"SHORTCUTS.MANUAL_PRESS.modifier", "ctrl"},
      {"SHORTCUTS.MANUAL_PRESS.key", "j"},
      {"SHORTCUTS.AUTO_TOGGLE.modifier", "ctrl"},
      {"SHORTCUTS.AUTO_TOGGLE.key", "k"},
      {"SHORTCUTS.ABORT.modifier", "ctrl"},
      {"SHORTCUTS.ABORT.key", "q"},
      {"SHORTCUTS.MODE_TOGGLE.modifier", "ctrl"},
      {"SHORTCUTS.MODE_TOGGLE.key", "m"},
      {"SHORTCUTS.WINDOW_TOGGLE.modifier", "ctrl"},
      {"SHORTCUTS.WINDOW_TOGGLE.key", "w"},
      {"SHORTCUTS.LISTEN_MODE_TOGGLE.modifier", "ctrl"},
      {"SHORTCUTS.LISTEN_MODE_TOGGLE.key", "l"},
      {"AUDIO_DEVICES.input_device_name", "CABLE Output (VB-Audio Virtual Cable)"},
      {"AUDIO_DEVICES.output_device_name", "Speakers"},
      {"SYSTEM_OPTIONS.CLIENT_ID", "stand-in-client"},
      {"SYSTEM_OPTIONS.DEVICE_ID", "00:00:00:00:00:00"},
  };
}

const KeyRow* find_key(const std::string& key) {
  for (const KeyRow& row : kKnownKeys) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// An optional sign and decimal digits only.
bool is_decimal(const std::string& text) {
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The value as stored, or null when it is not of the key's kind.
Json coerce(Kind kind, const Json& value) {
  switch (kind) {
    case Kind::str:
      return value.is_string() ? value : Json();
    case Kind::boolean:
      return value.is_boolean() ? value : Json();
    case Kind::floating:
      return value.is_number() ? value : Json();
    case Kind::integer:
      if (value.is_number()) return value;
      if (value.is_string() && is_decimal(value.get<std::string>())) {
        try {
          return Json(std::stoll(value.get<std::string>()));
        } catch (...) {
          return Json();
        }
      }
      return Json();
  }
  return Json();
}

// Writes are read, changed and written whole, one at a time; without a record folder they
// are kept in memory.
std::mutex& config_lock() {
  static auto* m = new std::mutex;
  return *m;
}
Json& memory_values() {
  static auto* values = new Json(Json::object());
  return *values;
}

// The values this stand-in stored (an empty object when none are).
Json read_stored(StandIn& stand_in) {
  if (stand_in.record_dir().empty()) return memory_values();
  auto text = base::read_whole_file(stand_in.record_dir() / kConfigFile, std::size_t{1} << 20);
  if (!text) return Json::object();
  Json parsed = Json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// The stored values over the defaults.
Json stored_values(StandIn& stand_in) {
  Json values = default_values();
  const Json stored = read_stored(stand_in);
  for (const auto& [key, value] : stored.items()) values[key] = value;
  return values;
}

// The answer a "<METHOD> /config" scenario entry scripts, when it has one.
bool scripted(StandIn& stand_in, const std::string& method, const httplib::Request& request,
              httplib::Response& response) {
  const Json s = stand_in.scenario();
  const auto endpoints = s.find("endpoints");
  if (endpoints == s.end() || !endpoints->is_object()) return false;
  const auto it = endpoints->find(method + " /config");
  if (it != endpoints->end() && it->is_object()) {
    const auto delay = it->value("delayMs", std::int64_t{0});
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    response.status = it->value("code", 200);
    const Json body = it->contains("body") ? (*it)["body"] : Json{{"ok", true}};
    response.set_content(body.is_string() ? body.get<std::string>() : body.dump(), "application/json");
    return true;
  }
  if (stand_in.endpoint_script("/config")) {
    stand_in.reply(request, response, Json{{"ok", true}});
    return true;
  }
  return false;
}

bool origin_refused(const httplib::Request& request, httplib::Response& response) {
  const std::string origin = request.get_header_value("Origin");
  if (origin.starts_with(kFrontEndOriginPrefix) && origin.size() > kFrontEndOriginPrefix.size()) return false;
  response.status = 403;
  response.set_content(Json{{"ok", false}, {"error", "origin not allowed"}}.dump(), "application/json");
  return true;
}

void refuse(httplib::Response& response, const std::string& why) {
  response.status = 400;
  response.set_content(Json{{"ok", false}, {"error", why}}.dump(), "application/json");
}

const EndpointRegistration kConfigEndpoint([](httplib::Server& server, StandIn& stand_in) {
  server.Get("/config", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    if (scripted(stand_in, "GET", request, response) || origin_refused(request, response)) return;
    std::lock_guard g(config_lock());
    response.set_content(Json{{"ok", true}, {"values", stored_values(stand_in)}}.dump(), "application/json");
  });
  server.Post("/config", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    if (scripted(stand_in, "POST", request, response) || origin_refused(request, response)) return;
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("updates") || !body["updates"].is_object()) {
      return refuse(response, "updates must be an object");
    }
    std::lock_guard g(config_lock());
    Json values = stored_values(stand_in);
    Json changed = Json::object();
    bool restart = false;
    for (const auto& [key, value] : body["updates"].items()) {
      const KeyRow* row = find_key(key);
      if (row == nullptr) return refuse(response, "unknown key: " + key);
      Json stored = coerce(row->kind, value);
      if (stored.is_null()) return refuse(response, "wrong type: " + key);
      const bool needs_restart = key.rfind("SYSTEM_OPTIONS.", 0) == 0 || key.rfind("WAKE_WORD_OPTIONS.", 0) == 0 ||
                                 key.rfind("AEC_OPTIONS.", 0) == 0;
      if (needs_restart && values[key] != stored) restart = true;
      changed[key] = std::move(stored);
    }
    Json kept = read_stored(stand_in);
    for (const auto& [key, value] : changed.items()) kept[key] = value;
    if (stand_in.record_dir().empty()) {
      memory_values() = kept;
    } else {
      stand_in.write_record(kConfigFile, kept.dump(2));
    }
    response.set_content(Json{{"ok", true}, {"restart_required", restart}}.dump(), "application/json");
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
