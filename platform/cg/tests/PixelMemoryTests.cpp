/*
 * Checks that released pixel buffers wait in a pool and are handed out again for requests of the
 * same size. The pool is shared by the whole process, so each test empties it first and last, or
 * leftovers would upset the byte counts and address checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "cg/PixelMemory.h"
#include "ns/Data.h"

namespace {

using namespace cg;

constexpr std::size_t kPicture = 256 * 256 * 4;

TEST(PixelMemory, AReleasedBufferServesTheNextPictureOfItsSize) {
  releasePooledPixels();
  std::uint8_t* first;
  {
    auto pixels = allocatePixels(kPicture, false);
    ASSERT_TRUE(pixels);
    first = pixels.get();
    std::memset(first, 0xAB, kPicture);
    // Data made of the buffer keeps it: it is not released while the data lives.
    const ns::Data data = ns::Data::withBuffer(pixels, kPicture);
    // Drops only the test's own reference. The data still shares the buffer, which reaches the
    // pool when the scope ends.
    pixels.reset();
    EXPECT_EQ(pooledPixelBytes(), 0u);
    EXPECT_EQ(data.bytes()[kPicture - 1], 0xAB);
  }
  EXPECT_EQ(pooledPixelBytes(), kPicture);
  // Another size does not take it.
  auto other = allocatePixels(kPicture + 4, false);
  EXPECT_NE(other.get(), first);
  EXPECT_EQ(pooledPixelBytes(), kPicture);
  // The same size does, and asked for zeroes, gets them.
  auto again = allocatePixels(kPicture, true);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(pooledPixelBytes(), 0u);
  const std::vector<std::uint8_t> zeroes(kPicture, 0);
  EXPECT_EQ(std::memcmp(again.get(), zeroes.data(), kPicture), 0);
  again.reset();
  other.reset();
  releasePooledPixels();
  EXPECT_EQ(pooledPixelBytes(), 0u);
}

TEST(PixelMemory, TheWaitingBuffersStayWithinTheirBoundOldestGoingFirst) {
  releasePooledPixels();
  constexpr std::size_t kBig = 3 * 1024 * 1024;
  std::vector<std::shared_ptr<std::uint8_t[]>> held;
  for (int i = 0; i < 8; ++i) held.push_back(allocatePixels(kBig, false));
  std::uint8_t* newest = held.back().get();
  // Relies on the vector destroying its elements from first to last, so that the newest buffer is
  // released last. Eight buffers make 24 MiB, and at most five of them, 15 MiB, fit the 16 MiB
  // bound.
  held.clear();
  EXPECT_LE(pooledPixelBytes(), 16u * 1024 * 1024);
  EXPECT_GE(pooledPixelBytes(), 4 * kBig);
  // The temporary pointer dies with this statement, so the buffer is back in the pool before the
  // count below is read.
  EXPECT_EQ(allocatePixels(kBig, false).get(), newest);
  // Small buffers and ones larger than the bound never wait.
  const std::size_t before = pooledPixelBytes();
  allocatePixels(1024, false).reset();
  allocatePixels(17 * 1024 * 1024, false).reset();
  EXPECT_EQ(pooledPixelBytes(), before);
  EXPECT_FALSE(allocatePixels(0, true));
  releasePooledPixels();
}

TEST(PixelMemoryConcurrency, BuffersPassBetweenThreads) {
  releasePooledPixels();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Three sizes, staggered by thread, let the threads take over each other's buffers.
        const std::size_t size = kPicture + static_cast<std::size_t>((i + t) % 3) * 4096;
        auto pixels = allocatePixels(size, i % 2 == 0);
        ASSERT_TRUE(pixels);
        if (i % 2 == 0) {
          // A reused buffer was filled with 1 to 4, so a missed clearing shows here.
          EXPECT_EQ(pixels.get()[size - 1], 0);
        }
        std::memset(pixels.get(), t + 1, size);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(pooledPixelBytes(), 16u * 1024 * 1024);
  releasePooledPixels();
}

}  // namespace
