/*
 * Tests the bridge commands through a dispatcher built over a NotStartedPlatform and a Modules
 * value the fixture returns. get_feature_modules is expected to force five of the stored switches
 * to false whatever the store holds, and to pass the rest through. The other commands are expected
 * to answer from the platform, which has not started, with default snapshots.
 */
#include "app/commands/bridge_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "app/commands/dispatcher.h"
#include "app/commands/tests/dispatch_support.h"
#include "app/platform/not_started_platform.h"

namespace quelto::app::commands {
namespace {

using testing::json_call;
using testing::ReplyRecord;
using testing::ReplySlot;

class BridgeCommandsTest : public ::testing::Test {
 protected:
  BridgeCommandsTest() {
    CommandRegistry registry;
    // stored_modules returns the fixture's stored at call time, so reassigning stored between
    // calls changes the next reply; assistant_power_on is left empty.
    register_bridge_commands(registry, BridgeCommandDeps{.platform = [this] { return platform; },
                                                         .stored_modules = [this] { return stored; },
                                                         .assistant_power_on = {}});
    dispatcher = std::make_unique<CommandDispatcher>(std::move(registry));
  }

  ReplyRecord call(std::string command) {
    ReplySlot slot;
    dispatcher->dispatch(json_call(slot, std::move(command), "{}"));
    return slot.wait().value_or(ReplyRecord{});
  }

  model::Modules stored;
  std::shared_ptr<NotStartedPlatform> platform = std::make_shared<NotStartedPlatform>([](std::string) {});
  std::unique_ptr<CommandDispatcher> dispatcher;
};

TEST_F(BridgeCommandsTest, FeatureModulesAreMasked) {
  // Every switch on in the store: the five this build does not offer still read false.
  stored = model::Modules{true, true, true, true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(call("get_feature_modules"),
            (ReplyRecord{true, R"({"radezer":true,"wechat":true,"group_watch":false,"automation":true,"mcp":true,)"
                               R"("cloud":true,"home":true,"cloud_automation":false,"attendance":false,)"
                               R"("vox3":false,"window_recognition":false,"input_controls":true})"}));
  // vox3 is switched on here but still reads false, because it is masked; input_controls is
  // switched off and reads false, because it passes through.
  stored = model::Modules{};
  stored.input_controls = false;
  stored.vox3 = true;
  EXPECT_EQ(call("get_feature_modules"),
            (ReplyRecord{true, R"({"radezer":false,"wechat":false,"group_watch":false,"automation":false,)"
                               R"("mcp":false,"cloud":false,"home":false,"cloud_automation":false,)"
                               R"("attendance":false,"vox3":false,"window_recognition":false,)"
                               R"("input_controls":false})"}));
}

TEST_F(BridgeCommandsTest, OnePlatformOperationEach) {
  // Mappings for rc001 are disabled on the platform before any call, so both mapping commands
  // below report enabled false.
  quelto::model::ButtonMappings disabled;
  disabled.enabled = false;
  platform->update_button_mappings(quelto::model::RemoteModel::rc001, disabled);

  EXPECT_EQ(call("get_send_input_snapshot"),
            (ReplyRecord{true, R"({"available":false,"submittedBatches":0,"submittedEvents":0,"lastError":null})"}));
  EXPECT_EQ(call("get_g10_keys_status"),
            (ReplyRecord{true, R"({"running":false,"phase":"stopped","detail":"增强按键已关闭","reports":0})"}));
  EXPECT_EQ(call("multi_remote_snapshot"), (ReplyRecord{true, R"({"enabled":false,"devices":[]})"}));
  EXPECT_EQ(call("get_button_mapping_snapshot"),
            (ReplyRecord{true, R"({"enabled":false,"gateActive":false,"listenerActive":false,"swallowedEdges":0,)"
                               R"("leakedDowns":0,"firedGestures":0,"lastFired":null,"lastError":null})"}));
  const ReplyRecord mappings = call("get_button_mappings");
  ASSERT_TRUE(mappings.ok);
  // rfind at position 0 is a starts-with check; only the head of the mappings reply is pinned.
  EXPECT_EQ(mappings.json.rfind(R"({"enabled":false,)", 0), 0u) << mappings.json;
}

}  // namespace
}  // namespace quelto::app::commands
