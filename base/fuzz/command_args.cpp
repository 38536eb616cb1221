// Feeds arbitrary argument bodies to the command argument decoder, as the dispatcher gets
// them from the shell (the body parsed into the generic value), and checks what must hold
// whatever the input: every failure names its key and command and carries the reader's
// text, a missing required key gives exactly the missing-key text, an optional argument
// takes a missing key and null alike, and an argument decodes as its member value does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/tests/json_test_records.h"

namespace {

using namespace quelto::base::json;
using namespace quelto::base::json::test_records;

constexpr std::string_view kCommand = "fuzz_command_name";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void decode_one(const Value& args, std::string_view key) {
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(kCommand) + "`: ";
  auto decoded = decode_arg<T>(kCommand, key, args);
  const Value* member = args.get(key);
  if (member == nullptr) {
    if constexpr (quelto::base::json::detail::is_optional<T>) {
      check(decoded.has_value() && !decoded->has_value());
    } else {
      check(!decoded.has_value());
      check(decoded.error() == prefix + "command " + std::string(kCommand) + " missing required key " + std::string(key));
    }
    return;
  }
  auto direct = decode_value<T>(*member);
  check(decoded.has_value() == direct.has_value());
  if (!decoded) {
    check(decoded.error().rfind(prefix, 0) == 0);
    check(decoded.error().substr(prefix.size()) == direct.error());
    return;
  }
  if constexpr (quelto::base::json::detail::is_optional<T>) {
    if (member->is_null()) check(!decoded->has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = parse(text);
  if (!args) return 0;
  // The keys the front end sends, and the empty key.
  for (std::string_view key : {"enabled", "report", "deviceId", "hotkey", "modules", "revision", ""}) {
    decode_one<bool>(*args, key);
    decode_one<std::optional<bool>>(*args, key);
    decode_one<std::string>(*args, key);
    decode_one<std::optional<std::string>>(*args, key);
    decode_one<std::uint64_t>(*args, key);
    decode_one<Value>(*args, key);
    decode_one<Modules>(*args, key);
    decode_one<std::optional<KeyChord>>(*args, key);
    decode_one<ThemePreference>(*args, key);
    decode_one<std::vector<Position>>(*args, key);
  }
  return 0;
}
