// SipHash with c compression and d finalisation rounds (SipHash-1-3 for the pending
// table; the round counts are parameters so the construction can be checked against the
// published SipHash-2-4 vectors).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace uring {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

template <int C, int D>
std::uint64_t siphash(const SipKey& key, const void* data, std::size_t length);

// SipHash-1-3 of one 64-bit word, as stored little-endian: the pending table's hash.
std::uint64_t siphash13_u64(const SipKey& key, std::uint64_t value);

// The four state words of SipHash and its one round, shared by the general function and
// the inline one-word hash below.
struct SipWords {
  std::uint64_t v0, v1, v2, v3;

  static constexpr SipWords initial(const SipKey& key) {
    return {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
            key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  }

  [[gnu::always_inline]] constexpr void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// The same hash with the key already folded into the initial state, always inline: the
// pending table hashes twice per operation, and the state setup and the call were a
// tenth of it (the compiler's own inlining gives up on the larger operations).
class SipHasher13 {
 public:
  explicit SipHasher13(const SipKey& key) : initial_(SipWords::initial(key)) {}

  [[gnu::always_inline]] std::uint64_t operator()(std::uint64_t value) const {
    SipWords s = initial_;
    // Eight bytes make one message word and a final word holding only the length.
    s.v3 ^= value;
    s.round();
    s.v0 ^= value;
    constexpr std::uint64_t length_word = std::uint64_t{8} << 56;
    s.v3 ^= length_word;
    s.round();
    s.v0 ^= length_word;
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

 private:
  SipWords initial_;
};

// A key from the kernel's random source, drawn once per table.
SipKey random_sip_key();

extern template std::uint64_t siphash<1, 3>(const SipKey&, const void*, std::size_t);
extern template std::uint64_t siphash<2, 4>(const SipKey&, const void*, std::size_t);

}  // namespace uring
