/*
 * Checks the SipHash template against published results, the one-word shortcut against the
 * template, and the random key source for repeats.
 */
#include "native/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace uring {
namespace {

// The key 00 01 .. 0f of the SipHash paper.
SipKey paper_key() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
  SipKey key;
  std::memcpy(&key.k0, bytes, 8);
  std::memcpy(&key.k1, bytes + 8, 8);
  return key;
}

TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  unsigned char message[15];
  for (int i = 0; i < 15; ++i) message[i] = static_cast<unsigned char>(i);
  // The two lengths cover an empty message and one full 8-byte word followed by a 7-byte tail.
  EXPECT_EQ((siphash<2, 4>(paper_key(), message, 0)), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ((siphash<2, 4>(paper_key(), message, 15)), 0xa129ca6149be45e5ull);
}

TEST(SipHash, WordHashEqualsTheHashOfItsEightBytes) {
  const SipKey key = paper_key();
  for (std::uint64_t value : {0ull, 1ull, 0x0706050403020100ull, ~0ull}) {
    // The shortcut must give the same hash as the general function run over the value's bytes in
    // memory.
    EXPECT_EQ(siphash13_u64(key, value), (siphash<1, 3>(key, &value, sizeof value)));
  }
}

TEST(SipHash, RandomKeysDiffer) {
  const SipKey a = random_sip_key();
  const SipKey b = random_sip_key();
  // Two independent 128-bit keys match with a chance of about 2^-128, so a failure means the
  // source repeats itself.
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

}  // namespace
}  // namespace uring
