#include "host/cache.h"

#include <list>
#include <mutex>
#include <unordered_map>

#include "host/settings.h"

namespace host {

namespace {

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

constexpr double kNever = -1;

}  // namespace

struct MemoryCache::Impl {
  struct Entry {
    std::string key;
    Value value;
    double expires;  // kNever: no expiry
  };
  using Lru = std::list<Entry>;  // most recently used first

  double default_timeout;
  size_t max_entries;
  Clock clock;
  mutable std::mutex mu;
  Lru lru;
  std::unordered_map<std::string_view, Lru::iterator> index;  // views into Entry::key

  bool expired(const Entry& e, double now) const { return e.expires != kNever && e.expires <= now; }

  void drop(Lru::iterator it) {
    index.erase(it->key);
    lru.erase(it);
  }

  void put(std::string_view key, Value v, double expires) {
    std::lock_guard lock(mu);
    if (auto found = index.find(key); found != index.end()) drop(found->second);
    lru.push_front(Entry{std::string(key), std::move(v), expires});
    index.emplace(lru.front().key, lru.begin());
    while (lru.size() > max_entries) drop(std::prev(lru.end()));
  }
};

MemoryCache::MemoryCache(double default_timeout_seconds, size_t max_entries, Clock clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->default_timeout = default_timeout_seconds;
  impl_->max_entries = max_entries == 0 ? 1 : max_entries;
  impl_->clock = clock ? std::move(clock) : Clock(steady_seconds);
}

MemoryCache::~MemoryCache() = default;

std::optional<Value> MemoryCache::get(std::string_view key) {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->index.find(key);
  if (found == impl_->index.end()) return std::nullopt;
  auto it = found->second;
  if (impl_->expired(*it, impl_->clock())) {
    impl_->drop(it);
    return std::nullopt;
  }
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
  if (auto found = impl_->index.find(key); found != impl_->index.end()) impl_->drop(found->second);
}

void MemoryCache::delete_many(const std::vector<std::string>& keys) {
  std::lock_guard lock(impl_->mu);
  for (auto& key : keys)
    if (auto found = impl_->index.find(key); found != impl_->index.end())
      impl_->drop(found->second);
}

size_t MemoryCache::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lru.size();
}

namespace {

std::unique_ptr<Cache> make_cache(const Value& conf, const MemoryCache::Clock& clock) {
  double timeout = 300;
  int64_t max_entries = 100000;
  if (conf.is_map()) {
    auto& m = conf.as_map();
    if (auto* t = m.find("timeout")) timeout = t->is_double() ? t->as_double() : to_int(*t, 300);
    if (auto* n = m.find("max_entries")) max_entries = to_int(*n, 100000);
  }
  return std::make_unique<MemoryCache>(timeout, static_cast<size_t>(max_entries), clock);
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
