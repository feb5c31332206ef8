/*
 * Checks two conversions applied to statx results: major and minor numbers packed into one device
 * number, and seconds plus nanoseconds joined into one count. Device numbers are compared with
 * glibc's packing and unpacked again. Times need 128 bits, so they are compared as decimal text.
 */
#include "completion/statx_fields.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <limits>
#include <string>

namespace uring {
namespace {

TEST(DeviceNumber, KnownDevices) {
  EXPECT_EQ(device_number(8, 1), 2049u);              // /dev/sda1
  // The low 12 bits of the major shift left by 8 and the minor's bits above the lowest 8 by 12:
  // 259 * 256 + 65536 * 4096 = 268501760.
  EXPECT_EQ(device_number(259, 65536), 268501760u);   // a minor beyond 8 bits
  EXPECT_EQ(device_number(0, 0), 0u);
}

// os.major and os.minor are glibc's major() and minor(), so the number must be glibc's.
TEST(DeviceNumber, AgreesWithGlibcAndRoundTrips) {
  constexpr std::uint32_t values[] = {0, 1, 0xff, 0x100, 0xfff, 0x1000, 0x12345, 0xabcdef,
                                      0xfffff000u, 0xffffffffu};
  for (std::uint32_t major_number : values) {
    for (std::uint32_t minor_number : values) {
      const std::uint64_t number = device_number(major_number, minor_number);
      EXPECT_EQ(number, makedev(major_number, minor_number))
          << major_number << ":" << minor_number;
      EXPECT_EQ(major(number), major_number);
      EXPECT_EQ(minor(number), minor_number);
    }
  }
}

// Standard streams cannot print __int128. Digits are taken from the negative value as it stands,
// since negating the smallest one would overflow: -42 gives remainders -2 and -4.
std::string decimal(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    const int digit = static_cast<int>(value % 10);
    digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  return negative ? "-" + digits : digits;
}

// The nanoseconds always count forward, also before the epoch: -1 s and 500,000,000 ns is
// -1,000,000,000 + 500,000,000 = -500,000,000.
TEST(Nanoseconds, CombinesSecondsAndNanoseconds) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {-1, 500'000'000, "-500000000"},  // half a second before the epoch
      {1'700'000'000, 999'999'999, "1700000000999999999"},
      {-1'700'000'000, 1, "-1699999999999999999"},
      // Far outside the signed 64-bit nanosecond range: widened, never wrapped.
      {max, 999'999'999, "9223372036854775807999999999"},
      {min, 0, "-9223372036854775808000000000"},
      {min, 999'999'999, "-9223372036854775807000000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal(nanoseconds(c.seconds, c.nanos)), c.expected) << c.seconds << " s";
  }
}

}  // namespace
}  // namespace uring
