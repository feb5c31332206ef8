// An owned NUL-terminated copy of a path, at one heap address for its whole life: the
// kernel may read it at any time until the operation that carries it completes.
#pragma once

#include <cstdint>
#include <string_view>

#include "native/native_error.h"
#include "native/native_memory.h"

namespace uring {

class KernelPath {
 public:
  KernelPath() = default;
  const char* c_str() const { return bytes_.get(); }
  std::uint64_t address() const { return reinterpret_cast<std::uintptr_t>(bytes_.get()); }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  friend Result<KernelPath> to_kernel_path(std::string_view utf8);
  explicit KernelPath(HeapArray<char> bytes) : bytes_(std::move(bytes)) {}
  HeapArray<char> bytes_;
};

// Copies `utf8` and terminates it. A 0 byte inside the text is refused with the
// module's "nul byte found" error naming the byte offset of the first one.
Result<KernelPath> to_kernel_path(std::string_view utf8);

}  // namespace uring
