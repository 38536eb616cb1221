// Which remote a device is: the name tests, the model-number table, the GATT read of the
// model number and resolve_remote_model over the simulated Bluetooth port.

#include "quelto-windows/ble/model_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quelto-windows/ble/model_names.h"
#include "quelto-windows/link/link_log.h"
#include "winport/sim/ble_sim.h"
#include "winport/remote_gatt.h"
#include "winport/runtime.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"

namespace quelto::windows {
namespace {

using model::PairedRemoteCandidate;
using model::RemoteModel;
using winport::OpRule;
using winport::SimFailure;
using quelto::testing::ManualWorld;

// Each row checks both functions on the same name, so a name can be supported while its model
// stays unknown, as with MI RC, which then needs the GATT model number. The rows show that
// surrounding spaces, the ideographic U+3000 included, are ignored and case does not matter, but
// inner spacing must match exactly: a doubled space before Pro is refused.
TEST(RemoteNames, SupportedNamesAndTheirModels) {
  const struct {
    std::string name;
    bool supported;
    RemoteModel model;
  } cases[] = {
      {"小米蓝牙遥控器2", true, RemoteModel::rc001},
      {"  XIAOMI Bluetooth Remote 2 ", true, RemoteModel::rc001},
      {"Xiaomi Bluetooth Remote 2 Pro", true, RemoteModel::rc003},
      {"小米蓝牙遥控器2 PRO", true, RemoteModel::rc003},
      {"ARN9", true, RemoteModel::rc003},
      {"g10", true, RemoteModel::g10},
      {"T1-Remote", true, RemoteModel::t1},
      {"BT Keyboard", true, RemoteModel::q5},
      {"MI RC", true, RemoteModel::unknown},
      {"\u3000小米蓝牙语音遥控器", true, RemoteModel::unknown},
      {"Xiaomi Bluetooth Remote", false, RemoteModel::unknown},  // without its final 2
      {"Xiaomi Bluetooth Remote 2  Pro", false, RemoteModel::unknown},
      {"RC001", false, RemoteModel::unknown},
      {"mi rc 2", false, RemoteModel::unknown},
      {"", false, RemoteModel::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_remote_name(c.name), c.supported) << c.name;
    EXPECT_EQ(remote_model_from_name(c.name), c.model) << c.name;
  }
}

// A row is kept when its model is rc001, or when the model is unknown and the name is one of the
// ambiguous supported names, leading space and case aside; an unsupported name such as Something
// is dropped, and any other known model is dropped first.
TEST(RemoteNames, PublicFilterKeepsRc001AndTheNamesThatMayBeOne) {
  const struct {
    PairedRemoteCandidate row;
    bool kept;
  } cases[] = {
      {{"id1", "小米蓝牙遥控器2", RemoteModel::rc001, true}, true},
      {{"id2", "小米蓝牙语音遥控器", RemoteModel::unknown, true}, true},
      {{"id3", " Mi RC", RemoteModel::unknown, true}, true},
      {{"id4", "G10", RemoteModel::g10, true}, false},
      {{"id5", "ARN9", RemoteModel::rc003, true}, false},
      {{"id6", "Something", RemoteModel::unknown, true}, false},
      // The model decides first: a known non-RC001 model is dropped whatever its name.
      {{"id7", "mi rc", RemoteModel::t1, true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rc001_candidate(c.row), c.kept) << c.row.id;
}

// Model numbers are matched after trimming spaces and tabs and without regard to case, and both
// forms carrying ARN9 give rc003. Anything else gives nullopt rather than unknown, and the RC0011,
// G 10 and empty rows show that an extra character or an inner space is not forgiven.
TEST(RemoteNames, ModelNumberTable) {
  const struct {
    std::string number;
    std::optional<RemoteModel> model;
  } cases[] = {
      {"RC001", RemoteModel::rc001},
      {"  rc003\t", RemoteModel::rc003},
      {"g10", RemoteModel::g10},
      {"XMRM-ARN9-B", RemoteModel::rc003},
      {"xmarn9", RemoteModel::rc003},
      {"RC0011", std::nullopt},
      {"G 10", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_model_from_model_number(c.number), c.model) << c.number;
}

// The conversion stops at the first NUL, reads at most 1040 UTF-16 units and turns any unpaired
// surrogate into U+FFFD, writing the rest as UTF-8.
TEST(WideBuffer, ReadsUpToTheFirstNulAndAtMostTheLimit) {
  // The explicit length of 13 keeps the NUL and the text after it inside the string, so the stop
  // at NUL is done by the conversion and not by the constructor.
  const std::u16string with_nul(u"Shortcut\0rest", 13);
  EXPECT_EQ(wide_buffer_to_string(with_nul), "Shortcut");
  EXPECT_EQ(wide_buffer_to_string(std::u16string(u"小米 😀")), "小米 😀");
  EXPECT_EQ(wide_buffer_to_string(std::u16string()), "");

  // Unpaired surrogates, a lone high one before an ordinary unit and a lone low one.
  const std::u16string broken{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00), u'c'};
  EXPECT_EQ(wide_buffer_to_string(broken), "a\uFFFDb\uFFFDc");

  // 1200 units of x come back as 1040 characters, so the limit counts UTF-16 units of the buffer.
  std::u16string full(1200, u'x');
  EXPECT_EQ(wide_buffer_to_string(full), std::string(1040, 'x'));
  // A pair cut by the limit keeps only its replaced first half.
  std::u16string cut(1039, u'y');
  // With 1039 units before it, the emoji's high surrogate is unit 1040 and its low half falls past
  // the limit, so the high half stands alone and becomes U+FFFD.
  cut += u"😀";
  EXPECT_EQ(wide_buffer_to_string(cut), std::string(1039, 'y') + "\uFFFD");
}

// The voice remote's database with a Device Information service reporting RC001 (last).
winport::GattDatabase rc001_database() {
  winport::VoiceDatabaseOptions options;
  options.model_number = "RC001";
  return winport::voice_remote_database(options);
}

// A world with one remote named `name` whose Device Information reports `model_number`.
std::string one_remote(std::string_view name, std::optional<std::string_view> model_number) {
  // The name is pasted into the JSON as it is; a present model number becomes the modelNumber
  // string and a missing one becomes null, which the no Device Information service row relies on.
  std::string doc = R"({"remotes": [{"key": "rc1", "name": ")" + std::string(name) + "\"";
  doc += model_number ? R"(, "modelNumber": ")" + std::string(*model_number) + "\"" : R"(, "modelNumber": null)";
  return doc + "}]}";
}

class ModelResolutionTest : public ::testing::Test {
 protected:
  void use(std::string_view name, std::optional<std::string_view> model_number) {
    // Each call builds a fresh world, so a loop row never sees the previous row's database, rules
    // or open handles.
    env_ = std::make_unique<ManualWorld>(one_remote(name, model_number));
  }
  winport::BleSim& sim() { return env_->sim(); }
  std::string device_id() { return *sim().device_id("rc1"); }
  base::Expected<RemoteModel, model::PlatformError> resolve() { return resolve_remote_model(device_id(), *env_->world); }
  // The model's name, or the error's text.
  std::string resolved() {
    auto got = resolve();
    // Folding both outcomes into one string lets a row compare either a wire name such as rc003 or
    // the whole error text.
    return got ? std::string(model::wire_name(*got)) : got.error().display_text();
  }

  // Nothing stays open and the thread's runtime initialisation was undone.
  void expect_released() {
    // This is checked after success and after every failure, so each path of resolve_remote_model
    // must close the device and any service it opened and undo its runtime initialisation on this
    // thread.
    const auto seen = sim().observe("rc1");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->open_devices, 0u);
    EXPECT_EQ(seen->open_services, 0u);
    EXPECT_EQ(winport::runtime_initialisations_on_this_thread(), 0);
  }

  // lines() only reads; take() is used in loops, where each row expecting exactly one line shows
  // the earlier rows' lines were removed.
  LinkLogCaptureForTests log_;
  std::unique_ptr<ManualWorld> env_;
};

TEST_F(ModelResolutionTest, ANameThatTellsTheModelNeedsNoGattAndLogsNothing) {
  use("ARN9", "RC001");  // the name wins; the model number is never read
  EXPECT_EQ(resolved(), "rc003");
  // No FromIdAsync and no service lookup: a name that fixes the model is decided without opening
  // the device.
  EXPECT_EQ(sim().op_calls("BluetoothLEDevice.FromIdAsync"), 0u);
  EXPECT_EQ(sim().op_calls("BluetoothLEDevice.GetGattServicesForUuidAsync"), 0u);
  EXPECT_TRUE(log_.lines().empty());
  expect_released();
}

// The log spells the model differently from its wire name (Rc001 against rc001), so each row gives
// the logged text separately; the padded rc003 shows the model number is trimmed before the
// lookup.
TEST_F(ModelResolutionTest, AnAmbiguousNameIsResolvedByTheModelNumber) {
  const struct {
    std::string name;
    std::string number;
    RemoteModel model;
    std::string logged;
  } cases[] = {
      {"mi rc", "RC001", RemoteModel::rc001, "Rc001"},
      {"MI RC", " rc003 ", RemoteModel::rc003, "Rc003"},
      {"小米蓝牙语音遥控器", "G10", RemoteModel::g10, "G10"},
  };
  for (const auto& c : cases) {
    use(c.name, c.number);
    EXPECT_EQ(resolved(), model::wire_name(c.model)) << c.name;
    EXPECT_EQ(log_.take(),
              std::vector<std::string>{"remote_pairing action=resolve_model source=gatt model=" + c.logged});
    expect_released();
  }
}

// The name test comes before any device work: FromIdAsync is never called and nothing is logged,
// though the world would report RC001.
TEST_F(ModelResolutionTest, UnsupportedNameIsRefusedBeforeAnyDeviceIsOpened) {
  use("Generic Keyboard", "RC001");
  auto got = resolve();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display_text(), "ATVV protocol failed: 请选择扫描结果中的受支持遥控器");
  EXPECT_EQ(sim().op_calls("BluetoothLEDevice.FromIdAsync"), 0u);
  EXPECT_TRUE(log_.lines().empty());
  expect_released();
}

// Each way of getting no model over GATT ends in the same user text and the same log line with
// model=Unknown, so these failures are not told apart in the message or the log.
TEST_F(ModelResolutionTest, UnreadableModelNumberFailsAfterLoggingUnknown) {
  const std::string unreadable = "ATVV protocol failed: 未能读取遥控器型号，原按键方案已保留；请唤醒遥控器后连接";
  const auto duplicated_service = [](winport::BleSim& s) {
    auto db = rc001_database();
    // Copying the last entry gives two Device Information services, and the row expects that to
    // fail rather than pick one.
    db.push_back(db.back());  // two Device Information services
    s.set_database("rc1", db);
  };
  const auto no_characteristic = [](winport::BleSim& s) {
    auto db = rc001_database();
    // The service stays but offers nothing to read.
    db.back().characteristics.clear();
    s.set_database("rc1", db);
  };
  const auto not_utf8 = [](winport::BleSim& s) {
    auto db = rc001_database();
    db.back().characteristics[0].value = {'R', 'C', 0xC0, 0x80};  // an overlong NUL
    s.set_database("rc1", db);
  };
  const auto read_fails = [](winport::BleSim& s) {
    ASSERT_TRUE(s.add_rule(OpRule::failing("GattCharacteristic.ReadValueAsync",
                                           SimFailure::gatt(winport::GattCommunicationStatus::unreachable))));
  };
  const auto lookup_fails = [](winport::BleSim& s) {
    ASSERT_TRUE(s.add_rule(
        OpRule::failing("BluetoothLEDevice.GetGattServicesForUuidAsync", SimFailure::hresult_code(winport::kEFail))));
  };
  const auto asleep = [](winport::BleSim& s) { s.set_in_range("rc1", false); };  // nothing read before, nothing cached
  const struct {
    const char* what;
    std::optional<std::string> number;
    std::function<void(winport::BleSim&)> arrange;
  } cases[] = {
      {"no Device Information service", std::nullopt, {}},
      {"model number of no model", "XM-RC100", {}},
      {"two matching services", "RC001", duplicated_service},
      {"no Model Number String characteristic", "RC001", no_characteristic},
      {"invalid UTF-8", "RC001", not_utf8},
      {"read refused", "RC001", read_fails},
      {"service lookup fails", "RC001", lookup_fails},
      {"remote asleep", "RC001", asleep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use("mi rc", c.number);
    // The arrangement runs after use() because use() replaces the world and with it any database
    // or rule set earlier.
    if (c.arrange) c.arrange(sim());
    auto got = resolve();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display_text(), unreadable);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"remote_pairing action=resolve_model source=gatt model=Unknown"});
    expect_released();
  }
}

// Failures of the Windows calls reach the caller as windows_api errors with the system text for
// kEFail, and none of them logs, so the resolve_model line is only written once the device has
// been opened.
TEST_F(ModelResolutionTest, WindowsFailuresAreReportedWithTheSystemText) {
  const struct {
    const char* op;
    std::string text;
  } cases[] = {
      {"RoInitialize", "Windows API failed: Unspecified error (0x80004005)"},
      {"DeviceInformation.CreateFromIdAsync", "Windows API failed: Unspecified error (0x80004005)"},
      {"DeviceInformation.Name", "Windows API failed: Unspecified error (0x80004005)"},
      {"BluetoothLEDevice.FromIdAsync", "Windows API failed: Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    use("mi rc", "RC001");
    // One failing rule per row; the other calls still succeed.
    ASSERT_TRUE(sim().add_rule(OpRule::failing(c.op, SimFailure::hresult_code(winport::kEFail))));
    auto got = resolve();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), model::PlatformErrorKind::windows_api);
    EXPECT_EQ(got.error().display_text(), c.text);
    EXPECT_TRUE(log_.take().empty());
    // Release is still checked, so even a failed RoInitialize must leave this thread's
    // initialisation count at zero.
    expect_released();
  }
}

TEST_F(ModelResolutionTest, ADeviceWindowsDoesNotKnowIsAWindowsFailure) {
  use("mi rc", "RC001");
  // This id names no device in the world; the lookup answers Element not found, reported as a
  // Windows failure rather than as an unsupported name.
  auto got = resolve_remote_model("BluetoothLE#BluetoothLEc0:3c:59:00:00:01-00:11:22:33:44:55", *env_->world);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display_text(), "Windows API failed: Element not found. (0x80070490)");
}

// read_model_over_gatt works on a device the caller opened: it releases the service it used but
// leaves the device open, so the caller must close it, as the last line does.
TEST_F(ModelResolutionTest, ReadModelOverGattLeavesTheDeviceOpenAndClosesItsService) {
  use("mi rc", "RC003");
  auto device = winport::BluetoothLEDevice::from_id(device_id(), *env_->world);
  // The first test is the Expected, the second the device handle inside it.
  ASSERT_TRUE(device && *device);
  EXPECT_EQ(read_model_over_gatt(**device), RemoteModel::rc003);
  const auto seen = sim().observe("rc1");
  EXPECT_EQ(seen->open_devices, 1u);
  EXPECT_EQ(seen->open_services, 0u);
  EXPECT_TRUE((*device)->close());
}

}  // namespace
}  // namespace quelto::windows
