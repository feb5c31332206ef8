/*
 * Turns path arguments into io_uring submissions. Each public function gives submit_one two
 * callables: one copies the paths into the record the operation keeps, the other builds the
 * submission entry from that record and its user_data. The entry holds raw addresses, so they are
 * taken from the record's copies and not from the caller's views, which need not outlive the call.
 */
#include "paths/path_ops.h"

#include "native/kernel_path.h"
#include "kernel/paths/path_entries.h"
#include "submission/push.h"

namespace uring {
namespace {

// A separate heap block, so the address given to the kernel stays valid when the record that owns
// it moves inside the pending table.
HeapArray<std::byte> new_statx_buffer() {
  return make_heap_array<std::byte>(statx_buffer_size, /*zeroed=*/true);
}

std::uint64_t address_of(const HeapArray<std::byte>& buffer) {
  return reinterpret_cast<std::uintptr_t>(buffer.get());
}

// The record of a one-path operation; a path with a NUL makes none.
template <class Op>
Result<Op> path_record(std::string_view path) {
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  // Fills only the path. StatxOp would be left with a null buffer here, so submit_statx builds its
  // own record.
  return Op{std::move(*copy)};
}

// mkdir and unlink keep their path where the two-path operations keep their first.
Result<PathsOp> one_path_of_two_record(std::string_view path) {
  auto copy = to_kernel_path(path);
  if (!copy) return std::unexpected(copy.error());
  return PathsOp{{std::move(*copy), KernelPath()}};
}

// The two-path operations copy both paths, first then second; when the second has a
// NUL the first copy goes with the error.
template <class Build>
Result<std::uint64_t> submit_two_paths(RingState& ring, std::string_view first,
                                       std::string_view second, Build build) {
  // Both lambdas borrow this function's parameters, so they are usable only while submit_one runs.
  return submit_one(
      ring,
      [&]() -> Result<PathsOp> {
        // When both paths contain a NUL, the error returned is the first one's.
        auto first_path = to_kernel_path(first);
        if (!first_path) return std::unexpected(first_path.error());
        auto second_path = to_kernel_path(second);
        if (!second_path) return std::unexpected(second_path.error());
        return PathsOp{{std::move(*first_path), std::move(*second_path)}};
      },
      [&](std::uint64_t user_data, const PathsOp& op) {
        // Slot 0 must stay the first argument and slot 1 the second: swapping them would reverse a
        // rename.
        return build(user_data, op.paths[0].address(), op.paths[1].address());
      });
}

}  // namespace

Result<std::uint64_t> submit_open(RingState& ring, std::string_view path, std::int32_t flags,
                                  std::uint32_t mode) {
  // The record must be an OpenOp, not a PathOp: teardown recognises that type to close a
  // descriptor whose completion nobody reaped.
  return submit_one(
      ring, [&] { return path_record<OpenOp>(path); },
      [&](std::uint64_t user_data, const OpenOp& open) {
        return open_sqe(user_data, open.path.address(), flags, mode);
      });
}

Result<std::uint64_t> submit_statx(RingState& ring, std::string_view path, bool follow) {
  return submit_one(
      ring,
      [&]() -> Result<StatxOp> {
        auto copy = to_kernel_path(path);
        if (!copy) return std::unexpected(copy.error());
        return StatxOp{std::move(*copy), new_statx_buffer()};
      },
      [&](std::uint64_t user_data, const StatxOp& statx) {
        return path_statx_sqe(user_data, statx.path.address(), address_of(statx.buffer), follow);
      });
}

// The record owns the path and the buffer but not `fd`, which is only copied into the entry.
Result<std::uint64_t> submit_fstatx(RingState& ring, std::int32_t fd) {
  return submit_one(
      ring,
      [] {
        auto empty_path = to_kernel_path("");
        return StatxOp{std::move(*empty_path), new_statx_buffer()};
      },
      [&](std::uint64_t user_data, const StatxOp& statx) {
        return fd_statx_sqe(user_data, fd, statx.path.address(), address_of(statx.buffer));
      });
}

Result<std::uint64_t> submit_mkdir(RingState& ring, std::string_view path, std::uint32_t mode) {
  return submit_one(
      ring, [&] { return one_path_of_two_record(path); },
      [&](std::uint64_t user_data, const PathsOp& op) {
        return mkdir_sqe(user_data, op.paths[0].address(), mode);
      });
}

Result<std::uint64_t> submit_unlink(RingState& ring, std::string_view path, bool remove_dir) {
  return submit_one(
      ring, [&] { return one_path_of_two_record(path); },
      [&](std::uint64_t user_data, const PathsOp& op) {
        return unlink_sqe(user_data, op.paths[0].address(), remove_dir);
      });
}

Result<std::uint64_t> submit_rename(RingState& ring, std::string_view src, std::string_view dst) {
  return submit_two_paths(ring, src, dst, rename_sqe);
}

// `target` goes in slot 0 and `linkpath` in slot 1, the argument order of symlink(2).
Result<std::uint64_t> submit_symlink(RingState& ring, std::string_view target,
                                     std::string_view linkpath) {
  return submit_two_paths(ring, target, linkpath, symlink_sqe);
}

Result<std::uint64_t> submit_link(RingState& ring, std::string_view src, std::string_view dst) {
  return submit_two_paths(ring, src, dst, link_sqe);
}

}  // namespace uring
