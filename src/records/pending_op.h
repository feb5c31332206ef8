// What one in-flight operation lends the kernel, kept alive and unmoved until its
// completion is reaped. Records move inside the table; the memory the kernel uses does
// not: `bytes` buffers belong to their objects, everything else is a separate heap block.
#pragma once

#include <linux/stat.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <variant>

#include "native/kernel_path.h"
#include "native/native_memory.h"
#include "python/py_ref.h"

namespace uring {

// What the kernel writes for a statx: the whole struct, 256 bytes in the ABI.
inline constexpr std::size_t statx_buffer_size = sizeof(struct statx);
static_assert(statx_buffer_size == 256);

struct ReadOp {
  OwnedRef buffer;  // the bytes object the kernel fills; only the table can reach it
  std::uint32_t len;
};

// A read into memory of the caller's object, at an address inside it: the reference
// keeps that memory where it is until the kernel is done with it.
struct ReadIntoOp {
  OwnedRef owner;
};

struct WriteOp {
  OwnedRef data;  // the caller's bytes object, read in place
};

struct WritevOp {
  OwnedRefList buffers;
  HeapArray<iovec> iovecs;  // one per buffer; null for an empty sequence
};

struct StatxOp {
  KernelPath path;            // the empty path for a statx of a descriptor
  HeapArray<std::byte> buffer;  // statx_buffer_size bytes, zero-filled at submission
};

struct PathOp {
  KernelPath path;
};

// An open that returns an ordinary descriptor: the completion's result is that
// descriptor, which a teardown closes when nobody reaped it.
struct OpenOp {
  KernelPath path;
};

struct PathsOp {
  std::array<KernelPath, 2> paths;  // the second is empty for one-path operations
};

struct EmptyOp {};

using PendingOp =
    std::variant<ReadOp, WriteOp, WritevOp, StatxOp, PathOp, OpenOp, PathsOp, EmptyOp, ReadIntoOp>;

}  // namespace uring
