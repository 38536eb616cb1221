/*
 * Recognises remote models from advertised names and model numbers, and converts wide buffers to
 * UTF-8. Names are trimmed and lower-cased with Unicode rules, then matched exactly against a
 * fixed table. Two table names map to unknown: they count as supported, but the model must come
 * from the model number or is_rc001_candidate.
 */
#include "quelto-windows/ble/model_names.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/unicode.h"

namespace quelto::windows {

using model::RemoteModel;

namespace {

struct NamedModel {
  std::string_view name;  // normalised
  RemoteModel model;
};

// Entries are stored already normalised because lookups compare them with the normalised input.
constexpr std::array<NamedModel, 10> kSupportedNames = {{
    {"小米蓝牙遥控器2", RemoteModel::rc001},
    {"xiaomi bluetooth remote 2", RemoteModel::rc001},
    {"小米蓝牙遥控器2 pro", RemoteModel::rc003},
    {"xiaomi bluetooth remote 2 pro", RemoteModel::rc003},
    {"arn9", RemoteModel::rc003},
    {"g10", RemoteModel::g10},
    {"t1-remote", RemoteModel::t1},
    {"bt keyboard", RemoteModel::q5},
    // These two names are used by more than one model: only the model number tells.
    {"mi rc", RemoteModel::unknown},
    {"小米蓝牙语音遥控器", RemoteModel::unknown},
}};

const NamedModel* find_supported(std::string_view name) {
  const std::string normalized = normalize_model_name(name);
  auto it = std::find_if(kSupportedNames.begin(), kSupportedNames.end(),
                         [&](const NamedModel& n) { return n.name == normalized; });
  // The table's names are all distinct, so the linear search's order does not affect the result.
  return it == kSupportedNames.end() ? nullptr : &*it;
}

}  // namespace

std::string normalize_model_name(std::string_view name) { return base::unicode_to_lower(base::unicode_trim(name)); }

bool is_supported_remote_name(std::string_view name) { return find_supported(name) != nullptr; }

RemoteModel remote_model_from_name(std::string_view name) {
  const NamedModel* n = find_supported(name);
  return n == nullptr ? RemoteModel::unknown : n->model;
}

bool is_rc001_candidate(const model::PairedRemoteCandidate& candidate) {
  if (candidate.model == RemoteModel::rc001) return true;
  // A candidate with any other known model is never taken as rc001, whatever its name.
  if (candidate.model != RemoteModel::unknown) return false;
  const std::string normalized = normalize_model_name(candidate.name);
  return normalized == "mi rc" || normalized == "小米蓝牙语音遥控器";
}

std::optional<RemoteModel> remote_model_from_model_number(std::string_view model_number) {
  // Model numbers are ASCII; only the trim needs Unicode rules.
  std::string text = base::unicode_trim(model_number);
  // Only ASCII a–z is upper-cased; other bytes, including UTF-8 sequences, pass through unchanged.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  if (text == "G10") return RemoteModel::g10;
  if (text == "RC001") return RemoteModel::rc001;
  if (text == "RC003") return RemoteModel::rc003;
  // Exact matches are tried first; this last test accepts the text anywhere, so a number with
  // extra characters around it still maps to rc003.
  if (text.find("ARN9") != std::string::npos) return RemoteModel::rc003;
  return std::nullopt;
}

bool is_virtual_cable_name(std::string_view name) {
  const std::string normalized = normalize_model_name(name);
  return normalized.find("cable input") != std::string::npos ||
         normalized.find("vb-audio virtual cable") != std::string::npos;
}

std::string wide_buffer_to_string(std::span<const char16_t> buffer) {
  const std::size_t limit = std::min(buffer.size(), kWideBufferMaxUnits);
  std::size_t end = 0;
  while (end < limit && buffer[end] != u'\0') ++end;
  return base::utf16_to_utf8(std::u16string_view(buffer.data(), end));
}

}  // namespace quelto::windows
