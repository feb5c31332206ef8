// One shared mapping of ring memory, unmapped when its owner goes.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <utility>

namespace uring {

class MappedRegion {
 public:
  MappedRegion() = default;
  MappedRegion(void* address, std::uint64_t length) : address_(address), length_(length) {}
  MappedRegion(MappedRegion&& other) noexcept
      : address_(std::exchange(other.address_, nullptr)), length_(other.length_) {}
  MappedRegion& operator=(MappedRegion&& other) noexcept {
    reset();
    address_ = std::exchange(other.address_, nullptr);
    length_ = other.length_;
    return *this;
  }
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion() { reset(); }

  // Null when the region shares another mapping (the completion ring of a single mmap).
  char* address() const { return static_cast<char*>(address_); }
  std::uint64_t length() const { return length_; }
  void reset() {
    if (address_ != nullptr) ::munmap(std::exchange(address_, nullptr), length_);
  }

 private:
  void* address_ = nullptr;
  std::uint64_t length_ = 0;
};

}  // namespace uring
