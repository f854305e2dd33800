#include "host/cache.h"

#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "host/settings.h"

namespace host {

namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr double kNever = -1;

// What an entry costs beyond its own struct: the heap its key and value
// hold. Close enough to bound a cache, not an exact allocator count.
size_t heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t heap_bytes(const Value& v) {
  if (v.is_text()) return heap_bytes(v.as_text());
  if (v.is_list()) {
    size_t n = v.as_list().capacity() * sizeof(Value);
    for (auto& item : v.as_list()) n += heap_bytes(item);
    return n;
  }
  if (v.is_map()) {
    // Entries, and the index a larger map keeps beside them.
    size_t n = v.as_map().size() * (sizeof(std::pair<std::string, Value>) + 2 * sizeof(uint64_t));
    for (auto& [k, item] : v.as_map()) n += heap_bytes(k) + heap_bytes(item);
    return n;
  }
  return 0;
}

}  // namespace

struct MemoryCache::Impl {
  struct Entry {
    std::string key;
    Value value;
    double expires;  // kNever: no expiry
    size_t bytes;
  };
  using Lru = std::list<Entry>;  // most recently used first
  // A list node, an index node and an expiry node, with their pointers.
  static constexpr size_t kNodeBytes = 3 * 4 * sizeof(void*);

  double default_timeout;
  size_t max_entries;
  size_t max_bytes;
  Clock clock;
  mutable std::mutex mu;
  Lru lru;
  std::unordered_map<std::string_view, Lru::iterator> index;  // views into Entry::key
  std::set<std::pair<double, std::string_view>> by_expiry;     // entries that expire
  size_t bytes = 0;

  bool expired(const Entry& e, double now) const { return e.expires != kNever && e.expires <= now; }

  void drop(Lru::iterator it) {
    if (it->expires != kNever) by_expiry.erase({it->expires, it->key});
    bytes -= it->bytes;
    index.erase(it->key);
    lru.erase(it);
  }

  // Frees every entry whose time is up; called under the lock by every call.
  void purge(double now) {
    while (!by_expiry.empty() && by_expiry.begin()->first <= now) drop(index.at(by_expiry.begin()->second));
  }

  void put(std::string_view key, Value v, double expires) {
    std::lock_guard lock(mu);
    purge(clock());
    if (auto found = index.find(key); found != index.end()) drop(found->second);
    const size_t size = sizeof(Entry) + kNodeBytes + 2 * key.size() + heap_bytes(v);
    // An entry larger than the whole bound is not kept at all.
    if (size > max_bytes) return;
    lru.push_front(Entry{std::string(key), std::move(v), expires, size});
    index.emplace(lru.front().key, lru.begin());
    if (expires != kNever) by_expiry.emplace(expires, lru.front().key);
    bytes += size;
    while (lru.size() > max_entries || bytes > max_bytes) drop(std::prev(lru.end()));
  }
};

MemoryCache::MemoryCache(double default_timeout_seconds, size_t max_entries, Clock clock, size_t max_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->default_timeout = default_timeout_seconds;
  impl_->max_entries = max_entries == 0 ? 1 : max_entries;
  impl_->max_bytes = max_bytes;
  impl_->clock = clock ? std::move(clock) : Clock(steady_seconds);
}

MemoryCache::~MemoryCache() = default;

std::optional<Value> MemoryCache::get(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  impl_->purge(impl_->clock());
  auto found = impl_->index.find(key);
  if (found == impl_->index.end()) return std::nullopt;
  auto it = found->second;
  impl_->lru.splice(impl_->lru.begin(), impl_->lru, it);
  return it->value;
}

void MemoryCache::set(std::string_view key, Value v) {
  set(key, std::move(v), impl_->default_timeout);
}

void MemoryCache::set(std::string_view key, Value v, double timeout_seconds) {
  impl_->put(key, std::move(v), impl_->clock() + timeout_seconds);
}

void MemoryCache::set_forever(std::string_view key, Value v) {
  impl_->put(key, std::move(v), kNever);
}

void MemoryCache::erase(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  impl_->purge(impl_->clock());
  if (auto found = impl_->index.find(key); found != impl_->index.end()) impl_->drop(found->second);
}

void MemoryCache::delete_many(const std::vector<std::string>& keys) {
  std::lock_guard lock(impl_->mu);
  impl_->purge(impl_->clock());
  for (auto& key : keys)
    if (auto found = impl_->index.find(key); found != impl_->index.end())
      impl_->drop(found->second);
}

size_t MemoryCache::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lru.size();
}

size_t MemoryCache::bytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bytes;
}

namespace {

std::unique_ptr<Cache> make_cache(const Value& conf, const MemoryCache::Clock& clock) {
  double timeout = 300;
  int64_t max_entries = 100000;
  int64_t max_bytes = MemoryCache::kDefaultMaxBytes;
  if (conf.is_map()) {
    auto& m = conf.as_map();
    if (auto* t = m.find("timeout")) timeout = t->is_double() ? t->as_double() : to_int(*t, 300);
    if (auto* n = m.find("max_entries")) max_entries = to_int(*n, 100000);
    if (auto* b = m.find("max_bytes")) max_bytes = to_int(*b, max_bytes);
  }
  return std::make_unique<MemoryCache>(timeout, static_cast<size_t>(max_entries), clock,
                                       static_cast<size_t>(std::max<int64_t>(max_bytes, 0)));
}

}  // namespace

Caches::Caches(const Settings& settings, MemoryCache::Clock clock) {
  Value listed = settings.get("CACHES", Value(Map{}));
  Map conf = listed.is_map() ? listed.as_map() : Map{};
  default_ = make_cache(conf.get("default", Value()), clock);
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
