// Feeds arbitrary bytes to the decoders of the mapping and profile records (a mapping set,
// one action, the profile document, a profile, the mapping configuration file) and checks
// what must hold whatever the input: a record that decodes from text decodes from the
// parsed value too, and a decoded record reads back, equal, from its compact and pretty
// encodings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/remote_profiles.h"

namespace {

using namespace quelto::base::json;
using namespace quelto::model;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A repeated key can make the text route pick a later alternative of an untagged entry
// than the value route, so with such entries only success is compared.
template <class T>
void decode_and_round_trip(std::string_view text, const Value* parsed, bool same_record) {
  auto from_text = decode_text<T>(text);
  if (!from_text) return;
  check(parsed != nullptr);
  auto from_value = decode_value<T>(*parsed);
  check(from_value.has_value());
  if (same_record) check(*from_value == *from_text);
  for (Style style : {Style::compact, Style::pretty}) {
    auto encoded = encode(*from_text, style);
    check(encoded.has_value());
    auto again = decode_text<T>(*encoded);
    check(again.has_value() && *again == *from_text);
  }
  auto tree = decode_value<T>(to_value(*from_text));
  check(tree.has_value() && *tree == *from_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(text);
  const Value* value = parsed ? &*parsed : nullptr;
  decode_and_round_trip<ButtonMappings>(text, value, false);
  decode_and_round_trip<ButtonAction>(text, value, true);
  decode_and_round_trip<ProfileStore>(text, value, false);
  decode_and_round_trip<Profile>(text, value, false);
  decode_and_round_trip<Scene>(text, value, false);
  decode_and_round_trip<ButtonMappingConfiguration>(text, value, false);
  return 0;
}
