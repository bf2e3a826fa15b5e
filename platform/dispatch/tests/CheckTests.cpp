#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dispatch/Check.h"
#include "dispatch/NoDestructor.h"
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

namespace {

// Ends the process with a code of its own should its destructor ever run.
struct ExitsWhenDestroyed {
  int value = 7;
  ~ExitsWhenDestroyed() { std::_Exit(3); }
};

}  // namespace

TEST(NoDestructor, TheObjectOutlivesExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static dispatch::NoDestructor<ExitsWhenDestroyed> kept;
        static const dispatch::NoDestructor<std::string> text("made once");
        std::exit(kept->value == 7 && *text == "made once" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
