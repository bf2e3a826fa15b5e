#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/UUID.h"
#include "ns/Value.h"

namespace {

// Copies and sub-ranges of one Data are taken and dropped on many threads at once while
// the original owner lets go: the shared buffer must stay intact until the last user.
TEST(DataConcurrency, SharedBufferAcrossThreads) {
  std::string text(4096, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  auto original = std::make_unique<ns::Data>(ns::Data::fromString(text));
  const ns::Data shared = *original;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::size_t offset = static_cast<std::size_t>((i * 37 + t) % 4000);
        ns::Data piece = shared.subdata(offset, 64);
        ns::Data copy = piece;
        if (copy.view() != std::string_view(text).substr(offset, 64)) ++mismatches;
      }
    });
  }
  original.reset();
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Values are copied from one shared constant on many threads (reads only).
TEST(ValueConcurrency, ConcurrentReadsAndCopies) {
  const ns::Value tree = ns::Dictionary{{"list", ns::Array{1, "two", 3.0}},
                                        {"data", ns::Data::fromString("bytes")},
                                        {"nested", ns::Dictionary{{"k", "v"}}}};
  const std::string expected = tree.description();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        ns::Value copy = tree;
        if (!(copy == tree) || copy["nested"]["k"].stringValue() != "v" || copy.description() != expected) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(UUIDConcurrency, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(ns::UUID().UUIDString());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

double fixedNow() { return 42.0; }

// Installing a time source while other threads read the time is safe.
TEST(DateConcurrency, SwitchingTheNowSource) {
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::thread reader([&] {
    while (!stop.load()) {
      double t = ns::Date::now().timeIntervalSince1970();
      if (t != 42.0 && t < 1.0e9) ++odd;
    }
  });
  for (int i = 0; i < 2000; ++i) ns::Date::setNowSource(i % 2 ? fixedNow : nullptr);
  ns::Date::setNowSource(nullptr);
  stop = true;
  reader.join();
  EXPECT_EQ(odd.load(), 0);
}

}  // namespace
