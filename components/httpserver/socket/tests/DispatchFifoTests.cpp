#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>

#include "httpserver/socket/DispatchFifo.h"

// The queue against std::deque through a long random run of pushes, pops and clears: the
// order, the size and the walk stay the same across its compactions.
TEST(DispatchFifo, KeepsOrderAcrossCompactions) {
  DispatchFifo<int> fifo;
  std::deque<int> expected;
  std::mt19937 random(7);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned roll = random() % 100;
    if (roll < 55) {
      fifo.push_back(next);
      expected.push_back(next++);
    } else if (roll < 99) {
      if (expected.empty()) continue;
      ASSERT_EQ(fifo.front(), expected.front());
      fifo.pop_front();
      expected.pop_front();
    } else {
      fifo.clear();
      expected.clear();
    }
    ASSERT_EQ(fifo.size(), expected.size());
    ASSERT_EQ(fifo.empty(), expected.empty());
    if (step % 97 == 0) ASSERT_TRUE(std::equal(fifo.begin(), fifo.end(), expected.begin(), expected.end()));
  }
}

// A popped element lets go of what it holds at once (a written packet its bytes), not when
// its slot is reused or compacted away.
TEST(DispatchFifo, PopReleasesTheElement) {
  DispatchFifo<std::shared_ptr<int>> fifo;
  auto first = std::make_shared<int>(1);
  fifo.push_back(first);
  fifo.push_back(std::make_shared<int>(2));
  ASSERT_EQ(first.use_count(), 2);
  fifo.pop_front();
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(*fifo.front(), 2);
}

// A backlog's storage is given back as it drains, not kept for the connection's life.
TEST(DispatchFifo, DrainedBacklogGivesItsStorageBack) {
  DispatchFifo<std::shared_ptr<int>> fifo;
  for (int i = 0; i < 100000; ++i) fifo.push_back(std::make_shared<int>(i));
  for (int i = 0; i < 99990; ++i) {
    ASSERT_EQ(*fifo.front(), i);
    fifo.pop_front();
  }
  EXPECT_LE(fifo.capacity(), 1024u);
  EXPECT_EQ(*fifo.front(), 99990);
  while (!fifo.empty()) fifo.pop_front();
  EXPECT_LE(fifo.capacity(), 64u);
}
