#pragma once
// The bookkeeping of an in-process cache: entries by key, least recently
// used first out, bounded in entries and in bytes, with expiry; and the
// same split into shards that each have their own lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/base/ordered_dict.h"

namespace host {

// Seconds on the monotonic clock: what cache expiry counts in.
inline double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What a string costs beyond its own struct. Close enough to bound a cache,
// not an exact allocator count.
inline size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Not thread-safe: its owner locks around every call.
template <class V>
class LruMap {
 public:
  static constexpr double kNever = -1;  // expiry of an entry that never expires

  LruMap(size_t max_entries, size_t max_bytes) : max_entries_(max_entries ? max_entries : 1), max_bytes_(max_bytes) {}

  // The live entry of a key, now the most recently used; nullptr when none.
  V* find(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, found->second);
    return &found->second->value;
  }

  // Stores a value of `value_bytes` (its heap, beyond sizeof(V)) in place of
  // any entry of the key. An entry larger than the whole bound is not kept.
  void put(std::string_view key, V v, double expires, size_t value_bytes) {
    const size_t size = sizeof(Entry) + kNodeBytes + 2 * key.size() + value_bytes;
    if (size > max_bytes_) {
      erase(key);
      return;
    }
    if (auto found = index_.find(key); found != index_.end()) {
      // In place: a busy key is replaced on every request.
      auto it = found->second;
      unlist_expiry(*it);
      it->expires = expires;
      list_expiry(*it);
      bytes_ = bytes_ - it->bytes + size;
      it->bytes = size;
      it->value = std::move(v);
      lru_.splice(lru_.begin(), lru_, it);
    } else {
      lru_.push_front(Entry{std::string(key), std::move(v), expires, size});
      index_.emplace(lru_.front().key, lru_.begin());
      list_expiry(lru_.front());
      bytes_ += size;
    }
    while (lru_.size() > max_entries_ || bytes_ > max_bytes_) drop(std::prev(lru_.end()));
  }

  bool erase(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    drop(found->second);
    return true;
  }

  // Frees every entry whose time is up.
  void purge(double now) {
    while (!in_order_.empty() && in_order_.front()->expires <= now) drop(index_.at(in_order_.front()->key));
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) drop(index_.at(by_expiry_.begin()->second));
  }

  // When the next entry expires; infinity when none does.
  double next_expiry() const {
    double next = std::numeric_limits<double>::infinity();
    if (!in_order_.empty()) next = in_order_.front()->expires;
    if (!by_expiry_.empty()) next = std::min(next, by_expiry_.begin()->first);
    return next;
  }

  size_t size() const { return lru_.size(); }
  // The memory the entries take, as the byte bound counts it (keys, values
  // and the bookkeeping of each entry).
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string key;
    V value;
    double expires;
    size_t bytes;
    bool in_order = false;  // in in_order_ (else in by_expiry_, when it expires)
    typename std::list<Entry*>::iterator order_pos{};
  };
  using List = std::list<Entry>;  // most recently used first
  // A list node, an index node and an expiry node, with their pointers.
  static constexpr size_t kNodeBytes = 3 * 4 * sizeof(void*);

  // Most entries get the cache's one time-out from a clock that only goes
  // forward, so they expire in the order they were set: a list kept in
  // that order takes them at its end in constant time. An entry that would
  // expire before the list's last one goes into the sorted set instead.
  void list_expiry(Entry& e) {
    if (e.expires == kNever) return;
    if (in_order_.empty() || in_order_.back()->expires <= e.expires) {
      in_order_.push_back(&e);
      e.order_pos = std::prev(in_order_.end());
      e.in_order = true;
    } else {
      by_expiry_.emplace(e.expires, e.key);
    }
  }

  // Takes the entry out of the expiry order (before its time changes).
  void unlist_expiry(Entry& e) {
    if (e.in_order) {
      in_order_.erase(e.order_pos);
      e.in_order = false;
    } else if (e.expires != kNever) {
      by_expiry_.erase({e.expires, e.key});
    }
  }

  void drop(typename List::iterator it) {
    unlist_expiry(*it);
    bytes_ -= it->bytes;
    index_.erase(it->key);
    lru_.erase(it);
  }

  size_t max_entries_;
  size_t max_bytes_;
  List lru_;
  std::unordered_map<std::string_view, typename List::iterator> index_;  // views into Entry::key
  std::list<Entry*> in_order_;                                           // entries that expire, in order
  std::set<std::pair<double, std::string_view>> by_expiry_;              // the others that expire
  size_t bytes_ = 0;
};

// An LruMap split into shards by key, each under its own lock, so requests
// for different keys do not queue on one mutex. Each shard takes its share
// of the bounds, so the least recently used order is kept per shard; small
// bounds keep one shard and the exact order. Whatever expired is freed by
// the next call of any kind, in every shard.
template <class V>
class ShardedLru {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic

  ShardedLru(size_t max_entries, size_t max_bytes, Clock clock) : clock_(clock ? std::move(clock) : Clock(steady_seconds)) {
    const size_t n = std::clamp<size_t>(std::min(max_entries / 256, max_bytes / (size_t{1} << 20)), 1, 32);
    for (size_t i = 0; i < n; ++i)
      shards_.push_back(std::make_unique<Shard>(std::max<size_t>(max_entries / n, 1), max_bytes / n));
  }

  // Calls f(entries, now) under the lock of the key's shard, once what
  // expired is freed.
  template <class F>
  decltype(auto) with(std::string_view key, F&& f) {
    const double now = clock_();
    if (now >= next_expiry_.load(std::memory_order_relaxed)) sweep(now);
    Shard& s = *shards_[shards_.size() == 1 ? 0 : detail::keyed_hash(key) % shards_.size()];
    std::lock_guard lock(s.mu);
    s.entries.purge(now);
    struct Noted {
      ShardedLru& self;
      LruMap<V>& entries;
      ~Noted() { self.note_expiry(entries.next_expiry()); }
    } noted{*this, s.entries};
    return f(s.entries, now);
  }

  size_t size() const {
    return total([](const LruMap<V>& e) { return e.size(); });
  }
  size_t bytes() const {
    return total([](const LruMap<V>& e) { return e.bytes(); });
  }

 private:
  struct Shard {
    Shard(size_t max_entries, size_t max_bytes) : entries(max_entries, max_bytes) {}
    mutable std::mutex mu;
    LruMap<V> entries;
  };

  template <class F>
  size_t total(F&& of) const {
    size_t n = 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s->mu);
      n += of(s->entries);
    }
    return n;
  }

  // Lowers the earliest expiry any shard holds to `t`.
  void note_expiry(double t) {
    double seen = next_expiry_.load(std::memory_order_relaxed);
    while (t < seen && !next_expiry_.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {
    }
  }

  // Frees what expired in every shard. The earliest expiry is reset first
  // and every shard notes its own after its purge, so an entry stored
  // meanwhile is never left out.
  void sweep(double now) {
    std::unique_lock sweeping(sweep_mu_, std::try_to_lock);
    if (!sweeping) return;  // another thread sweeps
    next_expiry_.store(std::numeric_limits<double>::infinity(), std::memory_order_relaxed);
    for (auto& s : shards_) {
      std::lock_guard lock(s->mu);
      s->entries.purge(now);
      note_expiry(s->entries.next_expiry());
    }
  }

  Clock clock_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<double> next_expiry_{std::numeric_limits<double>::infinity()};
  std::mutex sweep_mu_;
};

}  // namespace host
