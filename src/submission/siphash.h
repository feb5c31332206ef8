// SipHash with c compression and d finalisation rounds (SipHash-1-3 for the pending
// table; the round counts are parameters so the construction can be checked against the
// published SipHash-2-4 vectors).
#pragma once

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

// A key from the kernel's random source, drawn once per table.
SipKey random_sip_key();

extern template std::uint64_t siphash<1, 3>(const SipKey&, const void*, std::size_t);
extern template std::uint64_t siphash<2, 4>(const SipKey&, const void*, std::size_t);

}  // namespace uring
