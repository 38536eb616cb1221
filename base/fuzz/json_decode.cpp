// Feeds arbitrary bytes to the strict reader and to a few real record decoders, and checks
// what must hold whatever the input: the generic value reads back from its own text, a
// record that decodes from text decodes the same from the parsed value, and a decoded
// record reads back from its encoding.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/tests/json_test_records.h"

namespace {

using namespace quelto::base::json;
using namespace quelto::base::json::test_records;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whenever the text decodes, so does its parsed value, to the same record (a repeated
// record key fails only the text route, so the converse does not hold). Where an untagged
// union is inside, a repeated key can make the text take a later alternative than the
// value does, so only success is compared.
template <class T>
void decode_both_routes(std::string_view text, const Value* parsed, bool same_record, bool round_trip) {
  auto from_text = decode_text<T>(text);
  if (!from_text) return;
  check(parsed != nullptr);
  auto from_value = decode_value<T>(*parsed);
  check(from_value.has_value());
  if (same_record) check(*from_value == *from_text);
  if (round_trip) {
    auto encoded = encode(*from_text);
    check(encoded.has_value());
    auto again = decode_text<T>(*encoded);
    check(again.has_value() && *again == *from_text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(text);
  if (parsed) {
    auto written = to_compact(*parsed);
    check(written.has_value());
    auto reread = parse(*written);
    check(reread.has_value() && *reread == *parsed);
  }
  const Value* value = parsed ? &*parsed : nullptr;
  decode_both_routes<Wire>(text, value, false, true);
  decode_both_routes<Modules>(text, value, true, true);
  decode_both_routes<Position>(text, value, true, true);
  decode_both_routes<std::optional<KeyChord>>(text, value, true, true);
  // A 32-bit gain can read as infinite, which is written null: no round trip here.
  decode_both_routes<AppSettings>(text, value, true, false);
  return 0;
}
