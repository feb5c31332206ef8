/*
 * Copies a path into terminated heap memory, refusing text that a C string would cut short.
 */
#include "native/kernel_path.h"

#include <cstring>

namespace uring {

Result<KernelPath> to_kernel_path(std::string_view utf8) {
  if (const void* nul = std::memchr(utf8.data(), 0, utf8.size())) {
    const auto position = static_cast<const char*>(nul) - utf8.data();
    return std::unexpected(
        NativeError::detected("nul byte found in provided data at position: %td", position));
  }
  // The extra byte holds the terminator: `abc` takes 4 bytes, an empty path 1.
  auto bytes = make_heap_array<char>(utf8.size() + 1);
  std::memcpy(bytes.get(), utf8.data(), utf8.size());
  bytes[utf8.size()] = '\0';
  return KernelPath(std::move(bytes));
}

}  // namespace uring
