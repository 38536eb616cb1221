/*
 * Simulates the Windows registry API over one JSON file: each call takes the mutex, checks the
 * injected failure for its call kind, reloads the whole store from the file, works on it in memory
 * and, when it changed something, saves the whole store back. Key paths are kept as the root's
 * full name plus non-empty components and matched ignoring ASCII case, so "HKCU\\software\\\\X"
 * and "HKEY_CURRENT_USER\\Software\\X" name one key. A RegistryKey carries only a path and an
 * access mask, and the access is checked by each later call, not on opening. The read, write and
 * erase entry points serve tests and the control ops registered at the end, and injected failures
 * never reach them.
 */
#include "winport/registry.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "base/paths.h"
#include "winport/shell.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/registry_sim.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Root names as they head every stored key path; the short forms are accepted only by
// split_full_path.
constexpr std::string_view kCurrentUser = "HKEY_CURRENT_USER";
constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";

// Any root other than local_machine maps to the current user.
std::string_view root_name(RegistryRoot root) {
  return root == RegistryRoot::local_machine ? kLocalMachine : kCurrentUser;
}

// Every key and value name comparison goes through here, so case is ignored for ASCII letters
// only.
bool same_name(std::string_view a, std::string_view b) { return base::equals_ignoring_ascii_case(a, b); }

// Splits at backslashes and drops empty parts: "\\Software\\\\Quelto\\" gives ["Software",
// "Quelto"], and an empty or all-backslash path gives no parts.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t at = path.find('\\');
    const std::string_view part = path.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return parts;
}

// Joins only the first `count` parts, which lets callers build each ancestor in turn: with parts
// ["A", "B"], count 1 gives "ROOT\\A", count 2 gives "ROOT\\A\\B" and count 0 gives the root
// alone.
std::string join_under(std::string_view root, const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out(root);
  for (std::size_t i = 0; i < count; ++i) {
    out += '\\';
    out += parts[i];
  }
  return out;
}

// The full path of `subkey` under `root`, with empty components dropped.
std::string full_path(RegistryRoot root, std::string_view subkey) {
  const auto parts = components(subkey);
  return join_under(root_name(root), parts, parts.size());
}

// A full path as the tests and control ops write it: its root's full name and the
// components below it; nullopt when its root is unknown.
struct SplitPath {
  std::string_view root;
  std::vector<std::string_view> parts;
};
// The first component must be a root in full or short form, in any case: "hkcu\\Software" gives
// root HKEY_CURRENT_USER and parts ["Software"]. An empty path or any other first component gives
// nullopt.
std::optional<SplitPath> split_full_path(std::string_view key_path) {
  auto parts = components(key_path);
  if (parts.empty()) return std::nullopt;
  std::string_view root;
  if (same_name(parts.front(), kCurrentUser) || same_name(parts.front(), "HKCU")) {
    root = kCurrentUser;
  } else if (same_name(parts.front(), kLocalMachine) || same_name(parts.front(), "HKLM")) {
    root = kLocalMachine;
  } else {
    return std::nullopt;
  }
  // The root is returned as the canonical constant, so joining the parts gives the same spelling
  // that full_path produces.
  parts.erase(parts.begin());
  return SplitPath{root, std::move(parts)};
}

}  // namespace

// --- Names ------------------------------------------------------------------------------

std::string registry_type_name(RegistryType type) {
  // Unnamed values fall through to their decimal number (type 20 gives "20"), which
  // registry_type_from_name reads back.
  switch (type) {
    case RegistryType::none:
      return "REG_NONE";
    case RegistryType::sz:
      return "REG_SZ";
    case RegistryType::expand_sz:
      return "REG_EXPAND_SZ";
    case RegistryType::binary:
      return "REG_BINARY";
    case RegistryType::dword:
      return "REG_DWORD";
    case RegistryType::dword_big_endian:
      return "REG_DWORD_BIG_ENDIAN";
    case RegistryType::link:
      return "REG_LINK";
    case RegistryType::multi_sz:
      return "REG_MULTI_SZ";
    case RegistryType::qword:
      return "REG_QWORD";
  }
  return std::to_string(static_cast<std::uint32_t>(type));
}

// Names are matched exactly, case included; anything else must be plain decimal digits.
std::optional<RegistryType> registry_type_from_name(std::string_view name) {
  static constexpr RegistryType kNamed[] = {
      RegistryType::none,   RegistryType::sz,       RegistryType::expand_sz,
      RegistryType::binary, RegistryType::dword,    RegistryType::dword_big_endian,
      RegistryType::link,   RegistryType::multi_sz, RegistryType::qword};
  for (RegistryType t : kNamed) {
    if (registry_type_name(t) == name) return t;
  }
  // Ten digits at most cannot overflow 64 bits, so the loop needs no overflow check; the range
  // test below then rejects values such as "4294967296" that do not fit 32 bits.
  if (name.empty() || name.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<RegistryType>(n);
}

std::string_view registry_op_name(RegistryOp op) {
  switch (op) {
    case RegistryOp::open_key:
      return "open_key";
    case RegistryOp::create_key:
      return "create_key";
    case RegistryOp::enum_key:
      return "enum_key";
    case RegistryOp::query_value_info:
      return "query_value_info";
    case RegistryOp::query_value:
      return "query_value";
    case RegistryOp::set_value:
      return "set_value";
    case RegistryOp::delete_value:
      return "delete_value";
  }
  // Reached only for a value outside the enumerators.
  return "open_key";
}

// The exact, case-sensitive inverse of registry_op_name for its seven calls.
std::optional<RegistryOp> registry_op_from_name(std::string_view name) {
  for (RegistryOp op : {RegistryOp::open_key, RegistryOp::create_key, RegistryOp::enum_key, RegistryOp::query_value_info,
                        RegistryOp::query_value, RegistryOp::set_value, RegistryOp::delete_value}) {
    if (registry_op_name(op) == name) return op;
  }
  return std::nullopt;
}

// --- Text -------------------------------------------------------------------------------

std::vector<std::uint8_t> registry_sz_data(std::string_view utf8) {
  // Encodes as UTF-16LE with a terminating NUL unit, so "ab" becomes the six bytes 61 00 62 00 00
  // 00.
  std::u16string units = base::utf8_to_utf16(utf8);
  units.push_back(u'\0');
  return base::utf16le_bytes(units);
}

// Decodes UTF-16LE without removing terminators; callers that want bare text trim the trailing
// NULs themselves.
std::string registry_data_as_text(std::span<const std::uint8_t> data) {
  return base::utf16_to_utf8(base::utf16le_units(data));
}

// --- RegistryKey ------------------------------------------------------------------------

RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : path_(std::move(other.path_)), access_(other.access_), open_(std::exchange(other.open_, false)) {}

// The moved-from key is left with open_ false, so only one object holds the key open.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    access_ = other.access_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

// --- Registry ---------------------------------------------------------------------------

Registry::Registry(fs::path file) : file_(std::move(file)) {}

// Must be called with m_ held. A failure set with a key path applies only to calls whose
// normalized path matches it ignoring case; one without a path applies to every call of its kind.
// With remaining 2, the first call leaves 1, the second leaves 0 and erases the entry, so the
// third call goes through; with no count it fires until cleared.
std::optional<std::uint32_t> Registry::take_failure_locked(RegistryOp op, std::string_view key_path) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  if (!it->second.key_path.empty() && !same_name(it->second.key_path, key_path)) return std::nullopt;
  const std::uint32_t code = it->second.code;
  if (it->second.remaining && --*it->second.remaining <= 0) failures_.erase(it);
  return code;
}

void Registry::inject_failure(RegistryOp op, std::uint32_t code, std::optional<int> times, std::string key_path) {
  if (!key_path.empty()) {
    // The form the calls compare with: the root's full name, no empty components.
    if (auto split = split_full_path(key_path)) key_path = join_under(split->root, split->parts, split->parts.size());
  }
  std::lock_guard g(m_);
  // A success code or a non-positive count clears the failure of that kind instead of setting one.
  if (code == kErrorSuccess || (times && *times <= 0)) {
    failures_.erase(op);
    return;
  }
  // Replaces any earlier failure of the same kind.
  failures_[op] = Failure{code, times, std::move(key_path)};
}

void Registry::clear_failures() {
  std::lock_guard g(m_);
  failures_.clear();
}

// The store file: {"<key path>": {"<value name>": {"type": N, "data": "<hex>"}}}.
base::Expected<Registry::Store, std::uint32_t> Registry::load_locked() const {
  // With no file path every load is empty and every save fails, so nothing persists.
  Store store;
  if (file_.empty()) return store;
  auto text = base::read_whole_file(file_);
  if (!text) {
    // No file yet (or no folder for it) is an empty registry.
    const std::uint32_t code = text.error().code;
    if (code == base::kErrorFileNotFound || code == base::kErrorPathNotFound) return store;
    // Any other read error fails the calling op with a generic I/O code.
    return base::fail(kErrorRegistryIoFailed);
  }
  auto doc = json::parse(*text);
  // If the file is not an object mapping key paths to objects of values, every call reports the
  // store as corrupt.
  if (!doc || !doc->is_object()) return base::fail(kErrorRegistryCorrupt);
  for (const auto& [path, values] : *doc->as_object()) {
    if (!values.is_object()) return base::fail(kErrorRegistryCorrupt);
    Key key{path, {}};
    for (const auto& [name, entry] : *values.as_object()) {
      const json::Value* type = entry.get("type");
      const json::Value* data = entry.get("data");
      // "type" must be an integer that fits 32 bits and "data" a string of hex bytes; one bad
      // entry makes the whole store corrupt rather than being skipped.
      if (type == nullptr || data == nullptr || !data->is_string()) return base::fail(kErrorRegistryCorrupt);
      auto number = type->as_u64();
      auto bytes = base::parse_hex_bytes(*data->as_string());
      if (!number || *number > 0xFFFFFFFFu || !bytes) return base::fail(kErrorRegistryCorrupt);
      key.values.push_back(Value{name, RegistryValue{static_cast<RegistryType>(*number), std::move(*bytes)}});
    }
    store.keys.push_back(std::move(key));
  }
  return store;
}

// Must be called with m_ held; rewrites the whole store, not just the changed key. Returns
// kErrorSuccess or kErrorRegistryIoFailed, never the underlying OS error.
std::uint32_t Registry::save_locked(const Store& store) const {
  if (file_.empty()) return kErrorRegistryIoFailed;
  json::Object doc;
  for (const Key& key : store.keys) {
    json::Object values;
    for (const Value& v : key.values) {
      json::Object entry;
      entry.set("type", static_cast<std::uint32_t>(v.value.type));
      entry.set("data", base::format_hex_bytes(v.value.data));
      values.set(v.name, std::move(entry));
    }
    doc.set(key.path, std::move(values));
  }
  auto text = json::to_pretty(json::Value(std::move(doc)));
  if (!text) return kErrorRegistryIoFailed;
  // The parent folder is created first so that the first save on a fresh machine works; the atomic
  // write keeps a reader from seeing a half-written file.
  if (!base::create_private_directories(file_.parent_path())) return kErrorRegistryIoFailed;
  if (!base::write_file_atomic(file_, *text)) return kErrorRegistryIoFailed;
  return kErrorSuccess;
}

namespace {

// Linear, case-insensitive search that returns the first match or a null pointer of the element
// pointer type, const when `keys` is const.
template <class Keys>
auto* find_key(Keys& keys, std::string_view path) {
  for (auto& key : keys) {
    if (same_name(key.path, path)) return &key;
  }
  return static_cast<decltype(&keys.front())>(nullptr);
}

template <class Values>
auto* find_value(Values& values, std::string_view name) {
  for (auto& v : values) {
    if (same_name(v.name, name)) return &v;
  }
  return static_cast<decltype(&values.front())>(nullptr);
}

// Roots count as existing without an entry, since the store lists a root only once it holds a
// value.
bool is_root(std::string_view path) { return same_name(path, kCurrentUser) || same_name(path, kLocalMachine); }

}  // namespace

// The failure is checked before the store is read, so an injected failure wins even over a corrupt
// file. Only the key's existence is checked here; `access` is stored in the key and checked by
// later calls.
base::Expected<RegistryKey, std::uint32_t> Registry::open_key(RegistryRoot root, std::string_view subkey,
                                                              std::uint32_t access) {
  const std::string path = full_path(root, subkey);
  std::lock_guard g(m_);
  if (auto code = take_failure_locked(RegistryOp::open_key, path)) return base::fail(*code);
  auto store = load_locked();
  if (!store) return base::fail(store.error());
  if (!is_root(path) && find_key(store->keys, path) == nullptr) return base::fail(base::kErrorFileNotFound);
  return RegistryKey(path, access);
}

base::Expected<RegistryKey, std::uint32_t> Registry::create_key(RegistryRoot root, std::string_view subkey,
                                                                std::uint32_t access) {
  std::lock_guard g(m_);
  // Failures are matched against the full normalized path, as in open_key.
  if (auto code = take_failure_locked(RegistryOp::create_key, full_path(root, subkey))) return base::fail(*code);
  auto store = load_locked();
  if (!store) return base::fail(store.error());
  const auto parts = components(subkey);
  bool created = false;
  // Adds every missing ancestor: for "Software\\Quelto" under HKCU with neither present, it adds
  // "HKEY_CURRENT_USER\\Software" and then "HKEY_CURRENT_USER\\Software\\Quelto". Since n starts
  // at 1 the root is never added, and an empty subkey creates nothing and returns the root.
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    std::string path = join_under(root_name(root), parts, n);
    if (find_key(store->keys, path) == nullptr) {
      store->keys.push_back(Key{std::move(path), {}});
      created = true;
    }
  }
  // Nothing is written when every key already existed, so create_key on an existing key leaves the
  // file untouched.
  if (created) {
    if (std::uint32_t code = save_locked(*store); code != kErrorSuccess) return base::fail(code);
  }
  return RegistryKey(full_path(root, subkey), access);
}

base::Expected<std::string, std::uint32_t> Registry::enum_key(const RegistryKey& key, std::uint32_t index,
                                                            std::size_t name_capacity) {
  std::lock_guard g(m_);
  // The checks run in the order injected failure, handle, access, store, so an injected failure is
  // returned even for an invalid key.
  if (auto code = take_failure_locked(RegistryOp::enum_key, key.path_)) return base::fail(*code);
  if (!key.valid()) return base::fail(kErrorInvalidHandle);
  if ((key.access_ & kKeyEnumerateSubKeys) == 0) return base::fail(base::kErrorAccessDenied);
  auto store = load_locked();
  if (!store) return base::fail(store.error());
  // The direct subkeys, also those only a deeper key of the store implies.
  const auto own = components(key.path_);
  const std::size_t depth = own.size();
  std::vector<std::string> names;
  for (const Key& k : store->keys) {
    const auto parts = components(k.path);
    // A key at or above this depth cannot be a child.
    if (parts.size() <= depth) continue;
    bool under = true;
    for (std::size_t i = 0; i < depth && under; ++i) under = same_name(parts[i], own[i]);
    if (!under) continue;
    const std::string_view name = parts[depth];
    // Of names that differ only in case, the spelling met first in store order is kept.
    const bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, name); });
    if (!seen) names.emplace_back(name);
  }
  // Sorting by lower-cased name fixes the order of the indexes; each call reloads the store, so
  // indexes shift if keys are added between calls.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return base::ascii_to_lower(a) < base::ascii_to_lower(b);
  });
  if (index >= names.size()) return base::fail(kErrorNoMoreItems);
  // name_capacity counts UTF-16 units including the terminator: "Quelto" needs 7, so a capacity of
  // 6 gives kErrorMoreData.
  if (base::utf8_to_utf16(names[index]).size() + 1 > name_capacity) return base::fail(kErrorMoreData);
  return names[index];
}

base::Expected<RegistryValueInfo, std::uint32_t> Registry::query_value_info(const RegistryKey& key,
                                                                            std::string_view name) {
  std::lock_guard g(m_);
  if (auto code = take_failure_locked(RegistryOp::query_value_info, key.path_)) return base::fail(*code);
  if (!key.valid()) return base::fail(kErrorInvalidHandle);
  if ((key.access_ & kKeyQueryValue) == 0) return base::fail(base::kErrorAccessDenied);
  auto store = load_locked();
  if (!store) return base::fail(store.error());
  Key* k = find_key(store->keys, key.path_);
  const Value* v = k != nullptr ? find_value(k->values, name) : nullptr;
  if (v == nullptr) return base::fail(base::kErrorFileNotFound);
  // The size is the stored data length in bytes.
  return RegistryValueInfo{v->value.type, static_cast<std::uint32_t>(v->value.data.size())};
}

base::Expected<RegistryValue, std::uint32_t> Registry::query_value(const RegistryKey& key, std::string_view name,
                                                                   std::size_t capacity) {
  std::lock_guard g(m_);
  if (auto code = take_failure_locked(RegistryOp::query_value, key.path_)) return base::fail(*code);
  if (!key.valid()) return base::fail(kErrorInvalidHandle);
  if ((key.access_ & kKeyQueryValue) == 0) return base::fail(base::kErrorAccessDenied);
  auto store = load_locked();
  if (!store) return base::fail(store.error());
  Key* k = find_key(store->keys, key.path_);
  const Value* v = k != nullptr ? find_value(k->values, name) : nullptr;
  if (v == nullptr) return base::fail(base::kErrorFileNotFound);
  // capacity is in bytes; a value of exactly capacity bytes fits.
  if (v->value.data.size() > capacity) return base::fail(kErrorMoreData);
  return v->value;
}

std::uint32_t Registry::set_value(const RegistryKey& key, std::string_view name, RegistryType type,
                                  std::span<const std::uint8_t> data) {
  std::lock_guard g(m_);
  if (auto code = take_failure_locked(RegistryOp::set_value, key.path_)) return *code;
  if (!key.valid()) return kErrorInvalidHandle;
  if ((key.access_ & kKeySetValue) == 0) return base::kErrorAccessDenied;
  auto store = load_locked();
  if (!store) return store.error();
  Key* k = find_key(store->keys, key.path_);
  if (k == nullptr) {
    // The root, which the store only lists once it holds a value.
    store->keys.push_back(Key{key.path_, {}});
    k = &store->keys.back();
  }
  RegistryValue value{type, std::vector<std::uint8_t>(data.begin(), data.end())};
  // A replaced value keeps the spelling of its original name; only its type and data change.
  if (Value* v = find_value(k->values, name)) {
    v->value = std::move(value);
  } else {
    k->values.push_back(Value{std::string(name), std::move(value)});
  }
  // The store is saved even when the data did not change.
  return save_locked(*store);
}

std::uint32_t Registry::delete_value(const RegistryKey& key, std::string_view name) {
  std::lock_guard g(m_);
  if (auto code = take_failure_locked(RegistryOp::delete_value, key.path_)) return *code;
  if (!key.valid()) return kErrorInvalidHandle;
  if ((key.access_ & kKeySetValue) == 0) return base::kErrorAccessDenied;
  auto store = load_locked();
  if (!store) return store.error();
  Key* k = find_key(store->keys, key.path_);
  if (k == nullptr || find_value(k->values, name) == nullptr) return base::kErrorFileNotFound;
  // Removes every value whose name matches ignoring case, not only the one found.
  std::erase_if(k->values, [&](const Value& v) { return same_name(v.name, name); });
  return save_locked(*store);
}

// A path with an unrecognized root reads as file not found; a missing key or value is no error but
// an empty optional. No injected failure applies here.
base::Expected<std::optional<RegistryValue>, std::uint32_t> Registry::read(std::string_view key_path,
                                                                           std::string_view name) const {
  auto split = split_full_path(key_path);
  if (!split) return base::fail(base::kErrorFileNotFound);
  std::lock_guard g(m_);
  auto store = load_locked();
  if (!store) return base::fail(store.error());
  const Key* k = find_key(store->keys, join_under(split->root, split->parts, split->parts.size()));
  const Value* v = k != nullptr ? find_value(k->values, name) : nullptr;
  if (v == nullptr) return std::optional<RegistryValue>();
  return std::optional<RegistryValue>(v->value);
}

std::uint32_t Registry::write(std::string_view key_path, std::string_view name, RegistryValue value) {
  auto split = split_full_path(key_path);
  if (!split) return base::kErrorFileNotFound;
  std::lock_guard g(m_);
  auto store = load_locked();
  if (!store) return store.error();
  // Adds each missing ancestor and the key itself, as create_key does.
  for (std::size_t n = 1; n <= split->parts.size(); ++n) {
    std::string path = join_under(split->root, split->parts, n);
    if (find_key(store->keys, path) == nullptr) store->keys.push_back(Key{std::move(path), {}});
  }
  const std::string path = join_under(split->root, split->parts, split->parts.size());
  Key* k = find_key(store->keys, path);
  // Reached only when the path has no components below the root: the loop above adds nothing, and
  // the root gets its entry here.
  if (k == nullptr) {
    store->keys.push_back(Key{path, {}});
    k = &store->keys.back();
  }
  if (Value* v = find_value(k->values, name)) {
    v->value = std::move(value);
  } else {
    k->values.push_back(Value{std::string(name), std::move(value)});
  }
  return save_locked(*store);
}

std::uint32_t Registry::erase(std::string_view key_path, std::string_view name) {
  auto split = split_full_path(key_path);
  if (!split) return base::kErrorFileNotFound;
  std::lock_guard g(m_);
  auto store = load_locked();
  if (!store) return store.error();
  Key* k = find_key(store->keys, join_under(split->root, split->parts, split->parts.size()));
  // Nothing to remove counts as success, and the file is not rewritten.
  if (k == nullptr || find_value(k->values, name) == nullptr) return kErrorSuccess;
  std::erase_if(k->values, [&](const Value& v) { return same_name(v.name, name); });
  return save_locked(*store);
}

// Built on first use; the function-local static runs its initializer once, even across threads.
// Without a local app data folder the path stays empty, so reads see an empty registry and writes
// fail with kErrorRegistryIoFailed.
Registry& registry() {
  static Registry* instance = [] {
    fs::path file;
    if (auto folder = known_folder_local_app_data()) file = *folder / "Quelto" / "sim-registry.json";
    return new Registry(std::move(file));  // never destroyed: late calls at exit are safe
  }();
  return *instance;
}

// --- Control ops ------------------------------------------------------------------------

namespace {

// The members of the control ops, read with the record layer.
struct ValueArgs {
  std::string key;
  std::string value;
};
// Both members are required by name; a missing one fails the op with the record layer's message.
constexpr auto json_schema(json::Type<ValueArgs>) {
  return json::record<ValueArgs>("registry value", json::required("key", &ValueArgs::key),
                                 json::required("value", &ValueArgs::value))
      .without_sequence_form();
}

struct WriteArgs {
  std::string key;
  std::string value;
  std::string type;
  std::optional<std::string> text;
  std::optional<std::string> hex;
};
// key, value and type are required; text and hex are both optional here, and the op itself demands
// exactly one of them.
constexpr auto json_schema(json::Type<WriteArgs>) {
  return json::record<WriteArgs>("registry.write", json::required("key", &WriteArgs::key),
                                 json::required("value", &WriteArgs::value), json::required("type", &WriteArgs::type),
                                 json::optional("text", &WriteArgs::text), json::optional("hex", &WriteArgs::hex))
      .without_sequence_form();
}

struct RegistryFailArgs {
  std::string call;
  std::uint32_t code = 0;
  std::optional<std::uint32_t> times;
  std::optional<std::string> key;
};
constexpr auto json_schema(json::Type<RegistryFailArgs>) {
  return json::record<RegistryFailArgs>("registry.fail", json::required("call", &RegistryFailArgs::call),
                                json::required("code", &RegistryFailArgs::code), json::optional("times", &RegistryFailArgs::times),
                                json::optional("key", &RegistryFailArgs::key))
      .without_sequence_form();
}

// The reply error names the op and the numeric registry code.
std::string status_text(const char* op, std::uint32_t code) {
  return std::string(op) + " failed with registry error " + std::to_string(code);
}

}  // namespace

// The lambdas capture `reg` by reference, so it must outlive the world's control ops; the
// registry() singleton is never destroyed.
void register_registry_control_ops(SimWorld& world, Registry& reg) {
  using Reply = SimWorld::ControlReply;
  world.register_control_op("registry.read", [&reg](const json::Value& request) -> Reply {
    auto args = op_args<ValueArgs>("registry.read", request);
    if (!args) return base::fail(std::move(args).error());
    auto value = RegistrySim(reg).read(args->key, args->value);
    if (!value) return base::fail(status_text("registry.read", value.error()));
    json::Object reply;
    // "exists" is always set; "type", "data" and "text" only for an existing value.
    reply.set("exists", value->has_value());
    if (*value) {
      // The text is the data read as UTF-16LE with trailing NUL units removed, whatever the type:
      // a value written from "abc" reads back as "abc".
      std::string text = registry_data_as_text((*value)->data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      reply.set("type", registry_type_name((*value)->type));
      reply.set("data", base::format_hex_bytes((*value)->data));
      reply.set("text", std::move(text));
    }
    return reply;
  });
  world.register_control_op("registry.write", [&reg](const json::Value& request) -> Reply {
    auto args = op_args<WriteArgs>("registry.write", request);
    if (!args) return base::fail(std::move(args).error());
    auto type = registry_type_from_name(args->type);
    if (!type) return base::fail("registry.write: unknown type " + args->type);
    RegistryValue value{*type, {}};
    // Text is always stored as UTF-16LE with its terminator, whatever "type" says, while hex
    // stores its bytes as given; giving both or neither fails.
    if (args->text && !args->hex) {
      value.data = registry_sz_data(*args->text);
    } else if (args->hex && !args->text) {
      auto bytes = base::parse_hex_bytes(*args->hex);
      if (!bytes) return base::fail(std::string("registry.write: \"hex\" is not hexadecimal bytes"));
      value.data = std::move(*bytes);
    } else {
      return base::fail(std::string("registry.write needs one of \"text\" or \"hex\" as a string"));
    }
    if (std::uint32_t code = RegistrySim(reg).write(args->key, args->value, std::move(value)); code != kErrorSuccess) {
      return base::fail(status_text("registry.write", code));
    }
    return json::Object{};
  });
  world.register_control_op("registry.delete", [&reg](const json::Value& request) -> Reply {
    auto args = op_args<ValueArgs>("registry.delete", request);
    if (!args) return base::fail(std::move(args).error());
    if (std::uint32_t code = RegistrySim(reg).erase(args->key, args->value); code != kErrorSuccess) {
      return base::fail(status_text("registry.delete", code));
    }
    return json::Object{};
  });
  world.register_control_op("registry.fail", [&reg](const json::Value& request) -> Reply {
    auto args = op_args<RegistryFailArgs>("registry.fail", request);
    if (!args) return base::fail(std::move(args).error());
    auto op = registry_op_from_name(args->call);
    if (!op) return base::fail("registry.fail: unknown call " + args->call);
    std::optional<int> times;
    if (args->times) {
      // The cap keeps the count within int. A count of 0 clears the failure for that call, since
      // inject_failure treats a non-positive count that way.
      if (*args->times > 1000000) return base::fail(std::string("registry.fail: \"times\" is a count"));
      times = static_cast<int>(*args->times);
    }
    // With no "key", the failure applies to calls on every key.
    RegistrySim(reg).inject_failure(*op, args->code, times, args->key.value_or(""));
    return json::Object{};
  });
}

}  // namespace quelto::winport
