// The number rules of the statx tuple, apart from building Python objects.
#pragma once

#include <cstdint>

namespace uring {

// glibc's makedev encoding of a 64-bit dev_t, which os.major and os.minor undo.
constexpr std::uint64_t device_number(std::uint32_t major, std::uint32_t minor) {
  return (std::uint64_t{major & 0xfffff000u} << 32) | (std::uint64_t{major & 0xfffu} << 8) |
         (std::uint64_t{minor & 0xffffff00u} << 12) | (minor & 0xffu);
}

// Nanoseconds since the epoch, widened so that no time the kernel reports overflows.
constexpr __int128 nanoseconds(std::int64_t seconds, std::uint32_t nanos) {
  return static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
}

}  // namespace uring
