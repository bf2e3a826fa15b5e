#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ThriftTestSupport.h"
#include "analytics/thrift/VVTArena.h"
#include "analytics/thrift/VVTBinaryProtocol.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "analytics/thrift/VVTRecords.h"

using thrifttest::hex;
using thrifttest::serialize;

namespace {

// Made by the arena, or one by one on the heap without one.
template <class T>
std::shared_ptr<T> make(VVTArena* arena) {
  return arena ? arena->make<T>() : std::make_shared<T>();
}

// One message of `count` events, each with a property.
std::shared_ptr<VVTInstantMsg> messageOf(int count, VVTArena* arena) {
  auto events = make<VVTList<VVTEvent>>(arena);
  for (int i = 0; i < count; ++i) {
    auto value = make<VVTPropertyValue>(arena);
    value->setString_value("a label long enough to need storage of its own " + std::to_string(i));
    auto properties = make<VVTMap<VVTPropertyValue>>(arena);
    (*properties)["key"] = value;
    auto event = make<VVTEvent>(arena);
    event->setName("event " + std::to_string(i));
    event->setProperties(properties);
    event->setTs(1700000000000 + i);
    events->push_back(event);
  }
  auto message = make<VVTInstantMsg>(arena);
  message->setId("session");
  message->setEvents(events);
  return message;
}

TEST(Arena, RecordsOutliveTheArenasHandleAndWriteAsHeapRecordsDo) {
  // Enough records for several of the arena's blocks.
  const auto onHeap = messageOf(1000, nullptr);
  std::shared_ptr<VVTInstantMsg> inArena;
  std::shared_ptr<VVTEvent> kept;
  {
    auto arena = VVTArena::create();
    inArena = messageOf(1000, arena.get());
    kept = inArena->events()->at(777);
  }
  EXPECT_EQ(hex(serialize(*inArena)), hex(serialize(*onHeap)));
  // The last records may go last and on another thread; the arena's storage goes with them.
  inArena.reset();
  std::thread([&] { kept.reset(); }).join();
}

// Entries of every size, from one block to more than the largest run of blocks: records in any
// block of a run find their storage, which goes when the last of them does (the leak and
// address checks of the test build see a record that finds the wrong one).
TEST(Arena, RecordsInEveryBlockWriteAndReleaseTheirStorage) {
  for (int count : {1, 150, 2500, 20000}) {
    SCOPED_TRACE(count);
    std::shared_ptr<VVTInstantMsg> message;
    {
      auto arena = VVTArena::create();
      message = messageOf(count, arena.get());
    }
    EXPECT_TRUE(serialize(*message) == serialize(*messageOf(count, nullptr)));
    // Events and their maps go last, in no order.
    std::vector<std::shared_ptr<VVTEvent>> events = *message->events();
    message.reset();
    std::shuffle(events.begin(), events.end(), std::mt19937(count));
    for (auto& event : events) {
      ASSERT_EQ(event->properties()->size(), 1u);
      event.reset();
    }
  }
}

// Entries written at once from several threads: each writer takes a room kept between
// writes or a new one. Every entry gets its own bytes, which later writes leave alone.
TEST(SerializeConcurrency, EntriesWrittenAtOnceEachGetTheirOwnBytes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::shared_ptr<VVTInstantMsg>> messages;
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    messages.push_back(messageOf(100 + 50 * t, nullptr));
    VVTMemoryBuffer buffer;
    VVTBinaryProtocol protocol(buffer);
    messages.back()->write(protocol);
    expected.push_back(buffer.takeData().toString());
  }
  std::vector<std::vector<ns::Data>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) written[t].push_back(VVTSerialize(*messages[t]));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(written[t].size(), static_cast<std::size_t>(kRounds));
    for (const ns::Data& bytes : written[t]) ASSERT_TRUE(bytes.toString() == expected[t]) << "thread " << t;
  }
}

// The bytes of an entry lie in room that goes back to later writes once the data is freed:
// while the data lives no write touches them, whether it is held, dropped or copied around,
// and small records after large ones still get exactly their bytes.
TEST(Serialize, DataKeepsItsBytesWhileLaterWritesReuseRoom) {
  const std::vector<std::shared_ptr<VVTInstantMsg>> messages = {messageOf(3000, nullptr), messageOf(2000, nullptr),
                                                                messageOf(1, nullptr), messageOf(2500, nullptr)};
  std::vector<std::string> expected;
  for (const auto& message : messages) {
    VVTMemoryBuffer buffer;
    VVTBinaryProtocol protocol(buffer);
    message->write(protocol);
    expected.push_back(buffer.takeData().toString());
  }
  std::vector<ns::Data> held;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      ns::Data bytes = VVTSerialize(*messages[i]);
      ASSERT_EQ(bytes.toString(), expected[i]) << "round " << round << ", message " << i;
      // Every other one is kept (and a copy of it), the rest dropped at once.
      if ((i + round) % 2 == 0) held.push_back(bytes);
    }
    for (std::size_t k = 0; k < held.size(); ++k) {
      const std::string text = held[k].toString();
      ASSERT_TRUE(text == expected[0] || text == expected[1] || text == expected[2] || text == expected[3])
          << "held data " << k << " changed";
    }
    if (round == 1) held.clear();
  }
}

}  // namespace
