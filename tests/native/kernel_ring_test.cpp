#include "kernel/ring/kernel_ring.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace uring {
namespace {

TEST(KernelRing, SetsUpAndMapsARingOfTheKernelsSize) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t sq_entries;  // rounded up to a power of two
    std::uint32_t cq_entries;  // twice that
  };
  for (const Case c : {Case{8, 8, 16}, Case{100, 128, 256}}) {
    SCOPED_TRACE(c.requested);
    auto ring = KernelRing::create(c.requested);
    ASSERT_TRUE(ring.has_value()) << "errno " << ring.error().errno_value();
    EXPECT_GE(ring->fd(), 0);
    EXPECT_EQ(ring->params().sq_entries, c.sq_entries);
    EXPECT_EQ(ring->params().cq_entries, c.cq_entries);
    EXPECT_EQ(ring->sq().ring_entries, c.sq_entries);
    EXPECT_EQ(ring->sq().ring_mask, c.sq_entries - 1);
    EXPECT_EQ(ring->cq().ring_entries, c.cq_entries);
    EXPECT_EQ(ring->cq().ring_mask, c.cq_entries - 1);
    EXPECT_EQ(ring->sqe_region().length(), std::uint64_t{c.sq_entries} * 64);
    EXPECT_EQ(ring->sq().queued(), 0u);
    EXPECT_EQ(ring->cq().load_head(), ring->cq().load_tail());

    // Slot i of the index array names entry i, for every entry of the ring.
    const auto* array = reinterpret_cast<const std::uint32_t*>(
        ring->sq_ring_region().address() + ring->params().sq_off.array);
    for (std::uint32_t i = 0; i < c.sq_entries; ++i) ASSERT_EQ(array[i], i) << "slot " << i;
  }
}

TEST(KernelRing, RefusedSetupReportsTheErrno) {
  // 0 entries, and one above the kernel's maximum of 32768.
  for (std::uint32_t entries : {0u, 32769u}) {
    auto ring = KernelRing::create(entries);
    ASSERT_FALSE(ring.has_value()) << entries;
    EXPECT_EQ(ring.error().kind(), NativeError::Kind::system);
    EXPECT_EQ(ring.error().errno_value(), EINVAL);
  }
}

}  // namespace
}  // namespace uring
