/*
 * Computes SipHash over byte strings of any length and draws the keys for it. The general function
 * feeds whole little-endian words, then a final word with the tail and length, through the rounds
 * in SipWords; the one-word form goes through SipHasher13.
 */
#include "native/siphash.h"

#include <sys/random.h>

#include <bit>
#include <chrono>
#include <cstring>

namespace uring {
namespace {

struct SipState : SipWords {
  explicit SipState(const SipKey& key) : SipWords(SipWords::initial(key)) {}

  template <int C>
  void compress(std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  }

  template <int D>
  std::uint64_t finish() {
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Goes through memcpy because p may have any alignment.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(const SipKey& key, const void* data, std::size_t length) {
  SipState s(key);
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t whole = length & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress<C>(load_le64(p + i));
  // The final word carries the low length byte on top and the leftover bytes from the bottom up.
  // For 10 bytes, whole is 8, p[8] and p[9] fill bits 0 to 15, and 10 sits in bits 56 to 63.
  std::uint64_t last = std::uint64_t{length & 0xff} << 56;
  for (std::size_t i = 0; i < (length & 7); ++i) last |= std::uint64_t{p[whole + i]} << (8 * i);
  s.compress<C>(last);
  return s.finish<D>();
}

template std::uint64_t siphash<1, 3>(const SipKey&, const void*, std::size_t);
template std::uint64_t siphash<2, 4>(const SipKey&, const void*, std::size_t);

std::uint64_t siphash13_u64(const SipKey& key, std::uint64_t value) {
  return SipHasher13(key)(value);
}

SipKey random_sip_key() {
  SipKey key;
  // A short read or an error (-1) fails this comparison and falls through.
  if (::getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  // No random source: still a per-table key, though a guessable one.
  auto now = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  key.k0 = now ^ reinterpret_cast<std::uintptr_t>(&key);
  key.k1 = std::rotl(now, 29) * 0x9e3779b97f4a7c15ull;
  return key;
}

}  // namespace uring
