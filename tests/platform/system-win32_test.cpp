// The cores the process may use, as the affinity says, not the machine's.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "platform/system.h"
#include "platform/win32.h"

namespace {

TEST(UsableCores, FollowTheAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  EXPECT_EQ(usableCores(), std::popcount(static_cast<std::uint64_t>(process)));
  DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
  EXPECT_EQ(usableCores(), 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
}

}  // namespace
