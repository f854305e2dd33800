/*
 * Tests MemoryCache, built from a default time-out, an entry bound, an optional clock function and
 * an optional byte bound, together with the Caches registry built from Settings. A FakeClock whose
 * now field the tests advance by hand supplies time, so expiry is deterministic. The cases cover
 * time-outs, replacement, deletion, copy-on-read values, least-recently-used eviction by count and
 * by bytes, purging of expired entries on unrelated calls, concurrent use, and caches configured
 * from settings.
 */
#include "host/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/config/settings.h"
#include "support/fake_clock.h"

using host::MemoryCache;
using host::Value;
using support::FakeClock;

// The first constructor argument acts as the default time-out. "default" is set at 0, is still
// there at 100.1 and is gone at 300.1. "short" is there at 99.9 and gone at 100.1. A time-out of 0
// expires at once, and set_forever outlives 1e6 seconds.
TEST(Cache, TimeoutsAndDefaults) {
  FakeClock clock;
  MemoryCache cache(300, 100, clock.fn());
  cache.set("default", Value("a"));
  cache.set("short", Value(1), 100);
  cache.set("gone", Value(2), 0);
  cache.set_forever("forever", Value(3));

  EXPECT_EQ(cache.get("missing", Value("fallback")), Value("fallback"));
  EXPECT_FALSE(cache.get("gone"));  // zero time-out expires at once

  clock.now += 99.9;
  EXPECT_EQ(cache.get("short", Value()), Value(1));
  clock.now += 0.2;
  EXPECT_FALSE(cache.get("short"));
  EXPECT_EQ(cache.get("default", Value()), Value("a"));
  clock.now += 200;
  EXPECT_FALSE(cache.get("default"));
  clock.now += 1e6;
  EXPECT_EQ(cache.get("forever", Value()), Value(3));
}

// Setting again restarts the time-out. The second set at 9 moves expiry to 19, so the read at 18
// sees 2. Without the restart, the entry would have expired at 10.
TEST(Cache, SetReplacesAndRefreshesTimeout) {
  FakeClock clock;
  MemoryCache cache(300, 100, clock.fn());
  cache.set("k", Value(1), 10);
  clock.now += 9;
  cache.set("k", Value(2), 10);
  clock.now += 9;
  EXPECT_EQ(cache.get("k", Value()), Value(2));
}

// Erasing a missing key and including an unknown key in delete_many are both no-ops rather than
// errors.
TEST(Cache, DeleteAndDeleteMany) {
  MemoryCache cache;
  for (auto k : {"a", "b", "c"}) cache.set(k, Value(k));
  cache.erase("missing");  // no failure
  cache.erase("a");
  cache.delete_many({"b", "nope"});
  EXPECT_FALSE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_EQ(cache.get("c", Value()), Value("c"));
}

// get hands back a copy, so changing the returned map or list never reaches the stored entry.
TEST(Cache, StructuredValuesComeBackAsCopies) {
  MemoryCache cache;
  host::Map record{{"sn", Value("A1")}, {"state", Value(1)}};
  cache.set("dev", Value(record));
  auto got = cache.get("dev");
  ASSERT_TRUE(got);
  got->as_map().set("state", Value(3));  // changing the copy...
  EXPECT_EQ(cache.get("dev")->as_map().at("state"), Value(1));  // ...leaves the entry alone
  cache.set("list", Value(host::List{Value("x"), Value(2)}));
  EXPECT_EQ(cache.get("list")->as_list().size(), 2u);
}

// The second argument bounds the entry count at 3. Reading "a" makes it the most recent, so "b"
// becomes the least recently used and is the one dropped when "d" arrives.
TEST(Cache, BoundedLeastRecentlyUsedGoesFirst) {
  MemoryCache cache(300, 3);
  cache.set("a", Value(1));
  cache.set("b", Value(2));
  cache.set("c", Value(3));
  cache.get("a");  // a is now the most recent
  cache.set("d", Value(4));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("a"));
  EXPECT_TRUE(cache.get("d"));
}

// The fourth argument bounds total bytes, and the bound must hold after every set. Fewer than 64
// one-kilobyte entries fit in 64 KiB, which shows each entry is charged for its key and overhead
// as well as its value.
TEST(Cache, BoundedInBytes) {
  constexpr size_t kBound = 64 * 1024;
  MemoryCache cache(300, 100000, {}, kBound);
  const std::string kilobyte(1024, 'x');
  for (int i = 0; i < 500; ++i) {
    cache.set("k" + std::to_string(i), Value(kilobyte));
    ASSERT_LE(cache.bytes(), kBound);
  }
  // Least recently used went first: the newest are there, the oldest not.
  EXPECT_TRUE(cache.get("k499"));
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_GT(cache.size(), 30u);
  EXPECT_LT(cache.size(), 64u);

  // Structured values count their contents; a map with long serial numbers
  // as keys counts them too.
  host::Map big;
  for (int i = 0; i < 200; ++i) big.set(std::string(100, 'a') + std::to_string(i), Value(kilobyte));
  // A value larger than the whole bound is not stored, and storing it does not evict others: k499
  // survives.
  cache.set("big", Value(big));  // ~220 KiB: over the whole bound
  EXPECT_FALSE(cache.get("big"));
  EXPECT_TRUE(cache.get("k499"));
  // So is a key over the bound.
  cache.set(std::string(kBound, 'K'), Value(1));
  EXPECT_FALSE(cache.get(std::string(kBound, 'K')));

  cache.delete_many({"k499", "k498"});
  cache.erase("k497");
  EXPECT_LE(cache.bytes(), kBound);
  for (int i = 0; i < 500; ++i) cache.erase("k" + std::to_string(i));
  // After every entry is erased, the byte count returns to exactly zero, so charges and refunds
  // balance.
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

// Expired entries go with the next call of any kind, not only a read of
// their own key.
TEST(Cache, ExpiredEntriesAreFreedWithoutARead) {
  // The 1000 entries expire at 100, and a get of an unrelated key at that moment frees them,
  // leaving "kept" and "later". At 500 "later" expires, and a set of another key removes it, so
  // the size stays at 2.
  FakeClock clock;
  MemoryCache cache(300, 100000, clock.fn());
  for (int i = 0; i < 1000; ++i) cache.set("refused" + std::to_string(i), Value(std::string(200, 'r')), 100);
  cache.set_forever("kept", Value(1));
  cache.set("later", Value(2), 500);
  const size_t full = cache.bytes();
  clock.now += 100;
  cache.get("unrelated");
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LT(cache.bytes() * 100, full);
  clock.now += 400;
  cache.set("other", Value(3));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.get("kept"));
  EXPECT_FALSE(cache.get("later"));
}

// Eight threads share 1500 keys against a bound of 1000. The test requires no crash and a size
// that stays within the bound once all threads have joined.
TEST(Cache, ConcurrentUse) {
  MemoryCache cache(300, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        auto key = "k" + std::to_string((i * 7 + t) % 1500);
        cache.set(key, Value(i));
        cache.get(key);
        if (i % 5 == 0) cache.erase(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 1000u);
}

// Default Settings provide a "cmd" cache, and named("default") is the same object as
// default_cache(). Settings whose CACHES holds only "default" provide no "cmd". The dynamic_cast
// throws bad_cast if the default cache is not a MemoryCache.
TEST(Cache, NamedCachesFollowSettings) {
  host::Settings with_cmd;
  host::Caches caches(with_cmd);
  EXPECT_NE(caches.named("cmd"), nullptr);
  EXPECT_EQ(caches.named("nope"), nullptr);
  EXPECT_EQ(caches.named("default"), &caches.default_cache());

  auto without = host::Settings::from_toml("");
  without.set("CACHES", Value(host::Map{{"default", Value(host::Map{})}}));
  host::Caches only_default(without);
  EXPECT_EQ(only_default.named("cmd"), nullptr);

  // max_bytes bounds a cache named in the settings.
  auto small = host::Settings::from_toml("[CACHES.default]\nmax_bytes = 10000\n");
  host::Caches bounded(small);
  auto& cache = dynamic_cast<MemoryCache&>(bounded.default_cache());
  for (int i = 0; i < 100; ++i) cache.set("k" + std::to_string(i), Value(std::string(1000, 'v')));
  EXPECT_LE(cache.bytes(), 10000u);
  // More than three entries remain, which shows the byte bound evicts older entries rather than
  // refusing new ones.
  EXPECT_GT(cache.size(), 3u);
}
