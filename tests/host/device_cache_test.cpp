/*
 * Tests for DeviceCache, which holds Terminal records by serial number with a time-out, an entry
 * bound, a byte bound and negative entries, read through a fake clock. A copy carries its origin,
 * the cached record it was taken from. merge compares the copy with that origin and writes back
 * only the fields the copy changed. When the copy has no origin, or its entry was erased, expired
 * or made negative meanwhile, merge stores the whole record. The cases run this copy-change-merge
 * order one request after another and from several threads at once.
 */
#include "host/device_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/fake_clock.h"

using host::DeviceCache;
using host::Terminal;
using support::FakeClock;

namespace {

// Baseline record with fixed id 7, stamps "100" and "200" and two options, so each case can tell
// which fields a merge replaced and which it kept.
Terminal record(std::string sn) {
  Terminal t;
  t.sn = std::move(sn);
  t.id = 7;
  t.log_stamp = "100";
  t.op_log_stamp = "200";
  t.set_option("FingerFunOn", "1");
  t.set_option("FaceFunOn", "0");
  return t;
}

}  // namespace

// Request A starts from the cached record; before it ends, B (or an
// operator, or the clock) changes what is cached; then A's changes are
// merged. Only what A changed may replace what is cached by then.
TEST(DeviceCache, MergeTakesOnlyTheFieldsARequestChanged) {
  using Change = std::function<void(Terminal&)>;
  // b copies the record after A has and merges before A does, so both start from the same origin;
  // meanwhile acts on the cache or clock in place of B; expect checks what is stored after A's
  // merge.
  struct Case {
    const char* name;
    Change b;                                  // B's request, merged first
    std::function<void(DeviceCache&, FakeClock&)> meanwhile;  // instead of B
    Change a;
    std::function<void(const Terminal&)> expect;
  };
  const Case cases[] = {
      {"A only", {}, {}, [](Terminal& t) { t.log_stamp = "101"; },
       [](const Terminal& t) {
         EXPECT_EQ(t.log_stamp, "101");
         EXPECT_EQ(t.op_log_stamp, "200");
       }},
      {"B only: A's unchanged copy keeps B's field", [](Terminal& t) { t.log_stamp = "101"; }, {},
       [](Terminal& t) { t.last_activity = host::DateTime::now(); },
       [](const Terminal& t) {
         EXPECT_EQ(t.log_stamp, "101");
         EXPECT_TRUE(t.last_activity);
       }},
      {"each its own field", [](Terminal& t) { t.op_log_stamp = "201"; }, {},
       [](Terminal& t) {
         t.log_stamp = "101";
         t.state = host::TERMINAL_UPLOAD;
       },
       [](const Terminal& t) {
         EXPECT_EQ(t.log_stamp, "101");
         EXPECT_EQ(t.op_log_stamp, "201");
         EXPECT_EQ(t.state, host::TERMINAL_UPLOAD);
       }},
      {"both the same field: the later merge wins", [](Terminal& t) { t.log_stamp = "102"; }, {},
       [](Terminal& t) { t.log_stamp = "101"; }, [](const Terminal& t) { EXPECT_EQ(t.log_stamp, "101"); }},
      {"options by name", [](Terminal& t) { t.set_option("FaceFunOn", "1"); }, {},
       [](Terminal& t) {
         t.set_option("~MaxUserCount", "3000");
         t.options.erase("FingerFunOn");
       },
       [](const Terminal& t) {
         EXPECT_EQ(t.option("FaceFunOn"), "1");
         EXPECT_EQ(t.option("~MaxUserCount"), "3000");
         EXPECT_FALSE(t.has_option("FingerFunOn"));
       }},
      {"operator fields of a recheck", [](Terminal& t) {
         // B changes state, area_is_default and checked_at while A changes only real_ip; all four
         // must survive A's later merge.
         t.state = host::TERMINAL_DISABLE;
         t.area_is_default = true;
         t.checked_at = host::DateTime::now();
       },
       {}, [](Terminal& t) { t.real_ip = "198.51.100.7"; },
       [](const Terminal& t) {
         EXPECT_EQ(t.state, host::TERMINAL_DISABLE);
         EXPECT_EQ(t.area_is_default, true);
         EXPECT_TRUE(t.checked_at);
         EXPECT_EQ(t.real_ip, "198.51.100.7");
       }},
      {"entry erased: A's whole record", {}, [](DeviceCache& c, FakeClock&) { c.erase("MERGE0001"); },
       [](Terminal& t) { t.log_stamp = "101"; },
       [](const Terminal& t) {
         // The erased entry leaves A's copy with nothing to compare against, so A's whole record
         // is stored, with the untouched FingerFunOn from the baseline included.
         EXPECT_EQ(t.log_stamp, "101");
         EXPECT_EQ(t.option("FingerFunOn"), "1");
       }},
      {"entry expired: A's whole record", {}, [](DeviceCache&, FakeClock& clock) { clock.now += 301; },
       [](Terminal& t) { t.log_stamp = "101"; }, [](const Terminal& t) { EXPECT_EQ(t.log_stamp, "101"); }},
      {"negative entry: A's whole record", {},
       [](DeviceCache& c, FakeClock&) { c.set_negative("MERGE0001", 60); }, [](Terminal& t) { t.log_stamp = "101"; },
       [](const Terminal& t) { EXPECT_EQ(t.log_stamp, "101"); }},
  };
  // The expired case moves the clock by 301, one past the 300 time-out given to the cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    // A fresh clock and cache for each case: time-out 300, at most 1000 entries, 1 << 20 bytes.
    DeviceCache cache(300, 1000, 1 << 20, clock.fn());
    cache.set(record("MERGE0001"));
    // A copy must carry its origin here, or merge would store A's record whole and the per-field
    // cases would prove nothing.
    Terminal a = *cache.copy("MERGE0001");
    ASSERT_TRUE(a.origin);
    // B merges before A, so A's later merge must not put back the fields B changed and A left as
    // they were.
    if (c.b) {
      Terminal b = *cache.copy("MERGE0001");
      c.b(b);
      cache.merge(b);
    }
    if (c.meanwhile) c.meanwhile(cache, clock);
    c.a(a);
    cache.merge(a);
    auto stored = cache.copy("MERGE0001");
    ASSERT_TRUE(stored);
    c.expect(*stored);
    // No request changes id, so every path, whole or per field, must keep 7.
    EXPECT_EQ(stored->id, 7);
  }
}

// A record built whole (a test, or a caller without a cached origin)
// replaces what is cached, as a plain store does.
TEST(DeviceCache, WithoutOriginTheWholeRecordIsStored) {
  FakeClock clock;
  DeviceCache cache(300, 1000, 1 << 20, clock.fn());
  Terminal first = record("WHOLE0001");
  first.op_log_stamp = "999";
  cache.set(first);
  Terminal built = record("WHOLE0001");
  built.log_stamp = "101";
  cache.merge(built);
  // The built record has no origin, so merge replaces the cached one whole: its op_log_stamp "200"
  // wins over the cached "999" although it was never changed.
  EXPECT_EQ(cache.copy("WHOLE0001")->op_log_stamp, "200");
  EXPECT_EQ(cache.copy("WHOLE0001")->log_stamp, "101");
}

// Readers share one snapshot; what a reader changes in its copy reaches no
// one before it is merged.
TEST(DeviceCache, ReadersShareAnImmutableSnapshot) {
  FakeClock clock;
  DeviceCache cache(300, 1000, 1 << 20, clock.fn());
  cache.set(record("SHARE0001"));
  // Two gets of one key give entries whose record compares equal, the shared snapshot.
  auto one = cache.get("SHARE0001");
  auto two = cache.get("SHARE0001");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->record, two->record);
  Terminal copy = *cache.copy("SHARE0001");
  copy.log_stamp = "555";
  EXPECT_EQ(cache.copy("SHARE0001")->log_stamp, "100");
  cache.merge(copy);
  // merge puts a new snapshot in place; an entry a reader already holds keeps reading the values
  // it had.
  EXPECT_EQ(one->record->log_stamp, "100");  // the old snapshot never changes
  EXPECT_EQ(cache.copy("SHARE0001")->log_stamp, "555");
}

TEST(DeviceCache, TimeoutsAndBounds) {
  FakeClock clock;
  {
    // Clock: both stored at 0, the negative one for 60; at 50 the merge moves TIME0001's time-out
    // to 350. At 330 the negative entry is gone and TIME0001 lives, although 330 is past its first
    // time-out of 300; at 360 it is gone too.
    SCOPED_TRACE("a merge refreshes the time-out; the negative entry keeps its own");
    DeviceCache cache(300, 1000, 1 << 20, clock.fn());
    cache.set(record("TIME0001"));
    cache.set_negative("NEG000001", 60);
    clock.now += 50;
    Terminal t = *cache.copy("TIME0001");
    cache.merge(t);
    ASSERT_TRUE(cache.get("NEG000001"));
    EXPECT_TRUE(cache.get("NEG000001")->negative());
    clock.now += 280;  // past the first store's time-out, within the merge's
    EXPECT_TRUE(cache.get("TIME0001"));
    EXPECT_FALSE(cache.get("NEG000001"));
    clock.now += 30;
    EXPECT_FALSE(cache.get("TIME0001"));
    // The expired entries are removed, not only hidden, since size reads 0.
    EXPECT_EQ(cache.size(), 0u);
  }
  {
    SCOPED_TRACE("least recently used goes first");
    // Bound of three entries; reading LRU000001 makes it the most recent, so storing a fourth
    // drops LRU000002.
    DeviceCache cache(300, 3, 1 << 20, clock.fn());
    for (auto sn : {"LRU000001", "LRU000002", "LRU000003"}) cache.set(record(sn));
    cache.get("LRU000001");
    cache.set(record("LRU000004"));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.get("LRU000001"));
    EXPECT_FALSE(cache.get("LRU000002"));
  }
  {
    SCOPED_TRACE("bounded in bytes, texts and options counted");
    // 64 KiB bound; each record carries 20 options of 100 bytes, so if the option texts were not
    // counted far more than 30 records would fit.
    constexpr size_t kBound = 64 << 10;
    DeviceCache cache(300, 100000, kBound, clock.fn());
    Terminal big = record("BYTES0001");
    for (int i = 0; i < 20; ++i) big.set_option("Option" + std::to_string(i), std::string(100, 'v'));
    for (int i = 0; i < 200; ++i) {
      big.sn = "BYTES" + std::to_string(1000 + i);
      cache.set(big);
    }
    EXPECT_LE(cache.bytes(), kBound);
    EXPECT_GT(cache.bytes(), kBound / 2);
    EXPECT_GT(cache.size(), 5u);
    EXPECT_LT(cache.size(), 30u);  // 20 options of 100 bytes each are counted
    // erase removes an entry that was stored last and so is the most recent.
    cache.erase(big.sn);
    EXPECT_FALSE(cache.get(big.sn));
  }
  {
    SCOPED_TRACE("expired entries of shards nobody asks for are freed");
    // 500 entries all expire after the clock moves by 301; only a key never stored is asked for,
    // yet size and bytes fall to 0, so reads free expired entries nobody asks for.
    DeviceCache cache(300, 100000, 128 << 20, clock.fn());
    for (int i = 0; i < 500; ++i) cache.set(record("SWEEP" + std::to_string(1000 + i)));
    EXPECT_EQ(cache.size(), 500u);
    clock.now += 301;
    for (int i = 0; i < 100; ++i) cache.get("SWEEP0000");
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
}

// Requests of one device merging at once, each changing its own field over
// and over: no field loses its last value.
TEST(DeviceCache, ConcurrentMergesLoseNoField) {
  // One cache without a fake clock and one small one with a fake clock both run the same race.
  DeviceCache cache(300, 100000, 128 << 20, {});
  FakeClock clock;
  DeviceCache small(300, 1000, 1 << 20, clock.fn());
  for (DeviceCache* c : {&cache, &small}) {
    c->set(record("RACE00001"));
    constexpr int kRounds = 2000;
    // Pointers to members: each thread owns one counter field and writes only that field, so any
    // final value below kRounds means a merge put back another thread's older value.
    int64_t Terminal::*counters[] = {&Terminal::user_count, &Terminal::fp_count, &Terminal::face_count,
                                     &Terminal::palm_count, &Terminal::fv_count, &Terminal::transaction_count};
    std::vector<std::thread> threads;
    for (auto counter : counters)
      threads.emplace_back([c, counter] {
        for (int i = 1; i <= kRounds; ++i) {
          // copy and merge are separate calls, so another thread's merge may come between them;
          // the per-field merge must keep that one.
          Terminal t = *c->copy("RACE00001");
          t.*counter = i;
          c->merge(t);
        }
      });
    for (auto& t : threads) t.join();
    Terminal done = *c->copy("RACE00001");
    for (auto counter : counters) EXPECT_EQ(done.*counter, kRounds);
  }
}
