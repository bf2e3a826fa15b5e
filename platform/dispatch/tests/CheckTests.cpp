#include <gtest/gtest.h>

#include "dispatch/Check.h"
#include "dispatch/Queue.h"

TEST(DCheck, AFailedCheckNamesTheConditionAndTheQueueThenAborts) {
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dispatch::Queue queue("dcheck.q");
  queue.sync([&] {
    DCHECK(1 + 1 == 2);
    DCHECK_ON_QUEUE(queue);
  });
  EXPECT_DEATH(queue.sync([] { DCHECK(1 + 1 == 3); }), "DCHECK failed: 1 \\+ 1 == 3 \\(queue \"dcheck.q\"");
  EXPECT_DEATH(DCHECK_ON_QUEUE(queue), "DCHECK failed: \\(queue\\).isCurrent\\(\\)");
}
