/*
 * One atomic flag, set at shutdown and cleared only by the test reset.
 */
#include "quelto-windows/input/q5_exit.h"

#include <atomic>

namespace quelto::windows {

namespace {
std::atomic<bool> g_q5_exiting{false};
}  // namespace

void set_q5_exiting() { g_q5_exiting.store(true); }
bool q5_exiting() { return g_q5_exiting.load(); }
void reset_q5_exiting_for_tests() { g_q5_exiting.store(false); }

}  // namespace quelto::windows
