#include "util/grouper.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvo::util {
namespace {

struct Item {
  int value = 0;
  int groupSize = 0;
  bool done = false, abandoned = false;
};

// Callers that come while a group runs form the next group, led by one of
// them; a group whose run throws hands the exception to its leader, marks the
// others abandoned, and the next callers still get their own groups.
TEST(Grouper, GroupsWaitingCallersAndSurvivesAThrowingRun) {
  Grouper<Item> g;
  std::atomic<bool> firstRunning{false}, release{false};
  std::atomic<int> runs{0};
  Item first;
  std::thread leader([&] {
    g.Run(first, [&](const std::vector<Item*>& group) {
      ++runs;
      firstRunning = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (Item* i : group) i->groupSize = int(group.size());
    });
  });
  while (!firstRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  constexpr int kWaiting = 5;
  std::vector<Item> items(kWaiting);
  std::atomic<int> threw{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiting; ++i)
    ts.emplace_back([&, i] {
      try {
        g.Run(items[std::size_t(i)], [&](const std::vector<Item*>& group) {
          ++runs;
          for (Item* it : group) it->groupSize = int(group.size());
          throw std::runtime_error("run failed");
        });
      } catch (const std::runtime_error&) {
        ++threw;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release = true;
  leader.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(first.groupSize, 1);
  EXPECT_FALSE(first.abandoned);
  EXPECT_EQ(runs.load(), 2) << "the waiting callers ran as one group";
  EXPECT_EQ(threw.load(), 1) << "only the leader of the throwing group gets the exception";
  for (const auto& it : items) {
    EXPECT_TRUE(it.done && it.abandoned);
    EXPECT_EQ(it.groupSize, kWaiting);
  }
  Item after;
  g.Run(after, [&](const std::vector<Item*>& group) { after.value = int(group.size()); });
  EXPECT_TRUE(after.done);
  EXPECT_FALSE(after.abandoned);
  EXPECT_EQ(after.value, 1);
}

// Items one caller gives together land in one group, also when they wait
// behind a running group beside another caller's item; RunAll returns once
// all of them ran.
TEST(Grouper, ItemsGivenTogetherRunInOneGroup) {
  Grouper<Item> g;
  std::atomic<bool> firstRunning{false}, release{false};
  Item first;
  std::thread leader([&] {
    g.Run(first, [&](const std::vector<Item*>&) {
      firstRunning = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  while (!firstRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Item other;
  std::thread beside([&] { g.Run(other, [](const std::vector<Item*>& group) {
    for (Item* i : group) i->groupSize = int(group.size());
  }); });
  std::vector<Item> items(4);
  std::vector<Item*> ptrs;
  for (auto& i : items) ptrs.push_back(&i);
  std::thread together([&] {
    g.RunAll(std::span<Item* const>(ptrs), [](const std::vector<Item*>& group) {
      for (Item* i : group) i->groupSize = int(group.size());
    });
    for (const auto& i : items) EXPECT_TRUE(i.done);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release = true;
  leader.join();
  beside.join();
  together.join();
  for (const auto& i : items) EXPECT_EQ(i.groupSize, 5) << "the four and the other caller's item";
  EXPECT_EQ(other.groupSize, 5);
}

}  // namespace
}  // namespace orvo::util
