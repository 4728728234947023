#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "shell/prefetch.h"

namespace tarnwick {
namespace {

// Items are made in order and every item made is released exactly once: given back, left unread in the queue,
// or made after the reader stopped.
struct Counts {
  std::atomic<int> made{0};
  std::atomic<int> released{0};
};

TEST(Prefetch, ItemsArriveInOrderAndAreAllReleased) {
  struct Case {
    std::size_t count, ahead, read;
    bool give_back;
  };
  const Case cases[] = {{0, 4, 0, false}, {100, 4, 100, true}, {100, 1, 100, false}, {100, 8, 10, true}};
  for (const Case& c : cases) {
    Counts counts;
    {
      Prefetch<int> items(
          c.count, c.ahead,
          [&](std::size_t i) {
            ++counts.made;
            return static_cast<int>(i);
          },
          [&](int&) { ++counts.released; });
      for (std::size_t i = 0; i < c.read; ++i) {
        int item = items.next();
        EXPECT_EQ(item, static_cast<int>(i));
        if (c.give_back)
          items.give_back(item);
        else
          ++counts.released;  // the reader keeps it and frees it itself
      }
    }
    EXPECT_EQ(counts.released.load(), counts.made.load()) << c.count << " items, " << c.read << " read";
    EXPECT_LE(counts.made.load(), static_cast<int>(c.count));
  }
}

TEST(Prefetch, AnErrorTakesTheItemsPlaceAndStopsTheWorker) {
  Counts counts;
  {
    Prefetch<std::string> items(
        10, 4,
        [&](std::size_t i) {
          if (i == 3) throw std::runtime_error("item 3 is bad");
          ++counts.made;
          return std::to_string(i);
        },
        [&](std::string&) { ++counts.released; });
    for (int i = 0; i < 3; ++i) items.give_back(items.next());
    try {
      items.next();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 3 is bad");
    }
  }
  EXPECT_EQ(counts.made.load(), 3);
  EXPECT_EQ(counts.released.load(), 3);
}

}  // namespace
}  // namespace tarnwick
