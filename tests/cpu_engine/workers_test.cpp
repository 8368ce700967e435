// The engine's worker threads: every piece of every task runs exactly once,
// whatever the sizes of the tasks one after the other (a worker late from
// one task must not take a piece of the next), and a task of no pieces
// returns at once.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "cpu_engine/network/workers.h"

namespace {

TEST(Workers, RunEveryPieceOfEveryTaskExactlyOnce) {
  EXPECT_GE(workerCount(), 1);
  std::vector<std::atomic<int>> runs(5000);
  for (int round = 0; round < 200; ++round) {
    // Large, small and single tasks in turn.
    int count = round % 3 == 0 ? 5000 : round % 3 == 1 ? 7 : 1;
    for (auto& each : runs) each = 0;
    inParallel(count, [&](int piece) { runs[piece].fetch_add(1); });
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(runs[i].load(), 1) << "round " << round << " piece " << i;
    for (int i = count; i < 5000; ++i) ASSERT_EQ(runs[i].load(), 0) << "round " << round;
  }
  bool ran = false;
  inParallel(0, [&](int) { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
