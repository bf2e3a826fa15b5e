#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "ns/MappedVector.h"

namespace {

using ns::MappedVector;

// Sizes on both sides of the move from the heap to a mapping, and far into the mapping.
constexpr std::size_t kSizes[] = {10, MappedVector<std::uint32_t>::kMappedBytes / 4 + 1, 3'000'000};

TEST(MappedVector, KeepsItsItemsAcrossEveryGrowth) {
  for (std::size_t n : kSizes) {
    MappedVector<std::uint32_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint32_t>(i * 7));
    const std::uint32_t tail[] = {1, 2, 3};
    v.append(tail, 3);
    ASSERT_EQ(v.size(), n + 3);
    bool same = true;
    for (std::size_t i = 0; i < n; ++i) same = same && v[i] == i * 7;
    EXPECT_TRUE(same) << n;
    EXPECT_EQ(v[n + 2], 3u);

    MappedVector<std::uint32_t> moved(std::move(v));
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(moved.size(), n + 3);
    EXPECT_EQ(moved[n / 2], (n / 2) * 7);
    MappedVector<std::uint32_t> other;
    other.push_back(9);
    other.swap(moved);
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_EQ(other[n / 2], (n / 2) * 7);
  }
}

// Zeros skipped on pages never written must still read as zeros everywhere, also where the
// storage (kept by clear) held other items, and a fill of another value reaches every item.
TEST(MappedVector, ResizeAndAssignFillEveryNewItem) {
  for (std::size_t n : kSizes) {
    MappedVector<std::uint32_t> v;
    v.resize(n / 4, 5);
    while (v.size() < n / 2) v.push_back(6);
    const std::uint32_t sevens[] = {7, 7, 7};
    v.append(sevens, 3);
    v.clear();
    v.resize(n);
    std::size_t zeros = 0;
    for (std::uint32_t item : v) zeros += item == 0;
    EXPECT_EQ(zeros, n) << n;

    for (auto& item : v) item = 8;
    v.assign(2 * n, 0);
    zeros = 0;
    for (std::uint32_t item : v) zeros += item == 0;
    EXPECT_EQ(zeros, 2 * n) << n;

    v.assign(n, 4);
    std::size_t fours = 0;
    for (std::uint32_t item : v) fours += item == 4;
    EXPECT_EQ(fours, n) << n;
  }
}

// As std::vector allows, an item of the vector itself may be what is added, also when adding it
// moves the storage.
TEST(MappedVector, AddsItsOwnItemsWhileItGrows) {
  for (std::size_t n : kSizes) {
    MappedVector<std::uint32_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint32_t>(i + 1));
    while (v.size() < v.capacity()) v.push_back(v[0]);
    v.push_back(v[1]);
    EXPECT_EQ(v.back(), 2u) << n;
    const std::size_t size = v.size();
    while (v.size() + size <= v.capacity()) v.push_back(3);
    v.append(v.data(), size);
    EXPECT_EQ(v[v.size() - size], 1u) << n;
    EXPECT_EQ(v.back(), 2u) << n;
    const std::size_t before = v.size();
    v.resize(v.capacity() + 1, v[1]);
    EXPECT_EQ(v.back(), 2u) << n;
    EXPECT_EQ(v[before], 2u) << n;
  }
}

}  // namespace
