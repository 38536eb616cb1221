/*
 * These tests cover a file-backed registry emulation. A Registry handle opens and creates keys
 * under the current-user root, reads, writes and deletes typed values, and keeps everything in a
 * JSON file. RegistrySim works on the same store by full key path and arms failures for the next
 * calls to a chosen operation. Each test gets a fresh scratch folder, and the store file is made
 * only by a write that succeeds. Later tests drive the same registry through SimWorld control
 * lines, and check the UTF-16 text helpers and the type-name conversions.
 */
#include "winport/sim/registry_sim.h"
#include "winport/registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json/reader.h"
#include "base/os_error.h"
#include "test-support/scratch_dir.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;

// kRun is a subkey path below a root handle; kRunPath spells out the root, which is the form
// RegistrySim and the control ops take, and the short HKCU form below is taken too.
constexpr std::string_view kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kRunPath = "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Narrows each int to one byte, so the expected raw value data can be written as a short list.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "Local" / "Quelto" / "sim-registry.json"; }

  quelto::testing::ScratchDir dir_;
  // dir_ is declared first, so it is built before this initializer calls file() and uses its path.
  Registry registry_{file()};
};

TEST_F(RegistryTest, CreatedKeysAndValuesSurviveInTheFile) {
  {
    auto key = registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue);
    ASSERT_TRUE(key);
    EXPECT_EQ(registry_.set_value(*key, "Quelto", RegistryType::sz, registry_sz_data("\"/opt/q\"")), kErrorSuccess);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The store is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second instance on the same file (a restart, or another process) sees the value,
  // whatever the letter case of the names.
  Registry again(file());
  auto key =
      again.open_key(RegistryRoot::current_user, "software\\MICROSOFT\\windows\\currentversion\\run", kKeyQueryValue);
  ASSERT_TRUE(key);
  auto info = again.query_value_info(*key, "QUELTO");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, RegistryType::sz);
  EXPECT_EQ(info->size, 18u);  // 8 characters and the NUL, two bytes each
  auto value = again.query_value(*key, "quelto", info->size);
  ASSERT_TRUE(value);
  // The text read back keeps the stored NUL terminator as a ninth character.
  EXPECT_EQ(registry_data_as_text(value->data), std::string("\"/opt/q\"\0", 9));
  // A 17-byte buffer is one byte short of the 18 stored, so the call reports more data instead of
  // truncating.
  EXPECT_EQ(again.query_value(*key, "quelto", info->size - 1).error(), kErrorMoreData);
}

TEST_F(RegistryTest, MissingKeysAndValuesAndAccessRights) {
  // Nothing exists yet, so opening fails with 2 and no store file is needed to say so.
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue).error(), 2u);
  ASSERT_TRUE(registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue));
  // The parents were created with it.
  EXPECT_TRUE(registry_.open_key(RegistryRoot::current_user, "Software\\Microsoft", kKeyQueryValue));

  auto reader = registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue);
  auto writer = registry_.open_key(RegistryRoot::current_user, kRun, kKeySetValue);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(writer);
  EXPECT_EQ(registry_.query_value_info(*reader, "Quelto").error(), 2u);
  EXPECT_EQ(registry_.delete_value(*writer, "Quelto"), 2u);
  EXPECT_EQ(registry_.set_value(*reader, "Quelto", RegistryType::sz, registry_sz_data("x")), 5u);
  EXPECT_EQ(registry_.query_value_info(*writer, "Quelto").error(), 5u);
  EXPECT_EQ(registry_.set_value(*writer, "Quelto", RegistryType::binary, bytes({1, 2, 3})), kErrorSuccess);
  EXPECT_EQ(registry_.delete_value(*reader, "Quelto"), 5u);
  EXPECT_EQ(registry_.delete_value(*writer, "Quelto"), kErrorSuccess);
  // The read returns an optional inside the result: nullopt means the key is there but the value
  // is not.
  EXPECT_EQ(RegistrySim(registry_).read(kRunPath, "Quelto").value(), std::nullopt);

  writer->close();
  // After close() the handle is refused as invalid before the empty data is looked at.
  EXPECT_EQ(registry_.set_value(*writer, "Quelto", RegistryType::sz, {}), kErrorInvalidHandle);
}

TEST_F(RegistryTest, InjectedFailuresChangeNothingAndRunOut) {
  // The third argument is a count: one call fails with 5 and the next succeeds.
  RegistrySim(registry_).inject_failure(RegistryOp::create_key, 5, 1);
  EXPECT_EQ(registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue).error(), 5u);
  // The failed create wrote nothing, so the store file still does not exist.
  EXPECT_FALSE(fs::exists(file()));
  auto key = registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue | kKeyQueryValue);
  ASSERT_TRUE(key);

  RegistrySim(registry_).inject_failure(RegistryOp::set_value, 1016);  // until cleared
  EXPECT_EQ(registry_.set_value(*key, "Quelto", RegistryType::sz, registry_sz_data("a")), 1016u);
  EXPECT_EQ(registry_.set_value(*key, "Quelto", RegistryType::sz, registry_sz_data("a")), 1016u);
  EXPECT_EQ(RegistrySim(registry_).read(kRunPath, "Quelto").value(), std::nullopt);
  RegistrySim(registry_).inject_failure(RegistryOp::set_value, 0);
  EXPECT_EQ(registry_.set_value(*key, "Quelto", RegistryType::sz, registry_sz_data("a")), kErrorSuccess);

  // Each of these four operations is armed for exactly one failure. The open_key failure does not
  // touch the already open key, which the next three calls use.
  for (RegistryOp op :
       {RegistryOp::open_key, RegistryOp::query_value_info, RegistryOp::query_value, RegistryOp::delete_value}) {
    RegistrySim(registry_).inject_failure(op, 87, 1);
  }
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue).error(), 87u);
  EXPECT_EQ(registry_.query_value_info(*key, "Quelto").error(), 87u);
  EXPECT_EQ(registry_.query_value(*key, "Quelto", 100).error(), 87u);
  EXPECT_EQ(registry_.delete_value(*key, "Quelto"), 87u);
  EXPECT_TRUE(registry_.query_value(*key, "Quelto", 100));
  EXPECT_EQ(registry_.delete_value(*key, "Quelto"), kErrorSuccess);
}

TEST_F(RegistryTest, SubkeysAreEnumeratedByNameAndTheBufferBoundsTheName) {
  constexpr std::string_view kStore = "HKCU\\Software\\Store";
  RegistrySim sim(registry_);
  ASSERT_EQ(sim.write(std::string(kStore) + "\\beta", "v", {RegistryType::dword, bytes({1, 0, 0, 0})}), kErrorSuccess);
  // Writing below Alpha\deep makes Alpha a direct subkey of Store; deep, one level further down,
  // is not listed.
  ASSERT_EQ(sim.write(std::string(kStore) + "\\Alpha\\deep", "v", {RegistryType::dword, bytes({1, 0, 0, 0})}),
            kErrorSuccess);
  ASSERT_EQ(sim.write(std::string(kStore) + "\\" + std::string(12, 'x'), "v", {RegistryType::dword, bytes({1, 0, 0, 0})}),
            kErrorSuccess);

  auto key = registry_.open_key(RegistryRoot::current_user, "software\\store", kKeyRead);
  ASSERT_TRUE(key);
  std::vector<std::string> names;
  std::uint32_t end = 0;
  // Indexes are asked for from 0 upward until a call fails, and that error is kept to check the
  // end code.
  for (std::uint32_t i = 0;; ++i) {
    auto name = registry_.enum_key(*key, i, 260);
    if (!name) {
      end = name.error();
      break;
    }
    names.push_back(*name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", std::string(12, 'x')})) << "direct subkeys only, any case";
  EXPECT_EQ(end, kErrorNoMoreItems);
  // Index 2 is the twelve-character name.
  EXPECT_EQ(registry_.enum_key(*key, 2, 12).error(), kErrorMoreData) << "twelve units and the NUL need 13";
  EXPECT_EQ(registry_.enum_key(*key, 2, 13).value(), std::string(12, 'x'));

  auto values_only = registry_.open_key(RegistryRoot::current_user, "software\\store", kKeyQueryValue);
  // Enumerating subkeys needs more than the value-query right.
  EXPECT_EQ(registry_.enum_key(*values_only, 0, 260).error(), base::kErrorAccessDenied);

  // A failure aimed at one key leaves the calls on the others alone.
  sim.inject_failure(RegistryOp::open_key, 5, 1, std::string(kStore) + "\\BETA");
  EXPECT_TRUE(registry_.open_key(RegistryRoot::current_user, "Software\\Store\\Alpha", kKeyRead));
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, "Software\\Store\\beta", kKeyRead).error(), 5u);
  EXPECT_TRUE(registry_.open_key(RegistryRoot::current_user, "Software\\Store\\beta", kKeyRead));
  sim.inject_failure(RegistryOp::enum_key, 1016, 1);
  // A failure can also be armed for an operation on a handle that is already open.
  EXPECT_EQ(registry_.enum_key(*key, 0, 260).error(), 1016u);
}

TEST_F(RegistryTest, AStoreThatCannotBeReadFailsEveryCall) {
  fs::create_directories(file().parent_path());
  // Text that is not JSON makes every later call, create included, fail as corrupt instead of
  // starting a new store.
  std::ofstream(file()) << "{not json";
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue).error(), kErrorRegistryCorrupt);
  EXPECT_EQ(registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue).error(), kErrorRegistryCorrupt);
  EXPECT_EQ(RegistrySim(registry_).read(kRunPath, "Quelto").error(), kErrorRegistryCorrupt);

  fs::remove(file());
  fs::create_directory(file());  // a folder in place of the store file
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue).error(), kErrorRegistryIoFailed);

  // An empty path gives a store that cannot be written, so the write fails as an I/O error.
  Registry nowhere{fs::path()};
  EXPECT_EQ(RegistrySim(nowhere).write(kRunPath, "Quelto", RegistryValue{RegistryType::sz, {}}), kErrorRegistryIoFailed);
}

TEST(RegistryTextTest, Utf16FormsOfText) {
  // Text is stored as little-endian UTF-16 with a two-byte NUL appended.
  EXPECT_EQ(registry_sz_data("a"), bytes({'a', 0, 0, 0}));
  // U+4E2D and U+1F600 (a surrogate pair).
  EXPECT_EQ(registry_sz_data("\xE4\xB8\xAD\xF0\x9F\x98\x80"), bytes({0x2D, 0x4E, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
  EXPECT_EQ(registry_data_as_text(registry_sz_data("\xE4\xB8\xAD\xF0\x9F\x98\x80")),
            std::string("\xE4\xB8\xAD\xF0\x9F\x98\x80\0", 8));
  // An odd last byte is dropped; a lone surrogate reads as U+FFFD.
  EXPECT_EQ(registry_data_as_text(bytes({'a', 0, 'b'})), "a");
  // D800 is a high surrogate with no low one after it, so it reads as U+FFFD (EF BF BD) before the
  // x.
  EXPECT_EQ(registry_data_as_text(bytes({0x00, 0xD8, 'x', 0})), "\xEF\xBF\xBDx");
  EXPECT_EQ(registry_data_as_text(bytes({0x00, 0xDC})), "\xEF\xBF\xBD");
  // Ill-formed UTF-8 is written as U+FFFD.
  EXPECT_EQ(registry_sz_data("\xFF"), bytes({0xFD, 0xFF, 0, 0}));
}

// Unknown type numbers get their decimal form as a name. Parsing takes the exact upper-case names
// or a decimal number, and refuses lower case and numbers beyond 32 bits.
TEST(RegistryTypeTest, NamesAndNumbers) {
  EXPECT_EQ(registry_type_name(RegistryType::sz), "REG_SZ");
  EXPECT_EQ(registry_type_name(static_cast<RegistryType>(42)), "42");
  EXPECT_EQ(registry_type_from_name("REG_EXPAND_SZ"), RegistryType::expand_sz);
  EXPECT_EQ(registry_type_from_name("3"), RegistryType::binary);
  EXPECT_EQ(registry_type_from_name("reg_sz"), std::nullopt);
  EXPECT_EQ(registry_type_from_name("99999999999"), std::nullopt);
}

class RegistryControlTest : public RegistryTest {
 protected:
  // world_ is a member, so it is built before this body runs and can take the registry's control
  // ops.
  RegistryControlTest() { register_registry_control_ops(world_, registry_); }

  // A reply that is not JSON comes back as a default Value.
  base::json::Value call(std::string_view line) {
    auto reply = base::json::parse(world_.handle_control_line(line));
    return reply ? std::move(*reply) : base::json::Value();
  }

  SimWorld world_{default_scenario()};
};

TEST_F(RegistryControlTest, TestsWriteReadAndDeleteValues) {
  // A read of a missing value is still ok, and reports exists as false.
  auto none = call(
      R"({"op":"registry.read","key":"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run","value":"Quelto"})");
  EXPECT_EQ(none.get("ok")->as_bool(), true);
  EXPECT_EQ(none.get("exists")->as_bool(), false);

  auto written = call(
      R"({"op":"registry.write","key":"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run","value":"Quelto","type":"REG_SZ","text":"\"C:\\other.exe\""})");
  EXPECT_EQ(written.get("ok")->as_bool(), true);
  auto key = registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue);
  ASSERT_TRUE(key);
  // The text field is stored as REG_SZ with a NUL added: 14 characters, 15 with the terminator.
  EXPECT_EQ(registry_data_as_text(registry_.query_value(*key, "Quelto", 1000)->data),
            std::string("\"C:\\other.exe\"\0", 15));

  auto read = call(
      R"({"op":"registry.read","key":"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run","value":"Quelto"})");
  EXPECT_EQ(read.get("exists")->as_bool(), true);
  EXPECT_EQ(*read.get("type")->as_string(), "REG_SZ");
  // text leaves out the terminator, while data is the hex of the raw bytes: the quote is 22 00 and
  // C is 43 00.
  EXPECT_EQ(*read.get("text")->as_string(), "\"C:\\other.exe\"");
  EXPECT_EQ(read.get("data")->as_string()->substr(0, 8), "22004300");

  // REG_BINARY data comes from the hex field.
  call(R"({"op":"registry.write","key":"HKCU\\X","value":"bin","type":"REG_BINARY","hex":"00ff10"})");
  EXPECT_EQ(RegistrySim(registry_).read("HKCU\\X", "bin")->value(), (RegistryValue{RegistryType::binary, bytes({0, 0xFF, 0x10})}));

  EXPECT_EQ(call(R"({"op":"registry.delete","key":"HKCU\\X","value":"bin"})").get("ok")->as_bool(), true);
  EXPECT_EQ(RegistrySim(registry_).read("HKCU\\X", "bin").value(), std::nullopt);

  // A REG_SZ write with neither text nor hex is refused.
  auto bad = call(R"({"op":"registry.write","key":"HKCU\\X","value":"v","type":"REG_SZ"})");
  EXPECT_EQ(bad.get("ok")->as_bool(), false);
  // The control ops refuse the HKCR root.
  EXPECT_EQ(call(R"({"op":"registry.read","key":"HKCR\\X","value":"v"})").get("ok")->as_bool(), false);
}

TEST_F(RegistryControlTest, TestsInjectFailures) {
  EXPECT_EQ(call(R"({"op":"registry.fail","call":"create_key","code":1016,"times":1})").get("ok")->as_bool(), true);
  EXPECT_EQ(registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue).error(), 1016u);
  EXPECT_TRUE(registry_.create_key(RegistryRoot::current_user, kRun, kKeySetValue));

  // Without times the failure stays until code 0 clears it.
  call(R"({"op":"registry.fail","call":"open_key","code":5})");
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue).error(), 5u);
  EXPECT_EQ(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue).error(), 5u);
  call(R"({"op":"registry.fail","call":"open_key","code":0})");
  EXPECT_TRUE(registry_.open_key(RegistryRoot::current_user, kRun, kKeyQueryValue));

  // A fail line with no code, or with an unknown call name, is refused.
  EXPECT_EQ(call(R"({"op":"registry.fail","call":"set_value"})").get("ok")->as_bool(), false);
  EXPECT_EQ(call(R"({"op":"registry.fail","call":"nope","code":5})").get("ok")->as_bool(), false);
}

}  // namespace
}  // namespace quelto::winport
