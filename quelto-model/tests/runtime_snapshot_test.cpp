/*
 * Drives take_runtime_snapshot with fake sources that log the order they are called in, together
 * with a shared checkpoint flag and a sink for log lines. Checkpoint lines appear only while the
 * flag is false, and the first snapshot sets it. Each ready flag follows its component's phase.
 * The button-mapping source gets the model from a second connection read, while the record keeps
 * the first read.
 */
#include "quelto-model/runtime_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace quelto::model {
namespace {

// Components whose states a test sets; the engine statuses tell the engines apart.
struct FakeComponents {
  // States the tests set before a take; each source lambda returns a copy of its field.
  ConnectionSnapshot connection;
  AudioSnapshot audio;
  RawInputStatus raw_input;
  SendInputStatus send_input;
  // The model the second connection read reports (the remote may change between reads).
  std::optional<RemoteModel> later_model;
  // Counts every call to the connection source. Calls after the first report later_model, so tests
  // reset the count to replay that sequence.
  int connection_reads = 0;
  // Logs each source call by name, so both the read sequence and the repeated connection read can
  // be checked.
  std::vector<std::string> order;

  RuntimeSnapshotSources sources() {
    return RuntimeSnapshotSources{
        .connection =
            [this] {
              order.push_back("connection");
              ConnectionSnapshot s = connection;
              // Post-increment: the first read sees 0 and keeps the base model. Later reads report
              // later_model when it is set.
              if (connection_reads++ > 0 && later_model) s.remote_model = *later_model;
              return s;
            },
        .audio =
            [this] {
              order.push_back("audio");
              return audio;
            },
        .raw_input =
            [this] {
              order.push_back("raw_input");
              return raw_input;
            },
        .send_input =
            [this] {
              order.push_back("send_input");
              return send_input;
            },
        .button_mapping =
            [this](RemoteModel m) {
              order.push_back("button_mapping");
              KeyGateStatus status;
              // The returned status shows which engine was asked. g10 gets one text and every
              // other model gets the other.
              status.last_error = m == RemoteModel::g10 ? "g10 engine" : "xiaomi engine";
              return status;
            },
    };
  }
};

class RuntimeSnapshotTest : public ::testing::Test {
 protected:
  RuntimeSnapshot take() {
    // Passes the shared flag and collects each log line the call emits into lines.
    return take_runtime_snapshot(components.sources(), checkpoint, [this](std::string l) { lines.push_back(l); });
  }

  FakeComponents components;
  // Starts false, so the first take in each test is the one that writes checkpoint lines.
  std::atomic<bool> checkpoint{false};
  std::vector<std::string> lines;
};

TEST_F(RuntimeSnapshotTest, FirstCallWritesCheckpointsInOrderLaterCallsNone) {
  (void)take();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "runtime_snapshot phase=requested checkpoint=connection",
                       "runtime_snapshot phase=progress checkpoint=audio",
                       "runtime_snapshot phase=progress checkpoint=raw_input",
                       "runtime_snapshot phase=progress checkpoint=send_input",
                       "runtime_snapshot phase=progress checkpoint=button_mapping",
                       "runtime_snapshot phase=completed terminal_result=passed",
                   }));
  // connection appears twice: once for the record and again just before the button-mapping source.
  EXPECT_EQ(components.order, (std::vector<std::string>{"connection", "audio", "raw_input", "send_input",
                                                        "connection", "button_mapping"}));
  // The first take sets the flag, which keeps the second take from writing any lines.
  EXPECT_TRUE(checkpoint.load());
  lines.clear();
  (void)take();
  EXPECT_TRUE(lines.empty());
}

// With default component states none of the four ready flags is set, while the platform facts
// still hold. The default model, unknown, goes to the non-g10 engine.
TEST_F(RuntimeSnapshotTest, NothingConnectedIsNeverReady) {
  const RuntimeSnapshot s = take();
  EXPECT_EQ(s.platform, "windows");
  EXPECT_TRUE(s.windows_api_available);
  EXPECT_TRUE(s.ble_scan_available);
  EXPECT_FALSE(s.ble_voice_ready);
  EXPECT_FALSE(s.wasapi_ready);
  EXPECT_FALSE(s.raw_input_ready);
  EXPECT_FALSE(s.send_input_ready);
  EXPECT_EQ(s.verification_status, kWindowsVerificationStatus);
  EXPECT_EQ(s.button_mapping.last_error, "xiaomi engine");
}

TEST_F(RuntimeSnapshotTest, FlagsFollowTheComponentStates) {
  // Draining and streaming count as ready for voice and audio; reconnecting, failed and awaiting
  // do not.
  components.connection.phase = ConnectionPhase::draining;
  components.audio.phase = AudioPhase::streaming;
  components.raw_input.phase = RawInputPhase::ready;
  components.send_input.available = true;
  const RuntimeSnapshot s = take();
  EXPECT_TRUE(s.ble_voice_ready);
  EXPECT_TRUE(s.wasapi_ready);
  EXPECT_TRUE(s.raw_input_ready);
  EXPECT_TRUE(s.send_input_ready);

  components.connection.phase = ConnectionPhase::reconnecting;
  components.audio.phase = AudioPhase::failed;
  components.raw_input.phase = RawInputPhase::awaiting;
  components.send_input.available = false;
  const RuntimeSnapshot t = take();
  EXPECT_FALSE(t.ble_voice_ready);
  EXPECT_FALSE(t.wasapi_ready);
  EXPECT_FALSE(t.raw_input_ready);
  EXPECT_FALSE(t.send_input_ready);
}

TEST_F(RuntimeSnapshotTest, ButtonMappingFollowsTheModelOfTheSecondRead) {
  components.connection.remote_model = RemoteModel::g10;
  EXPECT_EQ(take().button_mapping.last_error, "g10 engine");

  // The record keeps the first connection read, the engine follows the second.
  components.connection_reads = 0;
  // With the counter reset, the first read gives rc001 for the record, and the second read gives
  // g10 for the engine.
  components.connection.remote_model = RemoteModel::rc001;
  components.later_model = RemoteModel::g10;
  const RuntimeSnapshot s = take();
  EXPECT_EQ(s.connection.remote_model, RemoteModel::rc001);
  EXPECT_EQ(s.button_mapping.last_error, "g10 engine");
}

}  // namespace
}  // namespace quelto::model
