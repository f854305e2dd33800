/*
 * Computes keyed_hash, which is SipHash-1-3 over the key's bytes with a 128-bit secret drawn once
 * per process, so where a key lands differs from one process to the next.
 */
#include "host/base/ordered_dict.h"

#include <cstring>
#include <random>

namespace host::detail {

namespace {

struct SipKey {
  uint64_t k0, k1;
};

// The static is set up once, on first use, even when callers race; each 64-bit word joins two
// random_device draws.
const SipKey& process_key() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&rd] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    return SipKey{word(), word()};
  }();
  return key;
}

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

// SipHash-1-3: fast on short keys and made to resist chosen collisions.
uint64_t keyed_hash(std::string_view key) {
  const SipKey& k = process_key();
  SipState s{0x736f6d6570736575ULL ^ k.k0, 0x646f72616e646f6dULL ^ k.k1, 0x6c7967656e657261ULL ^ k.k0,
             0x7465646279746573ULL ^ k.k1};
  const char* p = key.data();
  size_t left = key.size();
  for (; left >= 8; p += 8, left -= 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    s.absorb(m);
  }
  // The last word carries the length in its top byte over the 0 to 7 leftover bytes: for a 3-byte
  // key it is 3 << 56 over those 3 bytes.
  uint64_t last = static_cast<uint64_t>(key.size()) << 56;
  for (size_t i = 0; i < left; ++i) last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  s.absorb(last);
  // Finalisation is three rounds, the 3 of SipHash-1-3.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace host::detail
