// The expiry order of the cache bookkeeping: most entries are set with one
// time-out from a clock that goes forward; the others mix in.
#include <gtest/gtest.h>

#include "host/base/lru.h"

using host::LruMap;

namespace {

constexpr double kNever = LruMap<int>::kNever;

}  // namespace

TEST(LruExpiry, EntriesExpireByTheirTimeWhateverOrderTheyWereSetIn) {
  LruMap<int> m(100, 1 << 20);
  m.put("a", 1, 10, 0);      // in time order
  m.put("b", 2, 20, 0);
  m.put("c", 3, 5, 0);       // earlier than the last one set
  m.put("d", 4, kNever, 0);
  m.put("e", 5, 30, 0);
  m.put("a", 1, 40, 0);      // set again: later
  m.put("b", 2, 3, 0);       // set again: earlier than all
  m.put("e", 5, kNever, 0);  // set again: never
  m.put("d", 4, 25, 0);      // set again: from never
  EXPECT_EQ(m.next_expiry(), 3);

  struct Step {
    double now;
    std::vector<std::string> left;
  } steps[] = {
      {2, {"a", "b", "c", "d", "e"}},
      {3, {"a", "c", "d", "e"}},
      {5, {"a", "d", "e"}},
      {25, {"a", "e"}},
      {39, {"a", "e"}},
      {40, {"e"}},
      {1e9, {"e"}},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.now);
    m.purge(step.now);
    EXPECT_EQ(m.size(), step.left.size());
    for (auto& key : step.left) EXPECT_NE(m.find(key), nullptr) << key;
  }
  EXPECT_EQ(m.next_expiry(), std::numeric_limits<double>::infinity());
  // The entry set last, set again to expire before all others.
  m.put("g", 7, 100, 0);
  m.put("h", 8, 200, 0);
  m.put("h", 8, 60, 0);
  m.purge(60);
  EXPECT_EQ(m.find("h"), nullptr);
  EXPECT_NE(m.find("g"), nullptr);
  EXPECT_TRUE(m.erase("g"));
  // Dropped by the bound or erased, an entry leaves the expiry order too.
  m.put("f", 6, 50, 0);
  EXPECT_TRUE(m.erase("f"));
  EXPECT_EQ(m.next_expiry(), std::numeric_limits<double>::infinity());
}
