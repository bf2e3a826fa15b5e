#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ns/InlineFunction.h"

namespace {

using ns::util::InlineFunction;

// A closure holding a shared_ptr in place and one too large for the storage: each is called
// with its arguments, survives moves (the moved-from one empty), and is destroyed once.
TEST(InlineFunction, ClosuresInPlaceAndOnTheHeapCallMoveAndEndOnce) {
  auto held = std::make_shared<int>(5);
  std::array<long, 16> big{};
  big[15] = 7;
  std::vector<InlineFunction<long(int, std::string&&)>> fns;
  fns.emplace_back([held](int a, std::string&& s) { return *held + a + static_cast<long>(s.size()); });
  fns.emplace_back([held, big](int a, std::string&& s) { return big[15] + a + static_cast<long>(s.size()); });
  fns.reserve(64);  // moves both
  EXPECT_EQ(held.use_count(), 3);
  EXPECT_EQ(fns[0](1, "ab"), 8);
  EXPECT_EQ(fns[1](1, "ab"), 10);

  InlineFunction<long(int, std::string&&)> moved = std::move(fns[1]);
  EXPECT_FALSE(fns[1]);
  EXPECT_EQ(moved(0, ""), 7);
  fns[0] = std::move(moved);  // the first closure ends here
  EXPECT_EQ(held.use_count(), 2);
  EXPECT_EQ(fns[0](0, "x"), 8);
  fns.clear();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(InlineFunction, EmptyCallablesMakeAnEmptyFunction) {
  EXPECT_FALSE(InlineFunction<void()>());
  EXPECT_FALSE(InlineFunction<void()>(nullptr));
  EXPECT_FALSE(InlineFunction<void()>(std::function<void()>()));
  void (*none)() = nullptr;
  EXPECT_FALSE(InlineFunction<void()>(none));
  int calls = 0;
  InlineFunction<void()> wrapped(std::function<void()>([&] { ++calls; }));
  ASSERT_TRUE(wrapped);
  wrapped();
  EXPECT_EQ(calls, 1);
}

}  // namespace
