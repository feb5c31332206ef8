// Native allocations that the module cannot do without. Running out of native memory
// is fatal: the process is aborted with a report, never unwound or raised.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace uring {

[[noreturn]] void abort_allocation_failed(std::size_t bytes);

// malloc that never returns null; calloc when `zeroed`.
inline void* allocate_or_abort(std::size_t bytes, bool zeroed = false) {
  void* memory = zeroed ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  if (memory == nullptr) abort_allocation_failed(bytes);
  return memory;
}

struct FreeDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

// A heap buffer of `count` elements at a fixed address for its whole life.
template <class T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

template <class T>
HeapArray<T> make_heap_array(std::size_t count, bool zeroed = false) {
  return HeapArray<T>(static_cast<T*>(allocate_or_abort(count * sizeof(T), zeroed)));
}

// Allocator for standard containers: the abort above instead of std::bad_alloc, since
// the module is built without C++ exceptions.
template <class T>
struct AbortingAllocator {
  using value_type = T;
  AbortingAllocator() = default;
  template <class U>
  AbortingAllocator(const AbortingAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_or_abort(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const AbortingAllocator<U>&) const { return true; }
};

}  // namespace uring
