#pragma once
// The Windows registry, as far as the program uses it (RegOpenKeyExW, RegCreateKeyExW,
// RegEnumKeyExW, RegQueryValueExW, RegSetValueExW, RegDeleteValueW; RegCloseKey is the
// key's release).
//
// Linux has no registry: the stand-in keeps the current user's keys (and the machine's,
// HKEY_LOCAL_MACHINE, which tests fill: App Paths, uninstall keys) in one file under the
// local app-data folder, so every isolated run (its own LOCALAPPDATA) has its own registry
// and a value survives a restart as it does on Windows. The file is read again by every
// call, so what a test or another process wrote is seen at once. Key paths and value names
// match regardless of ASCII letter case, as Windows matches them. Results are the calls'
// LSTATUS codes (0 success, else a Win32 error code); any call can be made to fail with a
// chosen code.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

class World;

// The predefined root keys the program opens.
enum class RegistryRoot { current_user, local_machine };

// REG_* value types, with Windows' numbers.
enum class RegistryType : std::uint32_t {
  none = 0,
  sz = 1,
  expand_sz = 2,
  binary = 3,
  dword = 4,
  dword_big_endian = 5,
  link = 6,
  multi_sz = 7,
  qword = 11,
};

// "REG_SZ", ...; for a number Windows does not name, the number in decimal.
std::string registry_type_name(RegistryType type);
// The type named by "REG_SZ" ... or by its decimal number.
std::optional<RegistryType> registry_type_from_name(std::string_view name);

// Access rights asked for when a key is opened (KEY_QUERY_VALUE, KEY_SET_VALUE,
// KEY_ENUMERATE_SUB_KEYS, and KEY_READ, which holds the first and the last).
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyRead = 0x20019;

// The calls whose failure can be injected.
enum class RegistryOp { open_key, create_key, enum_key, query_value_info, query_value, set_value, delete_value };

// "open_key", ... (the names the control op takes).
std::string_view registry_op_name(RegistryOp op);
std::optional<RegistryOp> registry_op_from_name(std::string_view name);

struct RegistryValue {
  RegistryType type = RegistryType::none;
  std::vector<std::uint8_t> data;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// What RegQueryValueExW reports without a buffer.
struct RegistryValueInfo {
  RegistryType type = RegistryType::none;
  std::uint32_t size = 0;  // bytes
};

// An open key (HKEY): the key's full path and the access it was opened with. Released by
// close() or the destructor; a closed key fails every call with kErrorInvalidHandle.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() = default;

  bool valid() const { return open_; }
  void close() { open_ = false; }

 private:
  friend class Registry;
  RegistryKey(std::string path, std::uint32_t access) : path_(std::move(path)), access_(access), open_(true) {}

  std::string path_;
  std::uint32_t access_ = 0;
  bool open_ = false;
};

class Registry {
 public:
  // The registry kept in `file` (created with its folder at the first write). An empty
  // path: a registry that cannot be written (every write fails with kErrorRegistryIoFailed).
  explicit Registry(std::filesystem::path file);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // --- The program's calls ------------------------------------------------------------
  // RegOpenKeyExW(root, subkey, 0, access): kErrorFileNotFound when the key does not exist.
  base::Expected<RegistryKey, std::uint32_t> open_key(RegistryRoot root, std::string_view subkey, std::uint32_t access);
  // RegCreateKeyExW(root, subkey, REG_OPTION_NON_VOLATILE, access): the key, created with
  // every missing parent.
  base::Expected<RegistryKey, std::uint32_t> create_key(RegistryRoot root, std::string_view subkey,
                                                        std::uint32_t access);
  // RegEnumKeyExW(key, index, name buffer of `name_capacity` UTF-16 units): the name of the
  // subkey at `index`, subkeys in the order of their names regardless of letter case.
  // kErrorNoMoreItems past the last; kErrorMoreData when the name and its NUL do not fit;
  // kErrorAccessDenied without KEY_ENUMERATE_SUB_KEYS.
  base::Expected<std::string, std::uint32_t> enum_key(const RegistryKey& key, std::uint32_t index,
                                                      std::size_t name_capacity);
  // RegQueryValueExW with no buffer: the value's type and size. kErrorFileNotFound when it
  // does not exist; kErrorAccessDenied without KEY_QUERY_VALUE.
  base::Expected<RegistryValueInfo, std::uint32_t> query_value_info(const RegistryKey& key, std::string_view name);
  // RegQueryValueExW with a buffer of `capacity` bytes: kErrorMoreData when the data is larger.
  base::Expected<RegistryValue, std::uint32_t> query_value(const RegistryKey& key, std::string_view name,
                                                           std::size_t capacity);
  // RegSetValueExW: creates or replaces the value. Needs KEY_SET_VALUE.
  std::uint32_t set_value(const RegistryKey& key, std::string_view name, RegistryType type,
                          std::span<const std::uint8_t> data);
  // RegDeleteValueW: kErrorFileNotFound when there is no such value. Needs KEY_SET_VALUE.
  std::uint32_t delete_value(const RegistryKey& key, std::string_view name);

 private:
  // What the simulation does to the registry from outside the program (tests and the
  // control ops): through RegistrySim (winport/sim/registry_sim.h).
  friend class RegistrySim;
  base::Expected<std::optional<RegistryValue>, std::uint32_t> read(std::string_view key_path,
                                                                   std::string_view name) const;
  std::uint32_t write(std::string_view key_path, std::string_view name, RegistryValue value);
  std::uint32_t erase(std::string_view key_path, std::string_view name);
  void inject_failure(RegistryOp op, std::uint32_t code, std::optional<int> times, std::string key_path);
  void clear_failures();

  struct Value {
    std::string name;
    RegistryValue value;
  };
  struct Key {
    std::string path;  // as first created
    std::vector<Value> values;
  };
  struct Store {
    std::vector<Key> keys;
  };
  struct Failure {
    std::uint32_t code;
    std::optional<int> remaining;
    std::string key_path;  // full path of the key the call is on; empty: any key
  };

  std::optional<std::uint32_t> take_failure_locked(RegistryOp op, std::string_view key_path);
  base::Expected<Store, std::uint32_t> load_locked() const;
  std::uint32_t save_locked(const Store& store) const;

  const std::filesystem::path file_;
  mutable std::mutex m_;
  std::map<RegistryOp, Failure> failures_;
};

// The process-wide registry: <local app-data>/Quelto/sim-registry.json (without a local
// app-data folder, one that cannot be written). Never destroyed.
Registry& registry();

// REG_SZ data of a text: little-endian UTF-16 with its terminating NUL.
std::vector<std::uint8_t> registry_sz_data(std::string_view utf8);
// Data read as little-endian UTF-16 code units (an odd last byte dropped), unpaired
// surrogates as U+FFFD; NUL characters are kept.
std::string registry_data_as_text(std::span<const std::uint8_t> data);


}  // namespace quelto::winport
