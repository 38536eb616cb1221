/*
 * Turns a JSON scenario document into a Scenario. parse_scenario starts from default_scenario and
 * replaces a section only when its member is present, so an empty object yields the defaults, and
 * a list that is given replaces the default list whole rather than merging into it. Each section
 * parser reads its object through Members, which supplies the fallback for an absent member,
 * rejects one of the wrong kind and prefixes errors with a path such as "remotes[1].battery". The
 * first error anywhere stops parsing and comes back as text. The default remote, endpoints and
 * input methods and the name tables for radio, flow and endpoint state are built here too.
 */
#include "winport/sim/scenario.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/json/reader.h"
#include "base/os_error.h"

namespace quelto::winport {

namespace json = base::json;

namespace {

using Error = std::string;

// Reads optional members of one object, naming the member in errors.
class Members {
 public:
  // Fails unless v is an object; the Members keeps a pointer into v's object, so v must outlive
  // it.
  static base::Expected<Members, Error> of(const json::Value& v, std::string where) {
    if (!v.is_object()) return base::fail(where + ": expected an object");
    return Members(*v.as_object(), std::move(where));
  }

  // With an empty `where` the key stands alone; otherwise "adapter" and "radio" give
  // "adapter.radio".
  std::string path(std::string_view key) const { return where_.empty() ? std::string(key) : where_ + "." + std::string(key); }
  const json::Value* find(std::string_view key) const { return object_->find(key); }

  // An absent member gives the fallback; a present one of any other kind, null included, is an
  // error.
  base::Expected<bool, Error> boolean(std::string_view key, bool fallback) const {
    const json::Value* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_bool()) return base::fail(path(key) + ": expected true or false");
    return *v->as_bool();
  }

  base::Expected<std::string, Error> string(std::string_view key, std::string fallback) const {
    const json::Value* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) return base::fail(path(key) + ": expected a string");
    return *v->as_string();
  }

 private:
  Members(const json::Object& o, std::string where) : object_(&o), where_(std::move(where)) {}

  const json::Object* object_;
  std::string where_;
};

// Evaluates expr once, returns its error from the enclosing function, and otherwise moves the
// value into target; usable only in functions that return base::Expected.
#define TRY_ASSIGN(target, expr)                        \
  do {                                                  \
    auto try_value_ = (expr);                           \
    if (!try_value_) return base::fail(try_value_.error()); \
    target = std::move(*try_value_);                    \
  } while (0)

// Accepts exactly six two-digit hex groups joined by colons, 17 characters: positions 2, 5, 8, 11
// and 14 must be ':' and the rest hex digits in either case.
bool is_bluetooth_address(std::string_view s) {
  if (s.size() != 17) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (base::hex_digit_value(c) < 0) {
      return false;
    }
  }
  return true;
}

// The fallback goes through the same check, and the result is lower-cased, so upper-case digits in
// the document come out lower-case.
base::Expected<std::string, Error> address(const Members& m, std::string_view key, std::string fallback) {
  std::string s;
  TRY_ASSIGN(s, m.string(key, std::move(fallback)));
  if (!is_bluetooth_address(s)) return base::fail(m.path(key) + ": \"" + s + "\" is not a Bluetooth address like e4:aa:ec:12:34:56");
  return base::ascii_to_lower(s);
}

// The id comes from the index, so distinct indexes give distinct ids.
AudioEndpointScenario default_endpoint(std::string name, AudioFlow flow, std::size_t index) {
  AudioEndpointScenario e;
  e.id = default_audio_endpoint_id(index, flow);
  e.name = std::move(name);
  e.flow = flow;
  return e;
}

base::Expected<WindowsVersion, Error> parse_system(const json::Value& v, WindowsVersion fallback) {
  auto members = Members::of(v, "system");
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  std::string text;
  // The fallback is the current version formatted as text, so an absent windowsVersion goes
  // through the same parse as a given one.
  TRY_ASSIGN(text, m.string("windowsVersion", format_windows_version(fallback)));
  auto version = parse_windows_version(text);
  if (!version) return base::fail(m.path("windowsVersion") + ": " + version.error());
  return *version;
}

base::Expected<AdapterScenario, Error> parse_adapter(const json::Value& v) {
  auto members = Members::of(v, "adapter");
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  AdapterScenario a;
  TRY_ASSIGN(a.local_address, address(m, "localAddress", a.local_address));
  std::string radio;
  // The radio defaults to "on"; the three names are matched case-sensitively.
  TRY_ASSIGN(radio, m.string("radio", "on"));
  if (radio == "on") {
    a.radio = RadioState::on;
  } else if (radio == "off") {
    a.radio = RadioState::off;
  } else if (radio == "absent") {
    a.radio = RadioState::absent;
  } else {
    return base::fail(m.path("radio") + ": expected \"on\", \"off\" or \"absent\"");
  }
  return a;
}

base::Expected<RemoteScenario, Error> parse_remote(const json::Value& v, std::size_t index) {
  auto members = Members::of(v, "remotes[" + std::to_string(index) + "]");
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  // Starting from default_remote(index) gives every member left out the default for that position:
  // a second remote without "key" becomes "rc2".
  RemoteScenario r = default_remote(index);
  TRY_ASSIGN(r.key, m.string("key", r.key));
  // An explicitly empty key is rejected; parse_scenario checks that keys are unique.
  if (r.key.empty()) return base::fail(m.path("key") + ": must not be empty");
  TRY_ASSIGN(r.name, m.string("name", r.name));
  TRY_ASSIGN(r.address, address(m, "address", r.address));
  TRY_ASSIGN(r.paired, m.boolean("paired", r.paired));
  TRY_ASSIGN(r.in_range, m.boolean("inRange", r.in_range));
  TRY_ASSIGN(r.advertising, m.boolean("advertising", r.advertising));
  // modelNumber and battery tell apart absent (keep the default), null (clear it) and a value.
  if (const json::Value* model = m.find("modelNumber")) {
    if (model->is_null()) {
      r.model_number.reset();
    } else if (model->is_string()) {
      r.model_number = *model->as_string();
    } else {
      return base::fail(m.path("modelNumber") + ": expected a string or null");
    }
  }
  if (const json::Value* battery = m.find("battery")) {
    if (battery->is_null()) {
      r.battery.reset();
    } else if (auto level = battery->as_u64(); level && *level <= 100) {
      r.battery = static_cast<std::uint8_t>(*level);
    } else {
      return base::fail(m.path("battery") + ": expected an integer 0..100 or null");
    }
  }
  return r;
}

// Stops at the first bad item; each item's index goes to parse_item for its error path and any
// defaults that depend on the position.
template <class T, class F>
base::Expected<std::vector<T>, Error> parse_list(const json::Value& v, std::string_view where, F parse_item) {
  const json::Array* items = v.as_array();
  if (items == nullptr) return base::fail(std::string(where) + ": expected an array");
  std::vector<T> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto item = parse_item((*items)[i], i);
    if (!item) return base::fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// An unsigned number as JSON gives it, or as a string of hexadecimal digits after "0x".
base::Expected<std::uint64_t, Error> number_or_hex(const Members& m, std::string_view key, std::uint64_t fallback,
                                                   std::uint64_t max) {
  // An absent member gives the fallback, which is not checked against max.
  const json::Value* v = m.find(key);
  if (v == nullptr) return fallback;
  std::optional<std::uint64_t> n;
  if (auto u = v->as_u64()) {
    n = *u;
  } else if (const std::string* text = v->as_string(); text && text->size() > 2 && text->size() <= 18 &&
                                                       (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X')) {
    std::uint64_t value = 0;
    bool ok = true;
    for (char c : std::string_view(*text).substr(2)) {
      const int d = base::hex_digit_value(c);
      ok = ok && d >= 0;
      value = value * 16 + static_cast<std::uint64_t>(d < 0 ? 0 : d);
    }
    if (ok) n = value;
  }
  // Negative or fractional numbers, other strings and values above max all get this error.
  if (!n || *n > max) return base::fail(m.path(key) + ": expected a number up to " + std::to_string(max) + " or \"0x...\"");
  return *n;
}

base::Expected<Guid, Error> guid_member(const Members& m, std::string_view key) {
  std::string text;
  TRY_ASSIGN(text, m.string(key, "00000000-0000-0000-0000-000000000000"));
  auto guid = Guid::parse(text);
  if (!guid) return base::fail(m.path(key) + ": expected a GUID like {86598FB9-66A2-463E-B9C2-AEB906D477AD}");
  return *guid;
}

base::Expected<InputMethodsScenario, Error> parse_input_methods(const json::Value& v) {
  auto members = Members::of(v, "inputMethods");
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  // Starts from the default profiles and active name, so either member can be given alone.
  InputMethodsScenario out = default_input_methods();
  if (const json::Value* list = m.find("profiles")) {
    TRY_ASSIGN(out.profiles, parse_list<InputProfileScenario>(*list, "inputMethods.profiles", [](const json::Value& item, std::size_t i) {
                   return parse_input_profile(item, "inputMethods.profiles[" + std::to_string(i) + "]");
                 }));
    std::set<std::string> names;
    for (std::size_t i = 0; i < out.profiles.size(); ++i) {
      if (!names.insert(out.profiles[i].name).second) {
        return base::fail("inputMethods.profiles[" + std::to_string(i) + "].name: \"" + out.profiles[i].name +
                          "\" is used twice");
      }
    }
    // When profiles are given but active is not, the first profile becomes active, or none for an
    // empty list, since the default active name may not be in the new list.
    if (!m.find("active")) out.active = out.profiles.empty() ? "" : out.profiles.front().name;
  }
  TRY_ASSIGN(out.active, m.string("active", out.active));
  // An empty active name is allowed; any other must name a listed profile. When only "active" is
  // given it is checked against the default profiles.
  if (!out.active.empty() && std::none_of(out.profiles.begin(), out.profiles.end(),
                                          [&](const InputProfileScenario& p) { return p.name == out.active; })) {
    return base::fail(m.path("active") + ": no profile is named \"" + out.active + "\"");
  }
  return out;
}

base::Expected<WetypeScenario, Error> parse_wetype(const json::Value& v) {
  auto members = Members::of(v, "wetype");
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  WetypeScenario w;
  TRY_ASSIGN(w.running, m.boolean("running", w.running));
  TRY_ASSIGN(w.exe, m.string("exe", w.exe));
  // exe may not be set to empty, while profile may be.
  if (w.exe.empty()) return base::fail(m.path("exe") + ": must not be empty");
  TRY_ASSIGN(w.profile, m.string("profile", w.profile));
  return w;
}

}  // namespace

// Starts from a plain InputProfileScenario, not a default profile; "name" has no usable fallback
// and must be given.
base::Expected<InputProfileScenario, std::string> parse_input_profile(const json::Value& v, std::string_view where) {
  auto members = Members::of(v, std::string(where));
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  InputProfileScenario p;
  TRY_ASSIGN(p.name, m.string("name", ""));
  if (p.name.empty()) return base::fail(m.path("name") + ": must not be empty");
  std::string type;
  TRY_ASSIGN(type, m.string("type", "inputProcessor"));
  if (type == "inputProcessor") {
    p.type = kTfProfileTypeInputProcessor;
  } else if (type == "keyboardLayout") {
    p.type = kTfProfileTypeKeyboardLayout;
  } else {
    return base::fail(m.path("type") + ": expected \"inputProcessor\" or \"keyboardLayout\"");
  }
  std::uint64_t number = 0;
  // langId takes a number or "0x..." up to 0xFFFF; hkl below takes any 64-bit value.
  TRY_ASSIGN(number, number_or_hex(m, "langId", kLangIdChinesePrc, 0xFFFF));
  p.langid = static_cast<LangId>(number);
  TRY_ASSIGN(p.clsid, guid_member(m, "clsid"));
  TRY_ASSIGN(p.profile, guid_member(m, "profile"));
  TRY_ASSIGN(p.hkl, number_or_hex(m, "hkl", 0, ~std::uint64_t{0}));
  TRY_ASSIGN(p.enabled, m.boolean("enabled", p.enabled));
  // The identifier that is needed follows the type: a text service needs a clsid other than
  // Guid{}, and a keyboard layout needs a nonzero hkl.
  if (p.type == kTfProfileTypeInputProcessor && p.clsid == Guid{}) {
    return base::fail(m.path("clsid") + ": a text service needs its CLSID");
  }
  if (p.type == kTfProfileTypeKeyboardLayout && p.hkl == 0) return base::fail(m.path("hkl") + ": a keyboard layout needs its HKL");
  return p;
}

// After "{0.0." render writes 0 and capture 1, and the suffix is index + 1 in twelve hex digits:
// capture at index 2 gives "{0.0.1.00000000}.{6d2e1a0c-51f4-4c7e-9b1a-000000000003}".
std::string default_audio_endpoint_id(std::size_t index, AudioFlow flow) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{0.0.%d.00000000}.{6d2e1a0c-51f4-4c7e-9b1a-%012zx}", flow == AudioFlow::render ? 0 : 1,
                index + 1);
  return std::string(buf);
}

base::Expected<AudioEndpointScenario, std::string> parse_audio_endpoint(const json::Value& v, std::string_view where,
                                                                        std::size_t index) {
  auto members = Members::of(v, std::string(where));
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  AudioEndpointScenario e;
  std::string flow;
  // The flow is read first because the default id depends on it.
  TRY_ASSIGN(flow, m.string("flow", "render"));
  if (flow == "render") {
    e.flow = AudioFlow::render;
  } else if (flow == "capture") {
    e.flow = AudioFlow::capture;
  } else {
    return base::fail(m.path("flow") + ": expected \"render\" or \"capture\"");
  }
  TRY_ASSIGN(e.id, m.string("id", default_audio_endpoint_id(index, e.flow)));
  if (e.id.empty()) return base::fail(m.path("id") + ": must not be empty");
  // The default name counts from 1: index 0 gives "Audio Endpoint 1".
  TRY_ASSIGN(e.name, m.string("name", "Audio Endpoint " + std::to_string(index + 1)));
  std::string state;
  TRY_ASSIGN(state, m.string("state", "active"));
  auto parsed_state = parse_endpoint_state(state);
  if (!parsed_state) {
    return base::fail(m.path("state") + ": expected \"active\", \"disabled\", \"notPresent\" or \"unplugged\"");
  }
  e.state = *parsed_state;
  TRY_ASSIGN(e.muted, m.boolean("muted", e.muted));
  if (const json::Value* level = m.find("level")) {
    auto value = level->as_f64();
    // The negated range test also rejects NaN, which fails every comparison.
    if (!value || !(*value >= 0.0 && *value <= 1.0)) return base::fail(m.path("level") + ": expected a number 0.0..1.0");
    e.level = *value;
  }
  TRY_ASSIGN(e.is_default, m.boolean("default", e.is_default));
  return e;
}

RemoteScenario default_remote(std::size_t index) {
  RemoteScenario r;
  // Keys count from 1: index 0 gives "rc1".
  r.key = "rc" + std::to_string(index + 1);
  // A Xiaomi RC001 as it appears to Windows: its LE name and its Device Information model.
  r.name = "小米蓝牙遥控器2";
  r.model_number = "RC001";
  char buf[18];
  // The last byte is 0x56 plus the index, masked to one byte: index 1 gives 57, and index 0xAA
  // wraps to 00. The 18-byte buffer holds the 17 characters and the terminator.
  std::snprintf(buf, sizeof buf, "e4:aa:ec:12:34:%02zx", (0x56 + index) & 0xFF);
  r.address = buf;
  return r;
}

InputProfileScenario wetype_profile() {
  InputProfileScenario p;
  p.name = "WeType";
  p.clsid = Guid::from_fields(0x86598FB9, 0x66A2, 0x463E, 0xB9C2AEB906D477ADull);
  p.profile = Guid::from_fields(0x607FDF85, 0xFCC8, 0x4DBD, 0xA36541296F980C9Cull);
  return p;
}

// Three profiles, two text services followed by one keyboard layout, with the second one active.
InputMethodsScenario default_input_methods() {
  InputMethodsScenario m;
  m.profiles.push_back(wetype_profile());
  InputProfileScenario pinyin;
  pinyin.name = "Microsoft Pinyin";
  pinyin.clsid = Guid::from_fields(0x81D4E9C9, 0x1D3B, 0x41BC, 0x9E6C4B40BF79E35Eull);
  pinyin.profile = Guid::from_fields(0xFA550B04, 0x5AD7, 0x411F, 0xA5ACCA038EC515D7ull);
  m.profiles.push_back(pinyin);
  InputProfileScenario us;
  us.name = "US";
  us.type = kTfProfileTypeKeyboardLayout;
  us.langid = kLangIdEnglishUs;
  us.hkl = 0x04090409;
  m.profiles.push_back(us);
  m.active = "Microsoft Pinyin";
  return m;
}

ForegroundApp default_foreground_app() {
  return ForegroundApp{"C:\\Windows\\System32\\notepad.exe", "Untitled - Notepad", "Notepad"};
}

// One remote at index 0 and three endpoints at indexes 0, 1 and 2, so their ids differ; two render
// and one captures.
Scenario default_scenario() {
  Scenario s;
  s.remotes.push_back(default_remote(0));
  s.audio_endpoints = {
      default_endpoint("Speakers", AudioFlow::render, 0),
      default_endpoint("CABLE Input (VB-Audio Virtual Cable)", AudioFlow::render, 1),
      default_endpoint("CABLE Output (VB-Audio Virtual Cable)", AudioFlow::capture, 2),
  };
  s.foreground = default_foreground_app();
  s.input_methods = default_input_methods();
  return s;
}

// Absent members become empty strings, not the default app's values.
base::Expected<ForegroundApp, std::string> parse_foreground_app(const json::Value& v, std::string_view where) {
  auto members = Members::of(v, std::string(where));
  if (!members) return base::fail(members.error());
  const Members& m = *members;
  ForegroundApp app;
  TRY_ASSIGN(app.exe, m.string("exe", ""));
  TRY_ASSIGN(app.title, m.string("title", ""));
  TRY_ASSIGN(app.class_name, m.string("class", ""));
  return app;
}

// Only known members are looked up, so unknown ones are ignored; sections are parsed in a fixed
// order, and the first that fails ends parsing.
base::Expected<Scenario, std::string> parse_scenario(const json::Value& doc) {
  if (!doc.is_object()) return base::fail(std::string("expected a JSON object"));
  Scenario s = default_scenario();
  const json::Object& o = *doc.as_object();
  if (const json::Value* v = o.find("system")) TRY_ASSIGN(s.windows_version, parse_system(*v, s.windows_version));
  if (const json::Value* v = o.find("adapter")) TRY_ASSIGN(s.adapter, parse_adapter(*v));
  if (const json::Value* v = o.find("remotes")) {
    // The given list replaces the default remote entirely; an empty array leaves no remotes.
    TRY_ASSIGN(s.remotes, parse_list<RemoteScenario>(*v, "remotes", parse_remote));
    std::set<std::string> keys;
    for (std::size_t i = 0; i < s.remotes.size(); ++i) {
      // Keys are compared exactly, case included, and the error names the later duplicate.
      if (!keys.insert(s.remotes[i].key).second) {
        return base::fail("remotes[" + std::to_string(i) + "].key: \"" + s.remotes[i].key + "\" is used twice");
      }
    }
  }
  if (const json::Value* v = o.find("audioEndpoints")) {
    TRY_ASSIGN(s.audio_endpoints, parse_list<AudioEndpointScenario>(*v, "audioEndpoints", [](const json::Value& item, std::size_t i) {
                   return parse_audio_endpoint(item, "audioEndpoints[" + std::to_string(i) + "]", i);
                 }));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < s.audio_endpoints.size(); ++i) {
      if (!ids.insert(s.audio_endpoints[i].id).second) {
        return base::fail("audioEndpoints[" + std::to_string(i) + "].id: \"" + s.audio_endpoints[i].id +
                          "\" is used twice");
      }
    }
  }
  if (const json::Value* v = o.find("foreground")) TRY_ASSIGN(s.foreground, parse_foreground_app(*v, "foreground"));
  if (const json::Value* v = o.find("inputMethods")) TRY_ASSIGN(s.input_methods, parse_input_methods(*v));
  if (const json::Value* v = o.find("wetype")) TRY_ASSIGN(s.wetype, parse_wetype(*v));
  if (const json::Value* v = o.find("launchRecord")) {
    // launchRecord must be a string; when it is absent the Scenario keeps its own value.
    if (!v->is_string()) return base::fail(std::string("launchRecord: expected a string"));
    s.launch_record = *v->as_string();
  }
  if (const json::Value* v = o.find("geolocation")) TRY_ASSIGN(s.geolocation, parse_geolocation_scenario(*v, "geolocation"));
  return s;
}

base::Expected<Scenario, std::string> parse_scenario_text(std::string_view text) {
  // A leading UTF-8 byte order mark is dropped before parsing.
  auto doc = json::parse(json::strip_utf8_bom(text));
  if (!doc) return base::fail(doc.error());
  return parse_scenario(*doc);
}

base::Expected<Scenario, std::string> load_scenario_file(const std::filesystem::path& path) {
  // Opened in binary so the parser gets the bytes unchanged.
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open for the message.
  if (!in) return base::fail("scenario " + path.string() + ": " + base::os_error_text(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // bad() signals a read error; reaching the end of the file is normal.
  if (in.bad()) return base::fail("scenario " + path.string() + ": cannot be read");
  auto s = parse_scenario_text(text.str());
  if (!s) return base::fail("scenario " + path.string() + ": " + s.error());
  return s;
}

// Values outside the enumerators fall back to the first name, as in endpoint_state_name.
std::string_view radio_state_name(RadioState state) {
  switch (state) {
    case RadioState::on: return "on";
    case RadioState::off: return "off";
    case RadioState::absent: return "absent";
  }
  return "on";
}

std::string_view audio_flow_name(AudioFlow flow) { return flow == AudioFlow::render ? "render" : "capture"; }

// The exact, case-sensitive inverse of endpoint_state_name; any other text gives nullopt.
std::optional<EndpointState> parse_endpoint_state(std::string_view text) {
  if (text == "active") return EndpointState::active;
  if (text == "disabled") return EndpointState::disabled;
  if (text == "notPresent") return EndpointState::not_present;
  if (text == "unplugged") return EndpointState::unplugged;
  return std::nullopt;
}

std::string_view endpoint_state_name(EndpointState state) {
  switch (state) {
    case EndpointState::active: return "active";
    case EndpointState::disabled: return "disabled";
    case EndpointState::not_present: return "notPresent";
    case EndpointState::unplugged: return "unplugged";
  }
  return "active";
}

}  // namespace quelto::winport
