/*
 * Checks the conversion of a string view into an owned, NUL-terminated path whose address can be
 * put in a ring entry. Success must give a separate copy of exactly the viewed bytes. Text with a
 * NUL inside is refused, since the kernel would stop reading there and use a shorter path.
 */
#include "native/kernel_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace uring {
namespace {

using namespace std::string_literals;

TEST(KernelPath, IsATerminatedCopyOfExactlyTheGivenBytes) {
  // The view ends inside a longer string, so nothing past it may be copied or relied on.
  const std::string source = "dir/\xc3\xa9t\xc3\xa9.txt and more";
  // Twelve bytes end after ".tx", so the next source byte is 't' and the terminator checked below
  // can only come from the copy.
  const std::string_view view(source.data(), 12);
  auto path = to_kernel_path(view);
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(*path);
  EXPECT_EQ(std::memcmp(path->c_str(), view.data(), view.size()), 0);
  EXPECT_EQ(path->c_str()[view.size()], '\0');
  EXPECT_NE(path->c_str(), source.data());
  EXPECT_EQ(path->address(), reinterpret_cast<std::uintptr_t>(path->c_str()));
}

TEST(KernelPath, EmptyStringGivesTheTerminatorAlone) {
  auto path = to_kernel_path("");
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(*path);
  EXPECT_EQ(path->c_str()[0], '\0');
}

TEST(KernelPath, RefusesTheFirstNulByItsByteOffset) {
  struct Case {
    std::string text;
    const char* position;
  };
  // The s suffix keeps embedded NULs; a std::string made from the bare literal would end at the
  // first one.
  const Case cases[] = {
      {"a\0b"s, "1"},
      {"\0"s, "0"},
      {"\0abc"s, "0"},
      {"ab\0c\0"s, "2"},            // the first of several
      {"\xc3\xa9\0"s, "2"},         // U+00E9 is two bytes of UTF-8
      {std::string(1234, 'x') + '\0', "1234"},
  };
  for (const Case& c : cases) {
    auto path = to_kernel_path(c.text);
    ASSERT_FALSE(path.has_value()) << "position " << c.position;
    EXPECT_EQ(path.error().kind(), NativeError::Kind::detected);
    // The text is refused before any system call, so there is no errno to report.
    EXPECT_EQ(path.error().errno_value(), 0);
    EXPECT_EQ(std::string(path.error().message()),
              std::string("nul byte found in provided data at position: ") + c.position);
  }
}

}  // namespace
}  // namespace uring
