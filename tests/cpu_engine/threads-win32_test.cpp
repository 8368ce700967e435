// Our engine on Windows gives way to the tool's server and the user's
// browser: a priority below the normal one.

#include <gtest/gtest.h>

#include "cpu_engine/network/threads.h"
#include "platform/win32.h"

namespace {

TEST(SharingTheMachine, LowersThePriorityBelowNormal) {
  shareTheMachine(nullptr);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD{BELOW_NORMAL_PRIORITY_CLASS});
  EXPECT_GE(usableCores(), 1);
}

}  // namespace
