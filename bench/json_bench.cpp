// JSON through the generic value and through records: a realistic settings.json and a
// profile store of about 1 MiB, written in both text forms and read back, as bytes per
// second of text; and a list of button-mapping sets decoded straight into records.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "quelto-model/app_settings.h"
#include "quelto-model/button_mappings.h"

namespace quelto::base::json {
namespace {

// The document has 30 usage entries; entry 2, for example, gives 40 + 14 = 54 presses, 3 + 2 = 5
// sessions and 25.25 seconds.
Value settings_document() {
  Object content;
  content.set("transcription", true);
  content.set("ai_reply", true);
  content.set("software_status", false);
  content.set("key_scene", true);

  Object days;
  for (int day = 1; day <= 30; ++day) {
    // The formatted key is 10 characters, which fits in 16 bytes with the terminator.
    char key[16];
    std::snprintf(key, sizeof key, "2024-05-%02d", day);
    Object usage;
    usage.set("button_presses", 40 + day * 7);
    usage.set("voice_sessions", 3 + day % 5);
    usage.set("voice_seconds", 12.5 * day + 0.25);
    days.set(key, std::move(usage));
  }
  Object statistics;
  statistics.set("days", std::move(days));

  Object s;
  s.set("schema_version", 3);
  s.set("selected_remote_id", "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56");
  s.set("audio_endpoint_id", "{0.0.0.00000000}.{5f4e3b2a-1c0d-4e9f-8a7b-6c5d4e3f2a1b}");
  s.set("audio_endpoint_name", "CABLE Input (VB-Audio Virtual Cable)");
  s.set("gain_db", 0.0f);
  s.set("voice_trigger_mode", "hold");
  s.set("launch_at_login", true);
  s.set("subtitle_enabled", true);
  s.set("ai_capsule_content", std::move(content));
  s.set("open_window_at_launch", true);
  s.set("check_prerelease_updates", false);
  s.set("theme_preference", "dark");
  s.set("usage_statistics", std::move(statistics));
  return Value(std::move(s));
}

// There are 17 buttons with 3 cells each, so every mapping set holds 51 actions.
constexpr const char* kButtons[] = {
    "back", "ok", "tv", "home", "right", "left", "down", "up", "menu", "power", "volume_mute",
    "volume_up", "volume_down", "page_up", "page_down", "delete", "play_pause"};
constexpr const char* kKeys[] = {"control", "shift", "alt", "left_windows", "a", "c", "v", "z", "f5", "tab", "enter", "space"};

// seed % 4 picks the action: 0 is disabled, 3 is a mouse click, and 1 or 2 is a shortcut of seed %
// 3 + 1 keys, taken from kKeys at (seed + 5k) mod 12. Seed 5, for example, gives keys 5, 10 and 3:
// "c", "enter" and "left_windows".
Value action(int seed) {
  Object a;
  switch (seed % 4) {
    case 0:
      a.set("type", "disabled");
      break;
    case 3:
      a.set("type", "mouse_click");
      a.set("kind", "left");
      break;
    default: {
      Array keys;
      for (int k = 0; k <= seed % 3; ++k) keys.emplace_back(kKeys[(seed + k * 5) % std::size(kKeys)]);
      Object chord;
      chord.set("keys", std::move(keys));
      a.set("type", "shortcut");
      a.set("chord", std::move(chord));
    }
  }
  return Value(std::move(a));
}

Value scene(int profile, int index) {
  Object actions;
  // The seed depends on both the profile and the scene, so scenes differ; profile 1, scene 2
  // starts at 131 + 34 = 165 and moves forward by 3 per button.
  int seed = profile * 131 + index * 17;
  for (const char* button : kButtons) {
    Object cells;
    cells.set("single", action(seed++));
    cells.set("double", action(seed++));
    cells.set("long", action(seed++));
    actions.set(button, std::move(cells));
  }
  Object mappings;
  mappings.set("enabled", true);
  mappings.set("actions", std::move(actions));

  Object vox;
  vox.set("single", "toggle_ai");
  vox.set("double", "open_mivora");
  vox.set("long", "none");

  Object s;
  s.set("id", "scene-" + std::to_string(index));
  s.set("name", index == 0 ? std::string("全局") : "场景 " + std::to_string(index));
  s.set("mappings", std::move(mappings));
  s.set("vox", std::move(vox));
  // Only scenes after the first carry overrides and, in profile(), a rule.
  if (index != 0) {
    Object overrides;
    overrides.set("ok", Array{Value("single"), Value("long")});
    s.set("overrides", std::move(overrides));
  }
  return Value(std::move(s));
}

// A profile has `scenes` scenes and scenes − 1 rules; a rule is disabled when its index is a
// multiple of 3, and its windowClass is empty when the index is odd.
Value profile(int model, int scenes) {
  Array scene_list;
  Array rules;
  for (int i = 0; i < scenes; ++i) {
    scene_list.push_back(scene(model, i));
    if (i == 0) continue;
    Object rule;
    rule.set("id", "rule-" + std::to_string(i));
    rule.set("name", "规则 " + std::to_string(i));
    rule.set("enabled", i % 3 != 0);
    rule.set("executable", "C:\\Program Files\\App" + std::to_string(i) + "\\app.exe");
    rule.set("windowClass", i % 2 ? "" : "Chrome_WidgetWin_1");
    rule.set("scene", "scene-" + std::to_string(i));
    rules.push_back(Value(std::move(rule)));
  }
  Object p;
  p.set("revision", 17 + model);
  p.set("activeScene", "scene-0");
  p.set("locked", false);
  p.set("fallbackScene", "scene-0");
  p.set("scenes", std::move(scene_list));
  p.set("rules", std::move(rules));
  return Value(std::move(p));
}

// Profiles of six remote models, sized so the compact text is about 1 MiB.
Value mapping_document() {
  Object profiles;
  const char* models[] = {"RC001", "RC002", "G10", "Q5", "VOX3", "MI_TV"};
  // Six profiles of 60 scenes give 360 scenes and 354 rules.
  for (int m = 0; m < 6; ++m) profiles.set(models[m], profile(m, 60));
  Object store;
  store.set("version", 2);
  store.set("profiles", std::move(profiles));
  return Value(std::move(store));
}

void write_benchmark(benchmark::State& state, const Value& doc, Style style) {
  // Both encoders must share a signature so that one function pointer can hold either.
  auto encode = style == Style::compact ? to_compact : to_pretty;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encode(doc);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    // Every iteration encodes the same document, so the size from the last one stands for all of
    // them in the byte rate.
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

const Value& settings() {
  // Function-local statics build each document once, on first use; the benchmarks call these
  // before their timed loops, so building is never timed.
  static const Value v = settings_document();
  return v;
}

const Value& mappings() {
  static const Value v = mapping_document();
  return v;
}

void BM_WriteSettingsCompact(benchmark::State& state) { write_benchmark(state, settings(), Style::compact); }
void BM_WriteSettingsPretty(benchmark::State& state) { write_benchmark(state, settings(), Style::pretty); }
void BM_WriteMappingsCompact(benchmark::State& state) { write_benchmark(state, mappings(), Style::compact); }
void BM_WriteMappingsPretty(benchmark::State& state) { write_benchmark(state, mappings(), Style::pretty); }

std::string text_of(const Value& doc, Style style) {
  auto text = style == Style::compact ? to_compact(doc) : to_pretty(doc);
  // If encoding fails the text is empty.
  return text ? std::move(*text) : std::string();
}

void parse_benchmark(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = parse(text);
    if (!value) {
      state.SkipWithError(value.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(&*value);
  }
  // The rate counts bytes of input text, iterations × text size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

template <class T>
void decode_benchmark(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // decode_text goes from text straight to T, with no generic Value in between.
    auto record = decode_text<T>(text);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(&*record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// 300 button-mapping sets (the records of button-mappings.json), about 1 MiB of pretty text.
std::string mapping_sets_text() {
  Array sets;
  // 300 sets × 51 actions gives 15,300 actions; every fifth set, where i % 5 == 0, is disabled,
  // which makes 60 sets.
  for (int i = 0; i < 300; ++i) {
    Object actions;
    int seed = i * 7;
    for (const char* button : kButtons) {
      Object cells;
      cells.set("single", action(seed++));
      cells.set("double", action(seed++));
      cells.set("long", action(seed++));
      actions.set(button, std::move(cells));
    }
    Object set;
    set.set("enabled", i % 5 != 0);
    set.set("actions", std::move(actions));
    sets.push_back(Value(std::move(set)));
  }
  return text_of(Value(std::move(sets)), Style::pretty);
}

void BM_ParseSettings(benchmark::State& state) {
  // The text is encoded once per process, when this benchmark first runs, outside the timed loop.
  static const std::string text = text_of(settings(), Style::pretty);
  parse_benchmark(state, text);
}
void BM_ParseMappingsCompact(benchmark::State& state) {
  static const std::string text = text_of(mappings(), Style::compact);
  parse_benchmark(state, text);
}
void BM_ParseMappingsPretty(benchmark::State& state) {
  static const std::string text = text_of(mappings(), Style::pretty);
  parse_benchmark(state, text);
}
void BM_DecodeSettingsRecord(benchmark::State& state) {
  static const std::string text = text_of(settings(), Style::pretty);
  decode_benchmark<model::AppSettings>(state, text);
}
void BM_DecodeMappingSetRecords(benchmark::State& state) {
  static const std::string text = mapping_sets_text();
  // The top-level array decodes into a vector, one ButtonMappings per set.
  decode_benchmark<std::vector<model::ButtonMappings>>(state, text);
}

BENCHMARK(BM_WriteSettingsCompact);
BENCHMARK(BM_WriteSettingsPretty);
BENCHMARK(BM_WriteMappingsCompact);
BENCHMARK(BM_WriteMappingsPretty);
BENCHMARK(BM_ParseSettings);
BENCHMARK(BM_ParseMappingsCompact);
BENCHMARK(BM_ParseMappingsPretty);
BENCHMARK(BM_DecodeSettingsRecord);
BENCHMARK(BM_DecodeMappingSetRecords);

}  // namespace
}  // namespace quelto::base::json

BENCHMARK_MAIN();
