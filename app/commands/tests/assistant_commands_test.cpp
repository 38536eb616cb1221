// The relay command as a window calls it, on a transfer loop of the test's own against a
// listener of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/assistant/bridge_transfers.h"
#include "app/assistant/tests/fake_bridge.h"
#include "app/commands/assistant_commands.h"
#include "app/commands/tests/dispatch_support.h"

namespace quelto::app::commands {
namespace {

using assistant::AssistantProcessIdentity;

// The call is stamped when it comes in, before the managed child is asked for (a launch
// holds that question): a page that goes while the call waits for the answer ends the call,
// which then sends nothing.
TEST(BridgeRelayCommand, APageThatGoesWhileTheChildIsAskedForEndsTheCall) {
  assistant::fakes::FakeBridge bridge(assistant::fakes::json_reply(200, R"({"ok":true})"));
  assistant::BridgeTransferLoop loop;
  const AssistantProcessIdentity self{.pid = static_cast<std::uint32_t>(::getpid()), .start_time = 7,
                                      .image_path = "/x/radezer/runtime/pythonw.exe"};
  assistant::BridgeRelayDeps deps;
  int asked = 0;
  deps.identity = [&]() -> base::Result<std::optional<AssistantProcessIdentity>> {
    // The calling window's page is replaced while the child is asked for.
    if (asked++ == 0) loop.cancel_group("main", std::chrono::steady_clock::now());
    return self;
  };
  deps.served_by = [](std::uint32_t, const assistant::BridgeConnection&) { return true; };
  deps.process_now = [self](std::uint32_t) -> std::optional<AssistantProcessIdentity> { return self; };
  deps.port = bridge.port();
  deps.transfers = &loop;
  CommandRegistry registry;
  register_assistant_commands(registry,
                              AssistantCommandDeps{.status = {}, .chat = {}, .binding = nullptr, .bridge_relay = deps});

  const auto ended = testing::call_registered(registry, "send_radezer_bridge_request", R"({"path":"/status"})");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), assistant::kBridgeRelayUnreachable);
  // A call that came after the page's end runs.
  const auto next = testing::call_registered(registry, "send_radezer_bridge_request", R"({"path":"/status"})");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, R"({"body":{"ok":true},"isJson":true,"status":200})");
  EXPECT_EQ(bridge.requests_sent(), 1u);
}

}  // namespace
}  // namespace quelto::app::commands
