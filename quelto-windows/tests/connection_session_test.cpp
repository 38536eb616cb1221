// The snapshot of a session record: the battery level only in the phases that show one.

#include "quelto-windows/ble/connection_session.h"

#include <gtest/gtest.h>

namespace quelto::windows {
namespace {

using model::ConnectionPhase;

// Each phase gets a record with a battery present at level 64, so only the phase decides whether
// the snapshot carries the level: the four phases from awaiting_capabilities through draining show
// it, and reconnecting and every other phase do not.
TEST(ConnectionSessionSnapshot, BatteryOnlyInThePhasesThatShowIt) {
  const struct {
    ConnectionPhase phase;
    bool shown;
  } cases[] = {
      {ConnectionPhase::idle, false},         {ConnectionPhase::connecting, false},
      {ConnectionPhase::discovering, false},  {ConnectionPhase::awaiting_capabilities, true},
      {ConnectionPhase::ready, true},         {ConnectionPhase::streaming, true},
      {ConnectionPhase::draining, true},      {ConnectionPhase::reconnecting, false},
      {ConnectionPhase::suspended, false},    {ConnectionPhase::disconnected, false},
      {ConnectionPhase::failed, false},
  };
  for (const auto& c : cases) {
    ConnectionSessionRecord r;
    r.phase = c.phase;
    r.battery_present = true;
    r.battery_level = 64;
    // The second argument comes back as power_notifications_available in every phase, whatever the
    // battery shows.
    const auto s = connection_record_snapshot(r, true);
    EXPECT_EQ(s.battery_level.has_value(), c.shown) << model::debug_name(c.phase);
    EXPECT_TRUE(s.power_notifications_available);
  }
  // A ready record with its battery fields left at their defaults yields no level, so a phase that
  // shows the level is not enough on its own.
  ConnectionSessionRecord unknown_level;
  unknown_level.phase = ConnectionPhase::ready;
  EXPECT_FALSE(connection_record_snapshot(unknown_level, false).battery_level);
}

// Goes through the session-level snapshot, not the record one: each record field set here must
// come back unchanged, and the false passed in must come back as power_notifications_available.
TEST(ConnectionSessionSnapshot, CopiesEveryOtherField) {
  ConnectionSession session;
  session.record.phase = ConnectionPhase::streaming;
  session.record.remote_name = "小米蓝牙语音遥控器";
  session.record.remote_model = model::RemoteModel::rc001;
  session.record.capabilities = model::AtvvCapabilities{0x0100, 3, 1, 120, 2, 16000};
  session.record.voice_state = model::VoiceSessionState::streaming;
  session.record.decoded_samples = 4800;
  session.record.generation = 3;
  session.record.connection_generation = 2;
  session.record.reconnect_attempt = 1;
  session.record.last_error = "x";
  const auto s = connection_session_snapshot(session, false);
  EXPECT_EQ(s.phase, ConnectionPhase::streaming);
  EXPECT_EQ(s.remote_name, "小米蓝牙语音遥控器");
  EXPECT_EQ(s.remote_model, model::RemoteModel::rc001);
  EXPECT_EQ(s.capabilities, session.record.capabilities);
  EXPECT_EQ(s.voice_state, model::VoiceSessionState::streaming);
  EXPECT_EQ(s.decoded_samples, 4800u);
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.connection_generation, 2u);
  EXPECT_EQ(s.reconnect_attempt, 1u);
  EXPECT_EQ(s.last_error, "x");
  EXPECT_FALSE(s.power_notifications_available);
}

}  // namespace
}  // namespace quelto::windows
