#pragma once
// The bookkeeping of an in-process cache: entries by key, least recently
// used first out, bounded in entries and in bytes, with expiry. Not
// thread-safe: its owner locks around every call.
#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace host {

// Seconds on the monotonic clock: what cache expiry counts in.
inline double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// What a string costs beyond its own struct. Close enough to bound a cache,
// not an exact allocator count.
inline size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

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
      if (it->expires != kNever) by_expiry_.erase({it->expires, it->key});
      if (expires != kNever) by_expiry_.emplace(expires, it->key);
      it->expires = expires;
      bytes_ = bytes_ - it->bytes + size;
      it->bytes = size;
      it->value = std::move(v);
      lru_.splice(lru_.begin(), lru_, it);
    } else {
      lru_.push_front(Entry{std::string(key), std::move(v), expires, size});
      index_.emplace(lru_.front().key, lru_.begin());
      if (expires != kNever) by_expiry_.emplace(expires, lru_.front().key);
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
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) drop(index_.at(by_expiry_.begin()->second));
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
  };
  using List = std::list<Entry>;  // most recently used first
  // A list node, an index node and an expiry node, with their pointers.
  static constexpr size_t kNodeBytes = 3 * 4 * sizeof(void*);

  void drop(typename List::iterator it) {
    if (it->expires != kNever) by_expiry_.erase({it->expires, it->key});
    bytes_ -= it->bytes;
    index_.erase(it->key);
    lru_.erase(it);
  }

  size_t max_entries_;
  size_t max_bytes_;
  List lru_;
  std::unordered_map<std::string_view, typename List::iterator> index_;  // views into Entry::key
  std::set<std::pair<double, std::string_view>> by_expiry_;              // entries that expire
  size_t bytes_ = 0;
};

}  // namespace host
