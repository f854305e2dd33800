/*
 * Caches device records as shared immutable snapshots in a sharded least-recently-used map and
 * writes a request's changes back field by field. copy hands out a mutable Terminal whose origin
 * points at the snapshot it came from. merge compares that copy with its origin and, if another
 * request replaced the entry meanwhile, applies only the changed fields over the newer snapshot,
 * retrying until the entry it built from is still the one held. columns and merge_changes rely on
 * Terminal::visit walking the same members in the same order for every record. snapshot_bytes
 * gives each stored record the size the byte bound counts.
 */
#include "host/device_cache.h"

#include <array>
#include <stdexcept>
#include <type_traits>

#include "host/base/lru.h"

namespace host {

namespace {

// The addresses of a record's columns, in visiting order: two records of
// one type visit the same members in the same order, so the i-th address
// of each points at the same column.
struct Columns {
  // Room for 96 column addresses; columns throws logic_error instead of writing past the end when
  // a record visits more.
  std::array<const void*, 96> at;
  size_t n = 0;
};

Columns columns(const Terminal& t) {
  Columns out;
  t.visit([&](const char*, const auto& member) {
    if (out.n == out.at.size()) throw std::logic_error("the device record has more columns than a merge can hold");
    out.at[out.n++] = &member;
  });
  return out;
}

// Only a text member or a present optional text adds heap bytes; every other column is already
// counted in sizeof(Terminal).
template <class T>
size_t member_heap(const T& member) {
  if constexpr (std::is_same_v<T, std::string>) return heap_bytes(member);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return member ? heap_bytes(*member) : 0;
  else return 0;
}

// A snapshot's memory: the record, the shared block around it, its texts
// and options.
size_t snapshot_bytes(const Terminal& t) {
  // The record itself plus four pointers for the shared block make_shared allocates around it;
  // each option then adds a pair, two 64-bit words and the heap bytes of its two texts.
  size_t n = sizeof(Terminal) + 4 * sizeof(void*);
  t.visit([&](const char*, const auto& member) { n += member_heap(member); });
  for (auto& [name, value] : t.options)
    n += sizeof(std::pair<std::string, std::string>) + 2 * sizeof(uint64_t) + heap_bytes(name) + heap_bytes(value);
  return n;
}

}  // namespace

void merge_changes(const Terminal& origin, const Terminal& mine, Terminal& current) {
  const Columns before = columns(origin);
  const Columns after = columns(mine);
  size_t i = 0;
  // The i-th address of origin and mine points at the same column as current's i-th member, so the
  // cast to T matches. For example, origin "A", mine "B", current "C" gives "B"; origin "A", mine
  // "A", current "C" keeps "C".
  current.visit([&](const char*, auto& member) {
    using T = std::remove_reference_t<decltype(member)>;
    const T& was = *static_cast<const T*>(before.at[i]);
    const T& now = *static_cast<const T*>(after.at[i]);
    ++i;
    if (now != was) member = now;
  });
  // An option new in mine or changed against origin is written; one that origin had and mine lacks
  // is erased from current, even if another request set it meanwhile.
  for (auto& [name, value] : mine.options)
    if (const std::string* was = origin.options.find(name); !was || *was != value) current.set_option(name, value);
  for (auto& [name, value] : origin.options)
    if (!mine.options.contains(name)) current.options.erase(name);
  // These two fields are compared on their own, with the same rule as a column.
  if (mine.area_is_default != origin.area_is_default) current.area_is_default = mine.area_is_default;
  if (mine.checked_at != origin.checked_at) current.checked_at = mine.checked_at;
}

struct DeviceCache::Entries {
  Entries(size_t max_entries, size_t max_bytes, Clock clock) : lru(max_entries, max_bytes, std::move(clock)) {}
  ShardedLru<CachedDevice> lru;
};

DeviceCache::DeviceCache(double default_timeout_seconds, size_t max_entries, size_t max_bytes, Clock clock)
    : default_timeout_(default_timeout_seconds),
      entries_(std::make_unique<Entries>(max_entries, max_bytes, std::move(clock))) {}

DeviceCache::~DeviceCache() = default;

DeviceSnapshot DeviceCache::stored_form(const Terminal& device) const {
  auto stored = std::make_shared<Terminal>(device);
  // Cleared so a stored snapshot does not keep the snapshot it was copied from alive.
  stored->origin.reset();
  return stored;
}

std::optional<CachedDevice> DeviceCache::get(std::string_view sn) {
  return entries_->lru.with(sn, [&](LruMap<CachedDevice>& shard, double) -> std::optional<CachedDevice> {
    // The returned entry shares the snapshot's pointer; the record is not copied here.
    if (CachedDevice* found = shard.find(sn)) return *found;
    return std::nullopt;
  });
}

std::optional<Terminal> DeviceCache::copy(std::string_view sn) {
  auto cached = get(sn);
  if (!cached || !cached->record) return std::nullopt;
  // The record is copied once for the caller and the snapshot is kept as its origin, so merge can
  // later tell what the caller changed.
  Terminal t = *cached->record;
  t.origin = std::move(cached->record);
  return t;
}

void DeviceCache::set(const Terminal& device) { store(stored_form(device)); }

void DeviceCache::store(DeviceSnapshot stored) {
  // Measured before the shard lock is taken, so the lock covers only the put.
  const size_t size = snapshot_bytes(*stored);
  const std::string& sn = stored->sn;
  entries_->lru.with(sn, [&](LruMap<CachedDevice>& shard, double now) {
    shard.put(sn, CachedDevice{std::move(stored)}, now + default_timeout_, size);
  });
}

void DeviceCache::set_negative(std::string_view sn, double timeout_seconds) {
  entries_->lru.with(sn, [&](LruMap<CachedDevice>& shard, double now) {
    shard.put(sn, CachedDevice{}, now + timeout_seconds, 0);
  });
}

void DeviceCache::set_held_back(std::string_view sn, double timeout_seconds) {
  entries_->lru.with(sn, [&](LruMap<CachedDevice>& shard, double now) {
    // Like the negative entry it has no record and counts zero bytes; only the flag tells the two
    // apart.
    shard.put(sn, CachedDevice{nullptr, true}, now + timeout_seconds, 0);
  });
}

void DeviceCache::merge(const Terminal& device) { merge(Terminal(device)); }

void DeviceCache::merge(Terminal&& device) {
  const DeviceSnapshot origin = std::move(device.origin);
  device.origin.reset();
  const DeviceSnapshot mine = std::make_shared<const Terminal>(std::move(device));
  if (!origin) return store(mine);
  // The new snapshot is built outside the lock and stored only if the entry
  // is still the one it was built from; else built again over the newer one.
  for (;;) {
    const std::optional<CachedDevice> current = get(mine->sn);
    DeviceSnapshot next;
    // Nothing to merge when no record is cached or the cache still holds the origin itself: mine
    // is stored whole.
    if (!current || !current->record || current->record == origin) {
      next = mine;
    } else {
      auto merged = std::make_shared<Terminal>(*current->record);
      merge_changes(*origin, *mine, *merged);
      next = std::move(merged);
    }
    const size_t size = snapshot_bytes(*next);
    const bool stored = entries_->lru.with(mine->sn, [&](LruMap<CachedDevice>& shard, double now) {
      const CachedDevice* held = shard.find(mine->sn);
      // Stores only if the shard still holds what get saw: a held entry must carry current's
      // record pointer, and no entry requires current to have been none. Otherwise another request
      // stored meanwhile and the loop rebuilds over that.
      if (held ? !current || held->record != current->record : current.has_value()) return false;
      shard.put(mine->sn, CachedDevice{std::move(next)}, now + default_timeout_, size);
      return true;
    });
    if (stored) return;
  }
}

void DeviceCache::erase(std::string_view sn) {
  entries_->lru.with(sn, [&](LruMap<CachedDevice>& shard, double) { shard.erase(sn); });
}

size_t DeviceCache::size() const { return entries_->lru.size(); }

size_t DeviceCache::bytes() const { return entries_->lru.bytes(); }

}  // namespace host
