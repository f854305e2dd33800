/*
 * Keeps Values in a sharded LRU keyed by text, charging each entry the heap memory its value holds
 * so the byte bound follows real use. Every operation goes through entries.with, which hands the
 * key's shard and the current time to a callback. Caches builds the default cache, the device
 * cache and one cache for each other CACHES entry from the settings, reading time-outs and bounds
 * so that badly typed settings fall back to defaults.
 */
#include "host/cache.h"

#include "host/base/lru.h"
#include "host/config/settings.h"

namespace host {

namespace {

// What a value costs beyond its own struct: the heap it holds.
size_t heap_bytes(const Value& v) {
  // Qualified on purpose: unqualified lookup finds only this Value overload, and a std::string
  // converts to Value, so the call would recurse back here.
  if (v.is_text()) return host::heap_bytes(v.as_text());
  if (v.is_list()) {
    // Capacity, not size, so reserved but unused slots are charged too; nested values add their
    // own heap recursively.
    size_t n = v.as_list().capacity() * sizeof(Value);
    for (auto& item : v.as_list()) n += heap_bytes(item);
    return n;
  }
  if (v.is_map()) {
    // Entries, and the index a larger map keeps beside them.
    size_t n = v.as_map().size() * (sizeof(std::pair<std::string, Value>) + 2 * sizeof(uint64_t));
    for (auto& [k, item] : v.as_map()) n += host::heap_bytes(k) + heap_bytes(item);
    return n;
  }
  // None, bool, int, double and DateTime live inside the Value itself and add nothing.
  return 0;
}

}  // namespace

struct MemoryCache::Impl {
  Impl(double timeout, size_t max_entries, size_t max_bytes, Clock clock)
      : default_timeout(timeout), entries(max_entries, max_bytes, std::move(clock)) {}

  double default_timeout;
  ShardedLru<Value> entries;

  void put(std::string_view key, Value v, std::optional<double> timeout) {
    // Measured before entering the shard, so the callback only stores.
    const size_t size = heap_bytes(v);
    entries.with(key, [&](LruMap<Value>& shard, double now) {
      // Stored as an absolute deadline on the cache's clock; a time-out of zero or less is already
      // past, and none means kNever.
      shard.put(key, std::move(v), timeout ? now + *timeout : LruMap<Value>::kNever, size);
    });
  }
};

MemoryCache::MemoryCache(double default_timeout_seconds, size_t max_entries, Clock clock, size_t max_bytes)
    : impl_(std::make_unique<Impl>(default_timeout_seconds, max_entries, max_bytes, std::move(clock))) {}

MemoryCache::~MemoryCache() = default;

std::optional<Value> MemoryCache::get(std::string_view key) {
  return impl_->entries.with(key, [&](LruMap<Value>& shard, double) -> std::optional<Value> {
    // Returned by copy, as the Cache interface promises, so nothing refers into the shard after
    // the call.
    if (Value* v = shard.find(key)) return *v;
    return std::nullopt;
  });
}

void MemoryCache::set(std::string_view key, Value v) {
  set(key, std::move(v), impl_->default_timeout);
}

void MemoryCache::set(std::string_view key, Value v, double timeout_seconds) {
  impl_->put(key, std::move(v), timeout_seconds);
}

void MemoryCache::set_forever(std::string_view key, Value v) {
  impl_->put(key, std::move(v), std::nullopt);
}

void MemoryCache::erase(std::string_view key) {
  impl_->entries.with(key, [&](LruMap<Value>& shard, double) { shard.erase(key); });
}

void MemoryCache::delete_many(const std::vector<std::string>& keys) {
  for (auto& key : keys) erase(key);
}

size_t MemoryCache::size() const { return impl_->entries.size(); }

size_t MemoryCache::bytes() const { return impl_->entries.bytes(); }

namespace {

struct CacheBounds {
  double timeout = 300;
  size_t max_entries = 100000;
  size_t max_bytes = MemoryCache::kDefaultMaxBytes;
};

CacheBounds bounds(const Value& conf) {
  CacheBounds out;
  int64_t max_entries = static_cast<int64_t>(out.max_entries);
  int64_t max_bytes = static_cast<int64_t>(out.max_bytes);
  if (conf.is_map()) {
    auto& m = conf.as_map();
    // A double time-out is kept as it is; anything else goes through to_int, so "60" gives 60 and
    // "abc" or a list gives 300.
    if (auto* t = m.find("timeout")) out.timeout = t->is_double() ? t->as_double() : to_int(*t, 300);
    if (auto* n = m.find("max_entries")) max_entries = to_int(*n, 100000);
    if (auto* b = m.find("max_bytes")) max_bytes = to_int(*b, max_bytes);
  }
  out.max_entries = static_cast<size_t>(max_entries);
  // A negative max_bytes is clamped to zero.
  out.max_bytes = static_cast<size_t>(std::max<int64_t>(max_bytes, 0));
  return out;
}

std::unique_ptr<Cache> make_cache(const Value& conf, const MemoryCache::Clock& clock) {
  CacheBounds b = bounds(conf);
  return std::make_unique<MemoryCache>(b.timeout, b.max_entries, clock, b.max_bytes);
}

}  // namespace

Caches::Caches(const Settings& settings, MemoryCache::Clock clock) {
  Value listed = settings.get("CACHES", Value(Map{}));
  // CACHES that is not a map is treated as empty; a missing "default" entry reads as None, and
  // bounds() then keeps every default.
  Map conf = listed.is_map() ? listed.as_map() : Map{};
  default_ = make_cache(conf.get("default", Value()), clock);
  // The device cache takes the same "default" entry's time-out and bounds, read a second time.
  CacheBounds device_bounds = bounds(conf.get("default", Value()));
  devices_ = std::make_unique<DeviceCache>(device_bounds.timeout, device_bounds.max_entries, device_bounds.max_bytes,
                                           clock);
  // Named caches keep the settings' order, and named() searches them linearly.
  for (auto& [name, entry] : conf)
    if (name != "default") named_.emplace_back(name, make_cache(entry, clock));
}

Cache* Caches::named(std::string_view name) {
  if (name == "default") return default_.get();
  for (auto& [n, c] : named_)
    if (n == name) return c.get();
  return nullptr;
}

}  // namespace host
