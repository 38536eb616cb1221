#pragma once
// The scenario a simulated world starts from: a JSON object whose members are all
// optional; what a member leaves out has the built-in default world's value. Unknown
// members are ignored; a member of the wrong form refuses the whole scenario.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"
#include "winport/guid.h"
#include "winport/sim/geolocation_sim.h"
#include "winport/ime.h"
#include "winport/system.h"

namespace quelto::winport {

enum class RadioState { on, off, absent };

struct AdapterScenario {
  std::string local_address = "c0:3c:59:00:00:01";
  RadioState radio = RadioState::on;

  friend bool operator==(const AdapterScenario&, const AdapterScenario&) = default;
};

struct RemoteScenario {
  std::string key;      // how tests and control ops name the remote ("rc1")
  std::string name;     // advertised name
  std::string address;  // "e4:aa:ec:12:34:56", lower case
  bool paired = true;
  bool in_range = true;
  bool advertising = true;
  std::optional<std::string> model_number;  // null: the device does not report one
  std::optional<std::uint8_t> battery = 87;  // percent; null: no battery level

  friend bool operator==(const RemoteScenario&, const RemoteScenario&) = default;
};

enum class AudioFlow { render, capture };
enum class EndpointState { active, disabled, not_present, unplugged };

struct AudioEndpointScenario {
  std::string id;  // "{0.0.0.00000000}.{guid}" (render) or "{0.0.1.00000000}.{guid}" (capture)
  std::string name;
  AudioFlow flow = AudioFlow::render;
  EndpointState state = EndpointState::active;
  bool muted = false;
  double level = 1.0;       // master volume, 0.0 to 1.0
  bool is_default = false;  // the default endpoint of its flow (else the first active one)

  friend bool operator==(const AudioEndpointScenario&, const AudioEndpointScenario&) = default;
};

// The external application whose window is in the foreground.
struct ForegroundApp {
  std::string exe;  // full image path as Windows gives it
  std::string title;
  std::string class_name;

  friend bool operator==(const ForegroundApp&, const ForegroundApp&) = default;
};

// One installed input-method profile: a text service (CLSID and profile GUID) or a
// keyboard layout (HKL).
struct InputProfileScenario {
  std::string name;  // how tests and control ops name it ("WeType")
  std::uint32_t type = kTfProfileTypeInputProcessor;
  LangId langid = kLangIdChinesePrc;
  Guid clsid;
  Guid profile;
  Hkl hkl = 0;
  bool enabled = true;

  friend bool operator==(const InputProfileScenario&, const InputProfileScenario&) = default;
};

struct InputMethodsScenario {
  std::vector<InputProfileScenario> profiles;
  std::string active;  // the session's active keyboard profile, by name; empty: none

  friend bool operator==(const InputMethodsScenario&, const InputMethodsScenario&) = default;
};

// WeType, the input method whose dictation the program drives: its process and which of
// the profiles is its own.
struct WetypeScenario {
  bool running = true;
  std::string exe = "C:\\Program Files\\Tencent\\WeType\\WeType.exe";
  std::string profile = "WeType";  // the name of its profile among the input methods
  // Its dictation hotkey as virtual keys (left Ctrl + left Windows).
  std::vector<std::uint32_t> chord = {0xA2, 0x5B};

  friend bool operator==(const WetypeScenario&, const WetypeScenario&) = default;
};

struct Scenario {
  WindowsVersion windows_version;
  AdapterScenario adapter;
  std::vector<RemoteScenario> remotes;
  std::vector<AudioEndpointScenario> audio_endpoints;
  ForegroundApp foreground;
  InputMethodsScenario input_methods;
  WetypeScenario wetype;
  // A file of the real file system to which each ShellExecuteExW launch appends one JSON
  // line (verb, file, parameters, show, and the SHA-256 of the launched file's bytes), so the
  // record of a launch outlives the process that made it. Empty: none.
  std::string launch_record;
  // The location service (geolocation_sim.h).
  GeolocationScenario geolocation;

  friend bool operator==(const Scenario&, const Scenario&) = default;
};

// The built-in default world: a supported Windows 11, radio on, one paired RC001 remote in
// range ("rc1"), speakers and the virtual cable's two endpoints, Notepad in the foreground,
// WeType running beside Microsoft Pinyin (active) and the US keyboard layout.
Scenario default_scenario();
InputMethodsScenario default_input_methods();
// WeType's text service: {86598FB9-66A2-463E-B9C2-AEB906D477AD} with its Chinese (PRC)
// profile {607FDF85-FCC8-4DBD-A365-41296F980C9C}.
InputProfileScenario wetype_profile();

// One member of the "profiles" of "inputMethods" (`where` names it in errors).
base::Expected<InputProfileScenario, std::string> parse_input_profile(const base::json::Value& value,
                                                                      std::string_view where);
RemoteScenario default_remote(std::size_t index);
ForegroundApp default_foreground_app();

// Errors name the member, e.g. "remotes[0].battery: expected an integer 0..100 or null".
base::Expected<Scenario, std::string> parse_scenario(const base::json::Value& doc);
base::Expected<Scenario, std::string> parse_scenario_text(std::string_view text);
base::Expected<Scenario, std::string> load_scenario_file(const std::filesystem::path& path);

// The members of a "foreground" object (exe, title, class); missing ones are empty.
base::Expected<ForegroundApp, std::string> parse_foreground_app(const base::json::Value& value,
                                                                std::string_view where);

// One member of "audioEndpoints" (`where` names it in errors); members it leaves out take
// the defaults of the endpoint at `index`.
base::Expected<AudioEndpointScenario, std::string> parse_audio_endpoint(const base::json::Value& value,
                                                                        std::string_view where, std::size_t index);
// The id the world gives the endpoint at `index` when the scenario names none.
std::string default_audio_endpoint_id(std::size_t index, AudioFlow flow);

std::string_view radio_state_name(RadioState state);
std::string_view audio_flow_name(AudioFlow flow);
std::string_view endpoint_state_name(EndpointState state);
// "active", "disabled", "notPresent", "unplugged".
std::optional<EndpointState> parse_endpoint_state(std::string_view text);

}  // namespace quelto::winport
