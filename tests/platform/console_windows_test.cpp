// Ctrl-C at a Windows console: taken by the launcher's handler while it has something to stop,
// otherwise left to the system, which ends the program.
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace {

// The probe's own ending once its handler took the request.
constexpr long kWentOn = 10;
// The status the system's default handler ends a process with for a Ctrl-C: Windows gives
// STATUS_CONTROL_C_EXIT, Wine 0.
constexpr long kEndedByControlC = static_cast<long>(0xC000013AUL);
constexpr long kEndedByWine = 0;

TEST(ConsoleStopRequests, TheHandlerDecidesWhetherCtrlCEndsTheProgram) {
  {
    brackwen::testing::ChildProcess taken(BRACKWEN_STOP_REQUEST_PROBE, {"stop"});
    ASSERT_TRUE(taken.started()) << "system error " << taken.start_error();
    EXPECT_EQ(taken.wait_for_exit(), kWentOn);
  }
  brackwen::testing::ChildProcess declined(BRACKWEN_STOP_REQUEST_PROBE, {"pass"});
  ASSERT_TRUE(declined.started()) << "system error " << declined.start_error();
  const long ended = declined.wait_for_exit();
  EXPECT_TRUE(ended == kEndedByControlC || ended == kEndedByWine) << ended;
}

}  // namespace
